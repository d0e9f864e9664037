// Start-up benchmark: time from process start to the web application's first paint, for the
// host (its own start-up over the embedded table) and, alternating with it in the same run,
// for a bare WebKitGTK window that is served the same built files over http on 127.0.0.1.
// Both must really run the app: a round counts only when the page mounted into "root".
// Needs a display (run it under xvfb-run).
//
//   cmake --build build --target norvela_startup_bench && xvfb-run -a build/src/norvela_startup_bench [rounds]
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double kLimit = 1.10;  // host ≤ 1.10 × the bare window
constexpr int kChildTimeoutMs = 60000;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The app's first paint as the page itself recorded it (the first contentful paint, which
// comes with React's first render: the entry page has nothing to paint before), on the
// same wall clock as the parent's start time; "mounted" says the app really ran.
const char* const kPaintProbe = R"JS(
const root = document.getElementById('root');
const fcp = performance.getEntriesByName('first-contentful-paint')[0];
return {
  mounted: !!root && root.childElementCount > 0,
  paint: fcp ? performance.timeOrigin + fcp.startTime : null,
  now: performance.timeOrigin + performance.now(),
};
)JS";

WebKitWebView* g_view = nullptr;
bool g_mounted_seen = false;
double g_mounted_at = 0;

void report(const char* what, double value) {
  std::printf("%s %.3f\n", what, value);
  std::fflush(stdout);
  std::_Exit(0);
}

gboolean probe(gpointer) {
  webkit_web_view_call_async_javascript_function(
      g_view, kPaintProbe, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (!v) return;
        JSCValue* mounted = jsc_value_object_get_property(v, "mounted");
        JSCValue* paint = jsc_value_object_get_property(v, "paint");
        JSCValue* now = jsc_value_object_get_property(v, "now");
        const bool is_mounted = jsc_value_to_boolean(mounted);
        if (is_mounted && !g_mounted_seen) {
          g_mounted_seen = true;
          g_mounted_at = jsc_value_to_double(now);
        }
        if (is_mounted && jsc_value_is_number(paint)) report("PAINT", jsc_value_to_double(paint));
        // Without paint timing, the first probe that saw the app mounted stands in (later by
        // at most one probe interval).
        if (g_mounted_seen && jsc_value_to_double(now) - g_mounted_at > 500) report("MOUNTED", g_mounted_at);
        g_object_unref(mounted);
        g_object_unref(paint);
        g_object_unref(now);
        g_object_unref(v);
      },
      nullptr);
  return G_SOURCE_CONTINUE;
}

void watch(WebKitWebView* view) {
  g_view = view;
  g_timeout_add(10, probe, nullptr);
  g_timeout_add(kChildTimeoutMs, [](gpointer) -> gboolean {
    std::printf("NOPAINT\n");
    std::fflush(stdout);
    std::_Exit(2);
  }, nullptr);
}

// The host: its real start-up; the window "main" is watched from outside.
[[noreturn]] void child_host() {
  g_timeout_add(5, [](gpointer) -> gboolean {
    GList* tops = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = tops; l && !found; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    if (!found) return G_SOURCE_CONTINUE;
    watch(found);
    return G_SOURCE_REMOVE;
  }, nullptr);
  norvela::run_with(norvela::asset_table());
}

// Serves the build output as it lies on disk: a file by its path, anything else the entry
// page (so the app's routes load), with the same type rule as the host.
void serve_dist(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  const fs::path dist = NORVELA_DIST;
  fs::path file = dist / fs::path(path).relative_path();
  std::error_code ec;
  if (std::string(path).find("..") != std::string::npos || !fs::is_regular_file(file, ec)) file = dist / "index.html";
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  const std::string type = norvela::asset_content_type(
      file.string(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size));
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_TAKE, data, size);
}

// The bare window: a plain web view on the same files, from a plain local server.
[[noreturn]] void child_bare() {
  gtk_init(nullptr, nullptr);
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, serve_dist, nullptr, nullptr);
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) std::_Exit(3);
  GSList* uris = soup_server_get_uris(server);
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (std::string(g_get_user_data_dir()) + "/bare").c_str(), "base-cache-directory",
      (std::string(g_get_user_cache_dir()) + "/bare").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  watch(WEBKIT_WEB_VIEW(view));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(1);
}

struct Timing {
  double ms = -1;        // start to first paint; negative when the app never painted
  bool by_paint = true;  // false: the first probe that saw the app mounted
};

// Starts this program as a child in the given mode, in a fresh home (cold caches).
Timing time_child(const char* mode) {
  char tmpl[] = "/tmp/norvela-startup-XXXXXX";
  const char* home = mkdtemp(tmpl);
  if (!home) return {};
  int out[2];
  if (pipe(out) != 0) return {};
  const double start = epoch_ms();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    setenv("HOME", home, 1);
    setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (std::string(home) + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
    setenv("NORVELA_DATA_DIR", (std::string(home) + "/web").c_str(), 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    execl(self.c_str(), self.c_str(), mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  Timing t;
  for (const char* tag : {"PAINT ", "MOUNTED "}) {
    const auto at = text.find(tag);
    if (at == std::string::npos) continue;
    t.ms = std::atof(text.c_str() + at + std::strlen(tag)) - start;
    t.by_paint = std::string(tag) == "PAINT ";
    break;
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child-host") child_host();
  if (argc >= 2 && std::string(argv[1]) == "--child-bare") child_bare();
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 9;
  if (!fs::exists(fs::path(NORVELA_DIST) / "index.html")) {
    std::fprintf(stderr, "build the web application first: %s\n", NORVELA_DIST);
    return 2;
  }
  std::vector<double> host, bare, ratios;
  int bare_unmounted = 0, host_unmounted = 0;
  bool all_by_paint = true;
  // Alternate, and swap which goes first each round, so drift in the machine hits both alike.
  for (int i = 0; i < rounds; ++i) {
    Timing h, b;
    if (i % 2 == 0) {
      b = time_child("--child-bare");
      h = time_child("--child-host");
    } else {
      h = time_child("--child-host");
      b = time_child("--child-bare");
    }
    if (b.ms < 0) ++bare_unmounted;
    if (h.ms < 0) ++host_unmounted;
    std::printf("round %d: host %.0f ms, bare window %.0f ms\n", i + 1, h.ms, b.ms);
    if (b.ms < 0 || h.ms < 0) continue;
    all_by_paint = all_by_paint && b.by_paint && h.by_paint;
    host.push_back(h.ms);
    bare.push_back(b.ms);
    ratios.push_back(h.ms / b.ms);
  }
  std::printf("rounds where the app never painted: host %d, bare window %d (of %d)\n", host_unmounted,
              bare_unmounted, rounds);
  if (host.empty()) return 1;
  std::printf("start-up to the app's first %s (median of %zu): host %.0f ms, bare window served over http %.0f ms\n",
              all_by_paint ? "paint" : "paint or mount", host.size(), median(host), median(bare));
  const double ratio = median(host) / median(bare);
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("ratio host / bare: %.2f (per round min %.2f, median %.2f, max %.2f; limit %.2f)\n", ratio, *lo,
              median(ratios), *hi, kLimit);
  return ratio <= kLimit && host_unmounted == 0 && bare_unmounted == 0 ? 0 : 1;
}
