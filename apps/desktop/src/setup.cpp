// The window "main" and the policy that keeps it on the program's own pages.
#include <glib.h>

#include <algorithm>
#include <cctype>

#include "host.hpp"
#include "watcher.hpp"

namespace norvela {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : url.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  return lower(std::string(url.substr(0, colon)));
}

std::string host_of(std::string_view url) {
  gchar* host = nullptr;
  if (!g_uri_split(std::string(url).c_str(), G_URI_FLAGS_NON_DNS, nullptr, nullptr, &host, nullptr, nullptr, nullptr,
                   nullptr, nullptr))
    return {};
  std::string out = host ? lower(host) : std::string();
  g_free(host);
  return out;
}

}  // namespace

shell::WindowConfig main_window_config(shell::App& app) {
  shell::WindowConfig w;
  w.label = "main";
  // A window started again after its process crashed says so, as after a page crash.
  w.url = window_start().restarted ? "/?restarted=1" : "index.html";
  w.title = app.context().package.product_name;
  w.width = 1280;
  w.height = 820;
  w.min_width = 900;
  w.min_height = 600;
  w.center = true;
  w.on_navigation = [&app](const std::string& url) { return navigation_policy(app, url); };
  w.allows = [](const std::string& url) { return navigation_allowed(url); };
  w.frame_rules = navigation_frame_rules();
  return w;
}

Outcome<void> setup_hook(shell::App& app) {
  // The self-update service keeps its configuration with the application.
  app.manage("updater", std::make_shared<shell::UpdaterConfig>(app.context().config.updater));
  spawn_update_check(app);
  auto window = app.create_window(main_window_config(app));
  if (window) report_window_up();
  return window;
}

std::string navigation_frame_rules() {
  // Every document is refused, then the addresses the policy allows are let through again.
  // The patterns use only what content rule lists understand (no alternation, no counts).
  const std::string scheme = "^[a-z][-+.a-z0-9]*://([^/?#@]*@)?";
  json rules = json::array();
  auto rule = [&rules](const std::string& filter, const char* action) {
    rules.push_back(
        {{"trigger", {{"url-filter", filter}, {"resource-type", {"document"}}}}, {"action", {{"type", action}}}});
  };
  rule(".*", "block");
  for (std::string_view own : {std::string_view("data"), std::string_view("blob"), std::string_view("about"),
                               shell::kAssetScheme, shell::kAppScheme})
    rule("^" + std::string(own) + ":", "ignore-previous-rules");
  rule(scheme + "localhost[:/?#]", "ignore-previous-rules");
  rule(scheme + "127\\.0\\.0\\.1[:/?#]", "ignore-previous-rules");
  rule(scheme + "[^/?#@]*\\.localhost[:/?#]", "ignore-previous-rules");
  return rules.dump();
}

bool navigation_allowed(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == shell::kAssetScheme ||
      scheme == shell::kAppScheme)
    return true;
  const std::string host = host_of(url);
  if (host == "localhost" || host == "127.0.0.1") return true;
  return host.size() > 9 && host.ends_with(".localhost");
}

bool navigation_policy(shell::App& app, const std::string& url) {
  if (navigation_allowed(url)) return true;
  // Refused: the window stays. Only the opener's own schemes go to the system; anything
  // else (file:, custom schemes) is dropped.
  const std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") (void)app.open_url(url);
  return false;
}

}  // namespace norvela
