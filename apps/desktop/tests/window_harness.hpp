#pragma once
// The one harness of the tests that drive the real window. The test's side runs this binary
// again as a child with an environment of its own, collects what it writes and stops it at
// a deadline; the child's side finds the window "main", runs scripts in its page and prints
// one "RESULT {json}" line.
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace norvela::testing {

// ---- the test's side ----

using ChildEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildStart {
  std::string exe;                // empty: this binary (/proc/self/exe)
  std::vector<std::string> argv;  // argv[0] included
  // Applied in order on top of the parent's environment; no value unsets the name.
  ChildEnv env;
  int timeout_s = 60;
  // Called for each complete standard-output line as it arrives (without its newline).
  std::function<void(const std::string&)> on_out_line;
  // Called for each piece of standard error as it arrives.
  std::function<void(const std::string&)> on_err_chunk;
};

struct ChildOutcome {
  int exit_code = -1;  // -1 unless it exited on its own
  bool signalled = false;
  bool timed_out = false;  // killed at the deadline
  std::string out, err;
};

ChildOutcome run_child(const ChildStart& start);

// Keeps JACK out of the windows this process starts (run_child does it for its children).
void leave_jack_out();

// What /proc says of a process: its name, state, parent and process group (empty name when gone).
struct ProcStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};
ProcStat proc_stat(pid_t pid);
// The same for one thread's stat file (/proc/PID/task/TID/stat).
ProcStat proc_stat_at(const std::filesystem::path& stat_file);

// HOME, the XDG folders and the web data folder, all inside one test folder, so a child
// never touches the user's own.
ChildEnv home_env(const std::filesystem::path& home);

// The JSON after the first "RESULT " in the output: null when there is none, discarded when
// it is not JSON.
nlohmann::json result_line(const std::string& out);

// A fresh folder /tmp/norvela-<name>-XXXXXX for one test, removed with all it holds when the
// test ends; throws when it can't be made.
class TempDir {
 public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- the child's side (call before the host's start-up takes the main thread) ----

// Where the host serves the app.
inline constexpr const char* kAppOrigin = "http://norvela.localhost";

// Calls found once, on the main thread, when the window "main" and its web view exist; with
// first_page, only once that page has finished loading.
void when_main_window(std::function<void(GtkWindow*, WebKitWebView*)> found, bool first_page);

// Runs body as an async function with `args` in scope, in the page's world or the named
// one; a script that fails gives {"child_error": "script failed: ..."}.
void run_js(WebKitWebView* view, const char* world, const std::string& body, const nlohmann::json& args,
            std::function<void(nlohmann::json)> done);

// Helpers window scripts begin with: until(what, fn) asks fn every 50 ms until it gives
// something and throws when args.timeoutMs (default a minute) has passed; sleep(ms);
// button(text, root) finds a button by its trimmed text.
extern const char* const kPageHelpersJs;

// Prints the "RESULT {json}" line the test reads.
void print_result(const nlohmann::json& result);

// The child's window and its page: scripts run there with the page helpers, a step can wait
// for the next page load, and the result ends the child.
struct PageChild {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Runs once, when the next page load has finished.
  std::function<void()> on_finished;
  bool finished = false;

  // Takes the window and page, and follows the page's loads.
  void attach(GtkWindow* found_window, WebKitWebView* found_view);
  // Prints the result and closes the window, which ends the child; only the first counts.
  void finish(const nlohmann::json& result);
  // A script in the page's world, with kPageHelpersJs before it.
  void run_js(const std::string& body, const nlohmann::json& args, std::function<void(nlohmann::json)> done);
  // Loads the app's path (from kAppOrigin) and runs next once it has loaded.
  void load_then(const std::string& path, std::function<void()> next);
};

// Writes the bytes a page handed over as base64 into file; false when the text isn't base64.
bool write_base64_file(const std::string& text, const std::filesystem::path& file);

}  // namespace norvela::testing
