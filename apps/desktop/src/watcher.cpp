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
#include <initializer_list>
#include <string>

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
  int quick = 0;
  WindowStart next;
  for (;;) {
    int up[2];
    if (pipe2(up, O_CLOEXEC) != 0) return this_start = next;
    std::fflush(nullptr);
    const pid_t watcher = getpid();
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
      up_fd = up[1];
      set_stop_handlers(false);
      // The window goes with its watcher (a kill of the program ends both).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != watcher) _exit(1);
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
