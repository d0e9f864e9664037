// The real window while its page's process keeps dying as it starts: the program, started
// as the user starts it (the watcher, then the window's process), leaves the user with a
// window and the app in it. The test's side kills each web process of the window a set time
// after it appeared; each window process prints how it started, the last one what it shows,
// then closes its window. A window that crashes each time it comes up ends with a message.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"
#include "watcher.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by both sides: when the kills end, on the machine-wide steady clock.
constexpr const char* kQuietAfterEnv = "NORVELA_TEST_QUIET_AFTER_MS";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------
// The child: one of these runs in every window process the watcher starts.

struct Child : norvela::testing::PageChild {
  std::int64_t quiet_after = 0;
  bool asking = false;
  bool first_commit_seen = false;
  Clock::time_point gave_up_at;
  // What the window went through, for the report when the app never shows.
  json story = json::array();
};
Child g;

const char* const kShowsJs = R"JS(
const root = document.getElementById('root');
return {
  href: location.href,
  app: (root?.childElementCount ?? 0) > 0,
  note: document.querySelector('.page-restarted p')?.textContent ?? null,
  text: (document.body?.innerText ?? '').slice(0, 200),
};
)JS";

// Once the kills are over, asks the page what it shows until the app is there.
void tell(const std::string& what) {
  g.story.push_back(std::to_string(now_ms() - g.quiet_after) + " ms: " + what);
}

// Gives up on time even while a question to the page is still unanswered.
gboolean look_at_page(gpointer) {
  if (now_ms() < g.quiet_after) return G_SOURCE_CONTINUE;
  if (Clock::now() > g.gave_up_at) {
    const char* uri = webkit_web_view_get_uri(g.view);
    g.finish({{"child_error", "no app in the window"},
              {"restarts", norvela::window_start().restarts},
              {"uri", uri ? uri : ""},
              {"responsive", static_cast<bool>(webkit_web_view_get_is_web_process_responsive(g.view))},
              {"asking", g.asking},
              {"story", g.story}});
    return G_SOURCE_REMOVE;
  }
  if (g.asking) return G_SOURCE_CONTINUE;
  g.asking = true;
  norvela::testing::run_js(g.view, nullptr, kShowsJs, json::object(), [](json shows) {
    g.asking = false;
    if (!shows.is_object() || !shows.value("app", false)) return;
    shows["restarts"] = norvela::window_start().restarts;
    shows["windowPid"] = getpid();
    g.finish(shows);
  });
  return G_SOURCE_CONTINUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const char* const names[] = {"started", "redirected", "committed", "finished"};
  const char* now_at = webkit_web_view_get_uri(view);
  tell(std::string("load ") + names[event] + " " + (now_at ? now_at : ""));
  if (event != WEBKIT_LOAD_COMMITTED || g.first_commit_seen) return;
  g.first_commit_seen = true;
  const char* uri = webkit_web_view_get_uri(view);
  std::printf("WINDOW %d restarts %d first page %s\n", static_cast<int>(getpid()), norvela::window_start().restarts,
              uri ? uri : "");
  std::fflush(stdout);
}

void found_window(GtkWindow* window, WebKitWebView* view) {
  g.window = window;
  g.view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) {
                     tell(std::string("load failed ") + (uri ? uri : "") + ": " + (err ? err->message : ""));
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { tell("page process ended"); }),
      nullptr);
  g_signal_connect(
      view, "notify::is-web-process-responsive", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
        tell(std::string("responsive ") + (webkit_web_view_get_is_web_process_responsive(g.view) ? "yes" : "no"));
      }),
      nullptr);
  g.gave_up_at = Clock::now() + std::chrono::milliseconds(g.quiet_after - now_ms()) + std::chrono::seconds(90);
  g_timeout_add(250, look_at_page, nullptr);
}

[[noreturn]] void child_main() {
  // As the program's own run() does: the watcher stays here, each window process goes on.
  norvela::watch_window_process();
  const char* quiet = std::getenv(kQuietAfterEnv);
  g.quiet_after = quiet ? std::atoll(quiet) : 0;
  norvela::testing::when_main_window(found_window, false);
  norvela::run_with(norvela::asset_table());
}

// A window process that crashes as soon as its window is up, every time. The watcher's last
// word is answered as a user would, once it has been printed.
gboolean answer_dialog(gpointer watcher) {
  if (getpid() != GPOINTER_TO_INT(watcher)) return G_SOURCE_REMOVE;
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* l = tops; l && !dialog; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  g_list_free(tops);
  if (!dialog) return G_SOURCE_CONTINUE;
  gchar *text = nullptr, *secondary = nullptr;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  const json said = {{"title", gtk_window_get_title(GTK_WINDOW(dialog)) ?: ""},
                     {"text", text ? text : ""},
                     {"secondary", secondary ? secondary : ""}};
  g_free(text);
  g_free(secondary);
  std::printf("DIALOG %s\n", said.dump().c_str());
  std::fflush(stdout);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return G_SOURCE_REMOVE;
}

[[noreturn]] void crashing_child_main() {
  // Runs only while the watcher's dialog is up: the watcher has no loop of its own before.
  g_timeout_add(50, answer_dialog, GINT_TO_POINTER(getpid()));
  norvela::watch_window_process();
  norvela::testing::when_main_window(
      [](GtkWindow*, WebKitWebView*) {
        std::printf("WINDOW %d restarts %d\n", static_cast<int>(getpid()), norvela::window_start().restarts);
        std::fflush(stdout);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        raise(SIGSEGV);
      },
      false);
  norvela::run_with(norvela::asset_table());
}

// Set before the watcher starts: in a window process that is a copy of the watcher's memory it
// still holds the watcher's pid, with whatever locks the watcher's threads held at the fork.
pid_t g_set_in = 0;

[[noreturn]] void image_child_main() {
  g_set_in = getpid();
  norvela::watch_window_process();
  std::printf("IMAGE %s restarts %d\n", g_set_in == getpid() ? "fresh" : "copy", norvela::window_start().restarts);
  std::fflush(stdout);
  std::_Exit(0);
}

// ---------------------------------------------------------------------------------------
// The test's side.

// Web processes started under this test: this test → the watcher → the window → the web
// process (a window run without its watcher is one step nearer).
std::vector<pid_t> our_web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    norvela::testing::ProcStat up = norvela::testing::proc_stat(pid);
    if (!up.name.starts_with("WebKitWebProces")) continue;
    for (int step = 0; step < 3 && up.parent > 1; ++step) {
      if (up.parent == getpid()) {
        found.push_back(pid);
        break;
      }
      up = norvela::testing::proc_stat(up.parent);
    }
  }
  return found;
}

// Sends `sig` to each web process of the window `age` after it first showed up, until
// `until` or `most` of them.
class Killer {
 public:
  Killer(std::chrono::milliseconds age, Clock::time_point until, int sig = SIGKILL, int most = 1 << 30)
      : thread_([this, age, until, sig, most] {
          std::map<pid_t, Clock::time_point> seen;
          std::set<pid_t> killed;
          while (!stop_ && Clock::now() < until && kills_ < most) {
            const auto now = Clock::now();
            for (pid_t pid : our_web_processes()) {
              const auto at = seen.try_emplace(pid, now).first->second;
              if (now - at < age || killed.contains(pid)) continue;
              if (kill(pid, sig) == 0) kills_++;
              killed.insert(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Killer() {
    stop_ = true;
    thread_.join();
  }
  int kills() const { return kills_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> kills_{0};
  std::thread thread_;
};

class PageProcessWindowTest : public ::testing::Test {
 protected:
  // The program in a home of its own; its child asks the page what it shows from `quiet_after`.
  norvela::testing::ChildStart program(const std::string& name, Clock::time_point quiet_after) const {
    norvela::testing::ChildStart child;
    child.argv = {"page_process_window_test", "--child"};
    child.env = norvela::testing::home_env(home_ / name);
    child.env.push_back(
        {kQuietAfterEnv,
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(quiet_after.time_since_epoch()).count())});
    child.timeout_s = 240;
    return child;
  }

  norvela::testing::TempDir temp_{"page-process-window-test"};
  const fs::path& home_ = temp_.path();
};

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

// The page's process killed 0.3 s into each of its starts for 20 s (on a busy machine that is
// before it has told WebKit who it is, which WebKitGTK can't survive), and at once as it
// appears, the unluckiest moment.
TEST_F(PageProcessWindowTest, APageProcessKilledAsItStartsLeavesAWindowWithTheApp) {
  for (const int age_ms : {300, 0}) {
    SCOPED_TRACE("killed " + std::to_string(age_ms) + " ms after it appeared");
    const auto quiet_after = Clock::now() + std::chrono::seconds(20);
    const auto child = program(std::to_string(age_ms), quiet_after);
    norvela::testing::ChildOutcome done;
    int kills = 0;
    {
      Killer killer(std::chrono::milliseconds(age_ms), quiet_after);
      done = norvela::testing::run_child(child);
      kills = killer.kills();
    }
    ASSERT_FALSE(done.timed_out) << done.out << done.err;
    const json res = norvela::testing::result_line(done.out);
    const auto windows = lines_starting(done.out, "WINDOW ");
    std::fprintf(stderr, "figures: killed %d ms in: %d page processes killed, %zu window processes, exit %d\n", age_ms,
                 kills, windows.size(), done.exit_code);
    EXPECT_GT(kills, 0);
    // The program ends only when its window is closed, as the last window process did.
    ASSERT_FALSE(done.signalled) << "the program was ended by a signal\n" << done.out << done.err;
    ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
    ASSERT_TRUE(res.is_object()) << done.out << done.err;
    ASSERT_FALSE(res.contains("child_error")) << res << "\n" << done.err;
    EXPECT_TRUE(res["app"].get<bool>()) << res;
    EXPECT_TRUE(res["href"].get<std::string>().starts_with("http://norvela.localhost/")) << res;
    // A window started again comes up saying the page was reopened, as after a page crash.
    for (const auto& line : windows)
      if (line.find(" restarts 0 ") == std::string::npos)
        EXPECT_NE(line.find("/?restarted=1"), std::string::npos) << line;
    std::fprintf(stderr, "figures: killed %d ms in: the window's process was started again %d times\n", age_ms,
                 res["restarts"].get<int>());
  }
}

// The page's first process stopped as it appears: it never tells WebKit it is there, so
// WebKit never says it ended and the window would stay empty. The window ends it after a
// while and loads the app in a new one.
TEST_F(PageProcessWindowTest, APageProcessStuckAsItStartsIsEndedAndTheAppLoads) {
  const auto child = program("stuck", Clock::now());
  norvela::testing::ChildOutcome done;
  int stopped = 0;
  {
    Killer stopper(std::chrono::milliseconds(0), Clock::now() + std::chrono::seconds(240), SIGSTOP, 1);
    done = norvela::testing::run_child(child);
    stopped = stopper.kills();
  }
  ASSERT_FALSE(done.timed_out) << done.out << done.err;
  ASSERT_EQ(stopped, 1);
  const json res = norvela::testing::result_line(done.out);
  ASSERT_TRUE(res.is_object()) << done.out << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res << "\n" << done.err;
  EXPECT_TRUE(res["app"].get<bool>()) << res;
  // The same window process, its page started again.
  EXPECT_EQ(res["restarts"].get<int>(), 0) << res;
  EXPECT_NE(done.err.find("the page hadn’t started after"), std::string::npos) << done.err;
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// The window's process is the program started afresh, not a copy of the watcher: a copy
// inherits the locks held by the watcher's library threads at the fork (WebKit's allocator's
// among them), and now and then hung on one before its window ever showed.
TEST_F(PageProcessWindowTest, TheWindowProcessIsTheProgramStartedAfresh) {
  norvela::testing::ChildStart child;
  child.argv = {"page_process_window_test", "--image-child"};
  child.env = norvela::testing::home_env(home_ / "image");
  child.timeout_s = 60;
  const auto done = norvela::testing::run_child(child);
  ASSERT_FALSE(done.timed_out) << done.out << done.err;
  EXPECT_NE(done.out.find("IMAGE fresh restarts 0\n"), std::string::npos) << done.out << done.err;
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// The window crashes each time it comes up: after the last quick crash the program says why
// and what to do, in a native dialog and on standard error, and ends as a failure, not a crash.
TEST_F(PageProcessWindowTest, AWindowThatKeepsCrashingEndsWithAMessage) {
  norvela::testing::ChildStart child;
  child.argv = {"page_process_window_test", "--crashing-child"};
  child.env = norvela::testing::home_env(home_ / "crashing");
  child.timeout_s = 240;
  const auto done = norvela::testing::run_child(child);
  ASSERT_FALSE(done.timed_out) << done.out << done.err;
  EXPECT_EQ(lines_starting(done.out, "WINDOW ").size(), static_cast<std::size_t>(norvela::kMaxQuickCrashes))
      << done.out;
  const auto dialogs = lines_starting(done.out, "DIALOG ");
  ASSERT_EQ(dialogs.size(), 1u) << done.out << done.err;
  const json dialog = json::parse(dialogs[0].substr(7));
  EXPECT_EQ(dialog["title"], "Norvela");
  EXPECT_EQ(dialog["text"], "Norvela stopped: its window crashed 8 times in a row, each time soon after it opened.");
  const std::string todo = dialog["secondary"];
  EXPECT_TRUE(todo.starts_with("Your scripts and recordings are kept. Start Norvela again.")) << todo;
  EXPECT_NE(todo.find("/download"), std::string::npos) << todo;
  EXPECT_NE(done.err.find("Norvela stopped: its window crashed 8 times in a row, each time soon after it opened (last: "
                          "signal 11). Start Norvela again."),
            std::string::npos)
      << done.err;
  EXPECT_FALSE(done.signalled) << done.err;
  EXPECT_EQ(done.exit_code, 1) << done.err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--crashing-child") crashing_child_main();
  if (argc >= 2 && std::string(argv[1]) == "--child") child_main();
  if (argc >= 2 && std::string(argv[1]) == "--image-child") image_child_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
