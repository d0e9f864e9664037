// The program's entry: the watcher first, then the window's own start-up in each window process.
#include "host.hpp"
#include "watcher.hpp"

namespace norvela {
[[noreturn]] void run() {
  watch_window_process();
  run_with(asset_table());
}
}  // namespace norvela

int main() {
  norvela::run();
}
