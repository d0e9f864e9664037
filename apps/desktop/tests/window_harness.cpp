// The window tests' shared harness: child processes on the test's side, window and page
// helpers on the child's side.
#include "window_harness.hpp"

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace norvela::testing {

namespace {

// The processes of a group, as /proc has them now.
std::vector<std::pair<pid_t, ProcStat>> processes_in_group(pid_t group) {
  std::vector<std::pair<pid_t, ProcStat>> found;
  std::error_code ec;
  // A failure to open /proc leaves ec set and the loop empty, so no processes are found.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; /proc's other entries are skipped here, before stoi
    // could throw on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    ProcStat stat = proc_stat(pid);
    // A process that ended between the listing and the read gives an empty name and is left out.
    if (!stat.name.empty() && stat.group == group) found.emplace_back(pid, std::move(stat));
  }
  return found;
}

// "pid (name) state wchan" for each process of a group, then the stack of each web process's
// main thread where gdb is there to read it: what a child that never ended, or what it started,
// was doing at its deadline, and what a page that stopped answering waits on.
std::string at_the_deadline(pid_t group) {
  // The list is taken once, so the gdb pass below walks the same processes as the summary, even if
  // some have ended since.
  const auto processes = processes_in_group(group);
  std::string out;
  for (const auto& [pid, stat] : processes) {
    std::ifstream wchan_in("/proc/" + std::to_string(pid) + "/wchan");
    std::string wchan;
    std::getline(wchan_in, wchan);
    out += std::to_string(pid) + " (" + stat.name + ") " + stat.state + " parent " + std::to_string(stat.parent) + " " +
           wchan + "\n";
    // Its threads that are running or can't be woken: where a process that never gets on spins.
    std::error_code ec;
    // A process that is gone by now sets ec and lists no threads.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const ProcStat t = proc_stat_at(task.path() / "stat");
      if (t.state != 'R' && t.state != 'D') continue;
      std::ifstream task_wchan(task.path() / "wchan");
      std::string at;
      std::getline(task_wchan, at);
      out += "  thread " + task.path().filename().string() + " (" + t.name + ") " + t.state + " " + at + "\n";
    }
  }
  // Without gdb, the summary is the whole report.
  if (access("/usr/bin/gdb", X_OK) != 0) return out;
  for (const auto& [pid, stat] : processes) {
    // /proc gives names cut to 15 characters, so a web process shows as "WebKitWebProces", never
    // with its full name.
    if (!stat.name.starts_with("WebKitWebProces")) continue;
    // timeout caps each attach at 60 s, so a stuck gdb can't hold up the report; -nx skips init
    // files, and thread 1 is the main thread, shown to 40 frames.
    const std::string cmd =
        "timeout 60 gdb -batch -nx -p " + std::to_string(pid) + " -ex 'thread apply 1 bt 40' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) continue;
    out += "[main thread of web process " + std::to_string(pid) + "]\n";
    char line[1024];
    while (fgets(line, sizeof line, pipe))
      if (line[0] == '#') out += line;
    pclose(pipe);
  }
  return out;
}

}  // namespace

ProcStat proc_stat(pid_t pid) {
  return proc_stat_at("/proc/" + std::to_string(pid) + "/stat");
}

ProcStat proc_stat_at(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string stat;
  std::getline(in, stat);
  ProcStat out;
  // The name runs from the first '(' to the last ')', since a name may itself hold brackets or
  // spaces; the other fields start two characters past the ')'.
  const auto open = stat.find('('), close = stat.rfind(')');
  // A missing, unreadable or cut-short file gives a ProcStat with an empty name, which callers
  // take as a process that is gone.
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return out;
  out.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  // State, parent pid and process group are the first three fields after the name, in that order.
  rest >> out.state >> out.parent >> out.group;
  return out;
}

void leave_jack_out() {
  // These machines have no sound server, so an audio context's output is sought among every
  // sink GStreamer has, and OpenAL's among its own backends; JACK, tried with no JACK server,
  // now and then crashes the web process from a client thread libjack left behind. A desktop's
  // sound server is found before JACK.
  setenv("GST_PLUGIN_FEATURE_RANK", "jackaudiosink:NONE", 0);
  // The last argument 0 keeps a value that is already set, so an environment that sets these
  // itself wins.
  setenv("ALSOFT_DRIVERS", "-jack", 0);
}

ChildOutcome run_child(const ChildStart& start) {
  ChildOutcome run;
  int out_pipe[2], err_pipe[2];
  // If a pipe can't be made, the outcome stays at its defaults: exit code -1, not signalled, not
  // timed out.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  // An empty exe runs this same binary again, found through the /proc/self/exe link.
  const std::string exe = start.exe.empty() ? std::filesystem::read_symlink("/proc/self/exe").string() : start.exe;
  std::vector<std::string> argv = start.argv;
  std::vector<char*> args;
  // execv needs mutable char*, so it points into argv, a local copy that lives until the exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Its own process group, so a child that never ends goes at its deadline with all it started.
    setpgid(0, 0);
    // dup2 makes new descriptors without close-on-exec, so stdout and stderr survive the exec
    // while the pipes' own descriptors close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Runs before start.env is applied, and those entries overwrite, so a test can still set the
    // JACK variables itself.
    leave_jack_out();
    for (const auto& [k, v] : start.env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    execv(exe.c_str(), args.data());
    // Reached only when execv fails; _exit skips the atexit handlers and the stdio buffers copied
    // from the parent.
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group is there whichever side runs first
  // The parent closes its copies of the write ends; otherwise reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start.timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  std::string partial;
  int status = 0;
  bool reaped = false;
  // Both pipes reach end of file only once every process holding them, the child and all it
  // started, has closed them; otherwise the loop ends at the deadline.
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      // WNOHANG tells whether the child itself had ended while something in its group still held
      // the pipes.
      reaped = waitpid(pid, &status, WNOHANG) == pid;
      run.err += reaped ? "\n[at the deadline the child had ended; its group still held its output]\n"
                        : "\n[at the deadline its group was running]\n";
      // First in what the test prints: the rest of the output can be long.
      run.err = "[at the deadline]\n" + at_the_deadline(pid) + run.err;
      // A negative pid sends the signal to the whole group made at fork, so everything the child
      // started goes with it.
      kill(-pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check; each poll waits at most
    // the time left.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP also leads to a read, which returns 0 and closes that side; a closed side has fd
      // -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error closes that pipe for good.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string chunk(buf, static_cast<std::size_t>(n));
      // Standard error reaches on_err_chunk in raw pieces, not split into lines.
      if (i == 1) {
        run.err += chunk;
        if (start.on_err_chunk) start.on_err_chunk(chunk);
        continue;
      }
      run.out += chunk;
      // run.out holds all of the output either way; lines are split only when there is a listener.
      // A last line without a newline stays in partial and is never passed on.
      if (!start.on_out_line) continue;
      partial += chunk;
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        const std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        start.on_out_line(line);
      }
    }
  }
  // Only after the deadline can a pipe still be open here.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // Blocks until the child ends; after the group was killed that is prompt.
  if (!reaped) waitpid(pid, &status, 0);
  // exit_code stays -1 for a child ended by a signal.
  run.signalled = WIFSIGNALED(status);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Sets the names only; the folders themselves are not made here.
ChildEnv home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"NORVELA_DATA_DIR", (home / "webdata").string()}};
}

// The text runs from just after the 7-character "RESULT " to the next newline; with no newline,
// end is npos and the oversized count takes the rest of the output. With exceptions off, parse
// gives a discarded value instead of throwing.
nlohmann::json result_line(const std::string& out) {
  const auto at = out.find("RESULT ");
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at);
  return nlohmann::json::parse(out.substr(at + 7, end - at - 7), nullptr, false);
}

namespace {

// The state of one when_main_window call, on the heap: held by the timeout source, then by the
// load handler, until deliver frees it.
struct Waiting {
  std::function<void(GtkWindow*, WebKitWebView*)> found;
  bool first_page = false;
};

void deliver(Waiting* w, GtkWindow* window, WebKitWebView* view) {
  // Owning w here frees it once found has run, even if found throws.
  std::unique_ptr<Waiting> owned(w);
  owned->found(window, view);
}

void on_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Disconnected first, so no later load reaches deliver with the freed w.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load), data);
  // The view's top-level widget is taken as the window.
  deliver(static_cast<Waiting*>(data), GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), view);
}

// Runs every 20 ms until a top-level window has a web view as its direct child; the first such
// window wins.
gboolean look_for_window(gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !view; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      window = GTK_WINDOW(l->data);
      view = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(tops);
  if (!view) return G_SOURCE_CONTINUE;
  // Loaded needs a URI, no load in progress and full progress; anything less waits for the next
  // finished load.
  const bool loaded = webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view) &&
                      webkit_web_view_get_estimated_load_progress(view) >= 1.0;
  if (!w->first_page || loaded) {
    deliver(w, window, view);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load), w);
  }
  // The source ends either way: from here on w belongs to deliver or to the load handler.
  return G_SOURCE_REMOVE;
}

}  // namespace

void when_main_window(std::function<void(GtkWindow*, WebKitWebView*)> found, bool first_page) {
  // Can be called before the host's main loop runs; the search starts once that loop turns.
  g_timeout_add(20, look_for_window, new Waiting{std::move(found), first_page});
}

void run_js(WebKitWebView* view, const char* world, const std::string& body, const nlohmann::json& args,
            std::function<void(nlohmann::json)> done) {
  // args becomes a const ahead of the body, with the JSON text used as a JavaScript literal, so
  // the body can't declare its own args.
  const std::string code = "const args = " + args.dump() + ";\n" + body;
  // The callback must outlive this call, so it goes on the heap; the completion lambda takes it
  // back and frees it.
  auto* cb = new std::function<void(nlohmann::json)>(std::move(done));
  // Length -1 means code is NUL-terminated; there is no arguments dictionary, source URI or
  // cancellable.
  webkit_web_view_call_async_javascript_function(
      view, code.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(nlohmann::json)>> fn(
            static_cast<std::function<void(nlohmann::json)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A thrown error or rejected promise lands here and is passed on as an object with a
        // child_error key, which is how callers tell it from a value.
        if (!v) {
          nlohmann::json e = {{"child_error", std::string("script failed: ") + (err ? err->message : "unknown")}};
          g_clear_error(&err);
          (*fn)(e);
          return;
        }
        char* text = jsc_value_to_json(v, 0);
        // The value crosses as JSON text; with no text the result is a null json.
        nlohmann::json out = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
        g_free(text);
        g_object_unref(v);
        (*fn)(out);
      },
      cb);
}

// deadline is fixed when the helpers start, so every until in one script shares one budget rather
// than each getting its own; the four names are consts, so a body can't declare them again.
const char* const kPageHelpersJs = R"JS(
const deadline = Date.now() + (args.timeoutMs ?? 60000);
const until = async (what, fn) => {
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline)
      throw new Error('timed out waiting for ' + what + ' on ' + location.pathname + ': ' +
        (document.body?.innerText ?? '').slice(0, 600));
    await new Promise((ok) => setTimeout(ok, 50));
  }
};
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const button = (text, root = document) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
)JS";

void print_result(const nlohmann::json& result) {
  // Flushed so the test reading the pipe gets the line even if the process is killed soon after.
  std::printf("RESULT %s\n", result.dump().c_str());
  std::fflush(stdout);
}

TempDir::TempDir(const std::string& name) {
  std::string tmpl = "/tmp/norvela-" + name + "-XXXXXX";
  // mkdtemp fills the six X's in place and makes the folder readable by its owner only.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("couldn't make a folder like " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored here, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void PageChild::attach(GtkWindow* found_window, WebKitWebView* found_view) {
  window = found_window;
  view = found_view;
  // The handler holds this, so the PageChild must outlive the view's loads. on_finished is moved
  // out and cleared before it runs, so a step can call load_then for the next one without having
  // it erased.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<PageChild*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || !self->on_finished) return;
                     auto next = std::move(self->on_finished);
                     self->on_finished = nullptr;
                     next();
                   }),
                   this);
}

void PageChild::finish(const nlohmann::json& result) {
  // Later calls do nothing, so only the first result is printed and the window is destroyed once.
  if (finished) return;
  finished = true;
  print_result(result);
  gtk_widget_destroy(GTK_WIDGET(window));
}

void PageChild::run_js(const std::string& body, const nlohmann::json& args, std::function<void(nlohmann::json)> done) {
  // The helpers follow the args line that run_js puts first, so they can read args.timeoutMs.
  testing::run_js(view, nullptr, kPageHelpersJs + body, args, std::move(done));
}

void PageChild::load_then(const std::string& path, std::function<void()> next) {
  // The step is set before the load begins so a quick finish isn't missed; a second load_then
  // before the first finishes replaces the first step.
  on_finished = std::move(next);
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + path).c_str());
}

bool write_base64_file(const std::string& text, const std::filesystem::path& file) {
  // Decoded base64 is always shorter than its text, so a buffer of the text's length is enough.
  std::vector<unsigned char> bytes(text.size());
  size_t len = 0;
  // Original alphabet, no characters ignored; len receives the decoded size.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // A failed write isn't reported: true only means the text decoded.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(len));
  return true;
}

}  // namespace norvela::testing
