// The watcher process: runs the window in a child and starts it again after a crash.
#include "watcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "norvela_config.hpp"
#include "notice.hpp"

namespace norvela {
namespace {

WindowStart this_start;
int up_fd = -1;

// Set by the handler of the stop signals below, read by the watcher's loop.
volatile sig_atomic_t stop_signal = 0;
volatile pid_t window_pid = 0;

constexpr std::initializer_list<int> kStopSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Put by the watcher in the environment of the window process it starts: "restarts:up fd:watcher pid".
constexpr const char* kWindowProcessEnv = "NORVELA_WINDOW_PROCESS";

// This process started afresh as a window process: its start and the pipe that tells the
// watcher the window came up are in its environment, which its own children don't inherit.
bool started_by_watcher() {
  const char* mark = std::getenv(kWindowProcessEnv);
  if (!mark) return false;
  int restarts = -1, fd = -1, watcher = 0;
  const bool ours = std::sscanf(mark, "%d:%d:%d", &restarts, &fd, &watcher) == 3 && restarts >= 0 && fd > 2 &&
                    watcher > 1 && getppid() == watcher && fcntl(fd, F_GETFD) >= 0;
  unsetenv(kWindowProcessEnv);
  if (!ours) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  up_fd = fd;
  // Started through /proc/self/exe, it would be listed as "exe": it takes its program's name.
  std::error_code ec;
  std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) name.erase(deleted);
  if (!ec && !name.empty()) prctl(PR_SET_NAME, name.c_str());
  this_start.restarted = restarts > 0;
  this_start.restarts = restarts;
  return true;
}

// How this program was started, to start its window process the same way.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

bool is_crash(int sig) {
  // SIGTRAP is GLib's fatal error (WebKitGTK's among them); SIGKILL and the stop signals are
  // someone's wish, not a crash.
  for (int crash : {SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS})
    if (sig == crash) return true;
  return false;
}

void pass_on(int sig) {
  stop_signal = sig;
  if (window_pid > 0) kill(window_pid, sig);
}

void set_stop_handlers(bool watching) {
  struct sigaction sa {};
  sa.sa_handler = watching ? pass_on : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
}

// Ends the watcher as the window process ended, without a second core file for a crash.
[[noreturn]] void end_as(const WindowEnd& end) {
  std::fflush(nullptr);
  if (end.exited) _exit(end.code);
  if (!is_crash(end.signal)) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(end.signal, &sa, nullptr);
    kill(getpid(), end.signal);
  }
  _exit(128 + end.signal);
}

// The window won't stay up: the user hears why it went and what to do, on standard error and,
// where there is a display, in a native message dialog, and the program ends as a failure
// rather than a crash.
[[noreturn]] void give_up(const WindowEnd& end, int crashes) {
  set_stop_handlers(false);
  const std::string product = config::kProductName;
  const std::string what = product + " stopped: its window crashed " + std::to_string(crashes) +
                           " times in a row, each time soon after it opened";
  const std::string todo = "Start " + product + " again. If it keeps closing, restart the computer, or install the " +
                           "newest version from " + config::kDownloadPage + ".";
  std::fprintf(stderr, "%s (last: signal %d). %s\n", what.c_str(), end.signal, todo.c_str());
  std::fflush(nullptr);
  show_notice(product, what + ".", "Your scripts and recordings are kept. " + todo, true);
  _exit(1);
}

void pause_for(std::chrono::milliseconds pause) {
  timespec left{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000L};
  while (!stop_signal && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

WatchDecision decide_after(const WindowEnd& end, int& quick_in_a_row) {
  if (end.exited || end.told_to_stop || !end.was_up || !is_crash(end.signal)) return {};
  if (end.lived >= kQuickCrash) {
    quick_in_a_row = 0;
    return {true, std::chrono::milliseconds(0)};
  }
  if (++quick_in_a_row >= kMaxQuickCrashes) return {false, std::chrono::milliseconds(0), true};
  // At once the first time, then 1, 2, 4… seconds, so a window that can't stay up doesn't
  // flash on and off.
  const auto pause = quick_in_a_row == 1 ? std::chrono::milliseconds(0)
                                         : std::chrono::milliseconds(1000L << std::min(quick_in_a_row - 2, 8));
  return {true, std::min<std::chrono::milliseconds>(pause, kLongestPause)};
}

WindowStart watch_window_process() {
  if (started_by_watcher()) return this_start;
  int quick = 0;
  WindowStart next;
  const std::vector<std::string> args = own_command_line();
  for (;;) {
    int up[2];
    if (pipe2(up, O_CLOEXEC) != 0) return this_start = next;
    std::fflush(nullptr);
    const pid_t watcher = getpid();
    // Made before the fork: the copy only calls what is safe between a fork and an exec.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with(std::string(kWindowProcessEnv) + "=")) env_text.emplace_back(*e);
    env_text.push_back(std::string(kWindowProcessEnv) + "=" + std::to_string(next.restarts) + ":" +
                       std::to_string(up[1]) + ":" + std::to_string(watcher));
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
      close(up[0]);
      close(up[1]);
      if (next.restarts == 0) return this_start = next;  // no watcher: the window runs here
      WindowEnd failed;
      failed.exited = true;
      failed.code = 1;
      end_as(failed);
    }
    if (pid == 0) {
      close(up[0]);
      set_stop_handlers(false);
      // The window goes with its watcher (a kill of the program ends both).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != watcher) _exit(1);
      // The window runs in a fresh image of the program. A copy of the watcher's memory
      // carries whatever locks its libraries' threads held at the fork (WebKit's allocator
      // keeps a thread of its own) and hangs on them for good.
      if (!args.empty()) {
        fcntl(up[1], F_SETFD, 0);
        execve("/proc/self/exe", argv.data(), envp.data());
        fcntl(up[1], F_SETFD, FD_CLOEXEC);
      }
      up_fd = up[1];
      return this_start = next;
    }
    close(up[1]);
    window_pid = pid;
    set_stop_handlers(true);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    window_pid = 0;
    WindowEnd end;
    end.lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    char mark = 0;
    ssize_t got;
    while ((got = read(up[0], &mark, 1)) < 0 && errno == EINTR) {
    }
    close(up[0]);
    end.was_up = got == 1;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end.told_to_stop = stop_signal != 0;
    const WatchDecision decision = decide_after(end, quick);
    if (decision.gave_up) give_up(end, quick);
    if (!decision.restart) end_as(end);
    std::fprintf(stderr, "the window's process ended (signal %d); starting it again\n", end.signal);
    pause_for(decision.pause);
    if (stop_signal) end_as(end);
    next.restarted = true;
    next.restarts++;
  }
}

const WindowStart& window_start() {
  return this_start;
}

void report_window_up() {
  if (up_fd < 0) return;
  const char mark = 'u';
  while (write(up_fd, &mark, 1) < 0 && errno == EINTR) {
  }
  close(up_fd);
  up_fd = -1;
}

}  // namespace norvela
