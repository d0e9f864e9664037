#pragma once
// Where a download of the window goes: the desktop's downloads folder, under a name that no
// file there has yet, as browsers do ("Take.webm", then "Take (2).webm").
#include <filesystem>
#include <string>
#include <string_view>

#include "norvela/shell/outcome.hpp"

namespace norvela::shell {

// The file name kept of the name a page suggests: its last part, with nothing that could
// leave the folder or hide the file; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// The first of "name.ext", "name (2).ext", "name (3).ext"… that is free in `folder`, made
// there as an empty file at once, so a second download at the same moment can't take it too.
// The folder is made when missing.
Outcome<std::filesystem::path> claim_download_path(const std::filesystem::path& folder, std::string_view suggested);

// The desktop's downloads folder (XDG_DOWNLOAD_DIR), else "Downloads" in the home folder.
std::filesystem::path downloads_folder();

// The event the window's page gets once a download is saved: its detail is JSON text
// {"name", "folder", "path"}, the folder as the user knows it ("~/Downloads").
inline constexpr std::string_view kDownloadSavedEvent = "norvela:download-saved";
std::string download_saved_script(const std::filesystem::path& saved);

}  // namespace norvela::shell
