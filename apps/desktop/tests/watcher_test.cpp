// When the watcher starts the window's process again, and how long it waits first.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "watcher.hpp"

namespace norvela {
namespace {

using std::chrono::milliseconds;

// Builds a WindowEnd for a process ended by signal sig after living lived; exited, code and
// told_to_stop are left at WindowEnd's defaults, so each case sets only what it tests.
WindowEnd crash(int sig, milliseconds lived, bool was_up = true) {
  WindowEnd end;
  end.signal = sig;
  end.lived = lived;
  end.was_up = was_up;
  return end;
}

// Every case but the early abort lives 60 s, so the quick-crash count plays no part; with quick
// back at 0 for each case, only how the process ended decides the restart, and no case gives up.
TEST(Watcher, StartsAgainOnlyAWindowThatCameUpAndCrashed) {
  WindowEnd closed;
  closed.exited = true;
  closed.was_up = true;
  closed.lived = milliseconds(60000);
  // A copy of the clean close that differs only in its non-zero exit code.
  WindowEnd failed_start = closed;
  failed_start.code = 1;
  WindowEnd stopped = crash(SIGTERM, milliseconds(60000));
  stopped.told_to_stop = true;
  WindowEnd stopped_while_crashing = crash(SIGABRT, milliseconds(60000));
  stopped_while_crashing.told_to_stop = true;
  struct Case {
    std::string what;
    WindowEnd end;
    bool restart;
  };
  const std::vector<Case> cases = {
      {"WebKit's fatal error (GLib's trap)", crash(SIGTRAP, milliseconds(60000)), true},
      {"abort", crash(SIGABRT, milliseconds(60000)), true},
      {"segfault", crash(SIGSEGV, milliseconds(60000)), true},
      {"bus error", crash(SIGBUS, milliseconds(60000)), true},
      {"window closed", closed, false},
      {"start-up failure that exits", failed_start, false},
      {"abort before the window came up", crash(SIGABRT, milliseconds(200), false), false},
      {"killed from outside", crash(SIGKILL, milliseconds(60000)), false},
      {"terminated from outside", crash(SIGTERM, milliseconds(60000)), false},
      {"stop passed on by the watcher", stopped, false},
      {"crash while the watcher was asked to stop", stopped_while_crashing, false},
  };
  for (const auto& c : cases) {
    int quick = 0;
    // quick is fresh for each case, so one case's count can't carry into the next.
    const WatchDecision d = decide_after(c.end, quick);
    EXPECT_EQ(d.restart, c.restart) << c.what;
    EXPECT_FALSE(d.gave_up) << c.what;
  }
}

// Feeds the same 1.5 s crash with one shared counter until the watcher declines: the first restart
// is immediate, then the pause doubles from 1 s and stays at 8 s.
TEST(Watcher, QuickCrashesPauseLongerEachTimeAndThenGiveUp) {
  int quick = 0;
  std::vector<long> pauses;
  for (;;) {
    const WatchDecision d = decide_after(crash(SIGTRAP, milliseconds(1500)), quick);
    if (!d.restart) {
      EXPECT_TRUE(d.gave_up);
      break;
    }
    EXPECT_FALSE(d.gave_up);
    pauses.push_back(static_cast<long>(d.pause.count()));
    // Bounds the loop, so a watcher that never gave up would fail here instead of hanging the
    // test.
    ASSERT_LT(pauses.size(), 100u) << "never gives up";
  }
  EXPECT_EQ(pauses, (std::vector<long>{0, 1000, 2000, 4000, 8000, 8000, 8000}));
  // Seven restarts, then a give-up: the crash that brings the count to kMaxQuickCrashes is the one
  // not restarted.
  EXPECT_EQ(static_cast<int>(pauses.size()) + 1, kMaxQuickCrashes);
}

TEST(Watcher, AWindowThatStayedUpAWhileStartsTheCountAfresh) {
  int quick = 0;
  // Brings the count one short of giving up.
  for (int i = 0; i < kMaxQuickCrashes - 1; ++i)
    ASSERT_TRUE(decide_after(crash(SIGTRAP, milliseconds(500)), quick).restart);
  // A crash after exactly kQuickCrash of life is not quick: it restarts at once and clears the
  // count to 0, so the next quick crash is again a first one, with no pause.
  const WatchDecision after_a_while = decide_after(crash(SIGSEGV, kQuickCrash), quick);
  EXPECT_TRUE(after_a_while.restart);
  EXPECT_EQ(after_a_while.pause.count(), 0);
  EXPECT_EQ(quick, 0);
  const WatchDecision next = decide_after(crash(SIGTRAP, milliseconds(500)), quick);
  EXPECT_TRUE(next.restart);
  EXPECT_EQ(next.pause.count(), 0);
}

}  // namespace
}  // namespace norvela
