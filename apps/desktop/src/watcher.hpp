#pragma once
// The small process the program starts as: it runs the window in a child process and starts
// that again when it crashes after its window came up. WebKitGTK ends the whole window's
// process when a page's process dies while it is still being started, which no code in
// that process can catch.
#include <chrono>

namespace norvela {

// How a window process ended, as the watcher saw it.
struct WindowEnd {
  bool exited = false;  // exited on its own, with `code`
  int code = 0;
  int signal = 0;             // else the signal that ended it
  bool was_up = false;        // its window "main" had come up
  bool told_to_stop = false;  // the watcher was itself asked to stop (and passed that on)
  std::chrono::milliseconds lived{0};
};

struct WatchDecision {
  bool restart = false;
  std::chrono::milliseconds pause{0};  // before the restart
  bool gave_up = false;                // the window can't stay up: the user is told, the program ends
};

// A window that lived less than this before crashing counts as a quick crash; after this
// many quick crashes in a row the watcher gives up: it tells the user and ends as a failure.
inline constexpr std::chrono::seconds kQuickCrash{10};
inline constexpr int kMaxQuickCrashes = 8;
inline constexpr std::chrono::seconds kLongestPause{8};

// Whether to start the window again, and after how long: only a crash (not an exit, not a
// stop the user or the system asked for) of a window that had come up, with pauses that
// grow while the crashes come quickly. `quick_in_a_row` counts the quick crashes before
// this one and is updated.
WatchDecision decide_after(const WindowEnd& end, int& quick_in_a_row);

// Called first thing in run(). In the watcher it never returns: it ends with the last window
// process's status. In each window process it returns; `restarted` says whether this one
// replaces a window that crashed. Without a process to spare it returns at once and the
// window runs unwatched.
struct WindowStart {
  bool restarted = false;
  int restarts = 0;
};
WindowStart watch_window_process();

// This process's start, as watch_window_process gave it (nothing restarted when unwatched).
const WindowStart& window_start();

// Tells the watcher that the window "main" is up: from here on a crash is a restart.
void report_window_up();

}  // namespace norvela
