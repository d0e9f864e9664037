// The window's downloads: the folder they go to and a free name in it.
#include "norvela/shell/downloads.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "norvela/shell/shell.hpp"

namespace norvela::shell {
namespace {

// Applied to the stem alone, after the extension is split off, so the extension's length still
// adds to the final name.
constexpr std::size_t kLongestStem = 200;  // bytes, leaving room for " (NNN)" and the extension

// Cuts UTF-8 text to at most `bytes` without splitting a character.
std::string cut_utf8(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // Index `bytes` is the first byte dropped. Stepping back over continuation bytes (10xxxxxx)
  // lands the cut on a lead byte. For example, "aé" (61 C3 A9) cut to 2 finds A9 at index 2, a
  // continuation byte, so the cut moves to 1 and "a" remains.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The script that dispatches a window event whose detail is the JSON text of `detail`. A path
// that isn't UTF-8 is shown with replacement characters rather than not at all.
std::string page_event_script(std::string_view event, const json& detail) {
  // The detail is dumped twice: first to JSON text, then that text as a JSON string literal, so
  // the page receives the detail as a string it must parse. The event name is quoted as a JSON
  // string as well, which escapes quotes and backslashes inside the script.
  const auto text = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  return "window.dispatchEvent(new CustomEvent(" + text(std::string(event)) + ", { detail: " + text(text(detail)) +
         " }));";
}

}  // namespace

// Keeps only what follows the last / or \, drops bytes below 0x20 and DEL, and strips leading
// spaces and dots and trailing spaces. For example, "../ .x.txt " becomes "x.txt". An empty
// result, such as from "..", becomes "download".
std::string download_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  // No hidden file, no name of spaces or dots alone.
  const auto first = name.find_first_not_of(" .");
  if (first == std::string::npos) return "download";
  name.erase(0, first);
  // This can't be npos: the first character is neither space nor dot.
  name.erase(name.find_last_not_of(' ') + 1);
  // Invalid sequences become U+FFFD; the GLib copy is taken into the string and then freed.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    name = valid;
    g_free(valid);
  }
  return name;
}

// Reserves a name by creating an empty file with O_EXCL, so testing and creating happen in one
// step and an existing file is never reused. Names run "stem.ext", "stem (2).ext" up to "stem
// (9999).ext". On success the returned path names an empty file that now exists.
Outcome<std::filesystem::path> claim_download_path(const std::filesystem::path& folder, std::string_view suggested) {
  using R = Outcome<std::filesystem::path>;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return R::fail("can’t make the folder " + folder.string() + ": " + ec.message());
  const std::string name = download_file_name(suggested);
  // The extension starts at the last dot, so "a.tar.gz" splits into "a.tar" and ".gz". Since
  // leading dots were stripped, the stem is never empty.
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const std::string stem = cut_utf8(dot == std::string::npos ? name : name.substr(0, dot), kLongestStem);
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = n == 1 ? stem + ext : stem + " (" + std::to_string(n) + ")" + ext;
    const std::filesystem::path path = folder / candidate;
    // Only the file's existence matters, so the descriptor is closed at once. O_CLOEXEC keeps it
    // out of spawned processes.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return R::ok(path);
    }
    // Any error other than a taken name, such as denied permission, ends the search without trying
    // later numbers.
    if (errno != EEXIST) return R::fail("can’t save " + path.string() + ": " + std::strerror(errno));
  }
  return R::fail("no free name for " + name + " in " + folder.string());
}

std::filesystem::path downloads_folder() {
  // Uses the XDG download directory when it is set and non-empty, else ~/Downloads; neither is
  // created here.
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg) return xdg;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string shown_folder(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  const std::string home = g_get_home_dir();
  if (text == home) return "~";
  // The "/" in the test keeps a sibling such as "/h/u2" from matching home "/h/u", while
  // "/h/u/Downloads" becomes "~/Downloads".
  if (text.starts_with(home + "/")) return "~" + text.substr(home.size());
  return text;
}

// A read-only mount or a failed write-access check gives one reason, and no blocks free for
// unprivileged use gives another. Otherwise the caller's text comes back unchanged. If statvfs
// fails, only its two checks are skipped.
std::string download_failure_reason(const std::filesystem::path& folder, std::string_view otherwise) {
  struct statvfs fs {};
  const bool known = statvfs(folder.c_str(), &fs) == 0;
  if ((known && (fs.f_flag & ST_RDONLY)) || access(folder.c_str(), W_OK) != 0) return "the folder is read-only";
  if (known && fs.f_bavail == 0) return "the disk is full";
  return std::string(otherwise);
}

std::string download_started_script(std::string_view source) {
  return page_event_script(kDownloadStartedEvent, {{"source", source}});
}

std::string download_saved_script(const std::filesystem::path& saved, std::string_view source) {
  // The page gets the bare file name, the folder in ~ form for display, and the full path.
  return page_event_script(kDownloadSavedEvent, {{"name", saved.filename().string()},
                                                 {"folder", shown_folder(saved.parent_path())},
                                                 {"path", saved.string()},
                                                 {"source", source}});
}

std::string download_failed_script(std::string_view name, const std::filesystem::path& folder, std::string_view source,
                                   std::string_view reason) {
  return page_event_script(kDownloadFailedEvent,
                           {{"name", name}, {"folder", shown_folder(folder)}, {"source", source}, {"reason", reason}});
}

}  // namespace norvela::shell
