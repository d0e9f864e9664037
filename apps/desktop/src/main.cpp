#include "host.hpp"

namespace norvela {
[[noreturn]] void run() { run_with(asset_table()); }
}  // namespace norvela

int main() { norvela::run(); }
