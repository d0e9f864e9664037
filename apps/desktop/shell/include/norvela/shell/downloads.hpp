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

// The folder as the user knows it: "~/Downloads".
std::string shown_folder(const std::filesystem::path& folder);

// Why nothing can be written in the folder, in the page's words ("the folder is read-only",
// "the disk is full"), else `otherwise`.
std::string download_failure_reason(const std::filesystem::path& folder, std::string_view otherwise);

// What the window's page hears of each download, once: an event whose detail is JSON text.
// "source" is the address the page downloaded (its own object URL), which tells a download
// from another of the same name; "folder" is shown_folder.
// Started (the page's link has become a download, so the page may start the next): {"source"}.
inline constexpr std::string_view kDownloadStartedEvent = "norvela:download-started";
std::string download_started_script(std::string_view source);
// Saved: {"name", "folder", "path", "source"}.
inline constexpr std::string_view kDownloadSavedEvent = "norvela:download-saved";
std::string download_saved_script(const std::filesystem::path& saved, std::string_view source);
// Not saved: {"name" (as it was to be saved), "folder", "source", "reason"}.
inline constexpr std::string_view kDownloadFailedEvent = "norvela:download-failed";
std::string download_failed_script(std::string_view name, const std::filesystem::path& folder, std::string_view source,
                                   std::string_view reason);

}  // namespace norvela::shell
