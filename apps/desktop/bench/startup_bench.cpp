// Start-up benchmark: time from process start to the page's first load event, for the host
// (its own start-up over the embedded table) and, in the same run, for a bare WebKitGTK
// window loading the same files from disk. Needs a display (run it under xvfb-run).
//
//   cmake --build build --target norvela_startup_bench && xvfb-run -a build/norvela_startup_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "host.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Children print the monotonic clock (ns) at the first load event and leave.
void report_and_exit() {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::printf("LOADED %lld\n", static_cast<long long>(now));
  std::fflush(stdout);
  std::_Exit(0);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) report_and_exit();
}

// The host: its real start-up; the first load of the window "main" is observed from outside.
[[noreturn]] void child_host() {
  g_timeout_add(5, [](gpointer) -> gboolean {
    GList* tops = gtk_window_list_toplevels();
    bool found = false;
    for (GList* l = tops; l && !found; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child && WEBKIT_IS_WEB_VIEW(child)) {
        g_signal_connect(child, "load-changed", G_CALLBACK(on_load), nullptr);
        found = true;
      }
    }
    g_list_free(tops);
    return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, nullptr);
  norvela::run_with(norvela::asset_table());
}

// The bare window: a web view on the build output's index.html.
[[noreturn]] void child_bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (std::string(g_get_user_data_dir()) + "/bare").c_str(), "base-cache-directory",
      (std::string(g_get_user_cache_dir()) + "/bare").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitSettings* settings = webkit_settings_new_with_settings("allow-file-access-from-file-urls", TRUE,
                                                               "allow-universal-access-from-file-urls", TRUE, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  std::string uri = "file://" + (fs::path(NORVELA_DIST) / "index.html").lexically_normal().string();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(1);
}

// Starts this program as a child in the given mode; the seconds to its first load event.
double time_child(const char* mode) {
  char tmpl[] = "/tmp/norvela-startup-XXXXXX";
  const char* home = mkdtemp(tmpl);
  if (!home) return -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  const auto start = Clock::now();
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
  auto at = text.find("LOADED ");
  if (at == std::string::npos) return -1;
  const long long loaded = std::atoll(text.c_str() + at + 7);
  const long long started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  return static_cast<double>(loaded - started) / 1e9;
}

std::vector<double> host_times, bare_times;

// Each iteration starts the bare window and then the host, so a change in the machine's load
// falls on both alike; the iteration's time is the host's.
void BM_StartupToFirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    const double bare = time_child("--child-bare");
    const double host = time_child("--child-host");
    if (bare < 0 || host < 0) {
      state.SkipWithError("a child did not reach its load event");
      return;
    }
    bare_times.push_back(bare);
    host_times.push_back(host);
    state.SetIterationTime(host);
  }
  state.counters["bare_ms"] = benchmark::Counter(1000 * std::accumulate(bare_times.begin(), bare_times.end(), 0.0) /
                                                 static_cast<double>(bare_times.size()));
  state.counters["host_ms"] = benchmark::Counter(1000 * std::accumulate(host_times.begin(), host_times.end(), 0.0) /
                                                 static_cast<double>(host_times.size()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

BENCHMARK(BM_StartupToFirstLoad)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child-host") child_host();
  if (argc >= 2 && std::string(argv[1]) == "--child-bare") child_bare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (host_times.empty() || bare_times.empty()) return 1;
  const double host = median(host_times), bare = median(bare_times);
  const double ratio = host / bare;
  std::printf("start-up to first load (median): host %.0f ms, bare WebKitGTK %.0f ms, ratio %.2f (limit 1.25)\n",
              host * 1000, bare * 1000, ratio);
  return ratio <= 1.25 ? 0 : 1;
}
