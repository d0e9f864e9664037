#pragma once
// A native message dialog for when the program has no window to show it over: the watcher
// giving up, a second start whose first window doesn't answer.
#include <string>

namespace norvela {

// Shows `message`, with `detail` below it, until the user closes it; nothing without a display.
void show_notice(const std::string& title, const std::string& message, const std::string& detail, bool error);

}  // namespace norvela
