// The real host window driven from another process: the client's browser tests start it
// (under Xvfb) to put the desktop window beside Chromium. It serves a built page folder
// (NORVELA_DRIVER_SITE, else the embedded table), switches on WebKit's mock camera and
// microphone when NORVELA_DRIVER_MOCK_CAPTURE is set, prints "READY" once the first page has
// loaded, then answers one JSON command per standard-input line with one "REPLY {json}" line:
// {"id", "load": path} loads the app's path and answers when it has loaded; {"id", "js",
// "args"} runs js as an async function with `args` in scope. End of input closes the window.
// A page that asks before it is left (work not yet stored) is left, as a user who says Leave.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "host.hpp"
#include "memory_table.hpp"
#include "window_harness.hpp"

using norvela::json;

namespace {

constexpr const char* kOrigin = "http://norvela.localhost";

struct Driver {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string input;
  // Loads answered when the page finishes loading, in order.
  std::deque<json> loading;
};
Driver d;

void reply(const json& id, const json& body) {
  json out = body;
  out["id"] = id;
  std::printf("REPLY %s\n", out.dump().c_str());
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || d.loading.empty()) return;
  const json id = d.loading.front();
  d.loading.pop_front();
  reply(id, {{"value", webkit_web_view_get_uri(d.view)}});
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  std::fprintf(stderr, "the page asked before it was left; leaving\n");
  webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

void run_command(const std::string& line) {
  const json cmd = json::parse(line, nullptr, false);
  if (!cmd.is_object()) return reply(nullptr, {{"error", "not a JSON object: " + line}});
  const json id = cmd.value("id", json());
  if (cmd.contains("load")) {
    d.loading.push_back(id);
    webkit_web_view_load_uri(d.view, (std::string(kOrigin) + cmd["load"].get<std::string>()).c_str());
    return;
  }
  const std::string body = cmd.value("js", std::string());
  norvela::testing::run_js(d.view, nullptr, body, cmd.value("args", json::object()), [id](json value) {
    if (value.is_object() && value.contains("child_error")) return reply(id, {{"error", value["child_error"]}});
    reply(id, {{"value", value}});
  });
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  char buf[65536];
  gsize n = 0;
  const GIOStatus status = g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr);
  d.input.append(buf, n);
  for (auto nl = d.input.find('\n'); nl != std::string::npos; nl = d.input.find('\n')) {
    const std::string line = d.input.substr(0, nl);
    d.input.erase(0, nl + 1);
    if (!line.empty()) run_command(line);
  }
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    // The test is gone: close the window, which ends the host.
    gtk_widget_destroy(GTK_WIDGET(d.window));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void found_window(GtkWindow* window, WebKitWebView* view) {
  d.window = window;
  d.view = view;
  // WebKit's own stand-in camera and microphone: a test-only switch the program never sets.
  if (std::getenv("NORVELA_DRIVER_MOCK_CAPTURE"))
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  std::printf("READY\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  norvela::testing::leave_jack_out();
  static std::unique_ptr<norvela::testing::MemoryTable> table;
  if (const char* site = std::getenv("NORVELA_DRIVER_SITE")) {
    try {
      table = norvela::testing::make_folder_table(site);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "can't read the page folder %s: %s\n", site, e.what());
      return 1;
    }
  }
  norvela::testing::when_main_window(found_window, true);
  norvela::run_with(table ? table->table : norvela::asset_table());
}
