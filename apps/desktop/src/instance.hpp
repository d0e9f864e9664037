#pragma once
// One window per data folder: the first start holds a lock in the folder for as long as its
// window's process lives, and brings its window forward when a later start knocks; the later
// start then ends instead of opening a second window on the same storage.
#include <filesystem>
#include <functional>

#include "norvela/shell/outcome.hpp"

namespace norvela {

enum class WindowClaim {
  First,    // this process holds the folder (until it ends; programs it starts don't)
  Raised,   // another process holds it and has brought its window forward
  Running,  // another process holds it and didn't answer (still starting, or hung)
};

// Takes the folder's lock, or else knocks on the holder's door, a few times while it may still
// be starting. The folder is made if missing; a failure says why.
Outcome<WindowClaim> claim_data_folder(const std::filesystem::path& folder);

// From now on answers later starts' knocks on the main loop with `raise` (only from this
// user's processes).
void answer_knocks(const std::filesystem::path& folder, std::function<void()> raise);

}  // namespace norvela
