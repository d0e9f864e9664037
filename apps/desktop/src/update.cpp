// The update task: checks for a signed update once per start.
#include "host.hpp"

namespace norvela {

// Does nothing yet: the update check arrives with its own change, which starts its task here.
void spawn_update_check(shell::App&) {}

}  // namespace norvela
