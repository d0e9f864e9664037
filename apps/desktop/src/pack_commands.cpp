// save_pack and reveal_pack: pack folders under Documents/Norvela.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "host.hpp"
#include "norvela/shell/bridge.hpp"

namespace norvela {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAPlace = "That isn’t a place Norvela can save to: ";
constexpr std::string_view kNothing = "Nothing to save.";

// Both slashes separate, so "a\b" and "a/b" name the same place on every platform.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// True for a component whose second character is a colon after an ASCII letter, so both "C:" and
// "c:notes" count; safe_relative_path checks only the first component with it.
bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// The strerror text for an errno value, used as the reason after each "Couldn’t ..." prefix.
std::string system_error(int err) {
  return std::strerror(err);
}

// A JSON value in the words the argument reader uses.
std::string describe(const json& v) {
  // Strings are shown quoted through dump, so the text abc reads as string "abc"; binary values
  // are reported in the same way as arrays.
  switch (v.type()) {
    case json::value_t::null:
      return "unit value";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
    case json::value_t::binary:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Fails with a type message for anything but a JSON string; the text itself is not checked here.
Outcome<std::string> read_string(const json& v) {
  if (!v.is_string()) return Outcome<std::string>::fail("invalid type: " + describe(v) + ", expected a string");
  return Outcome<std::string>::ok(v.get<std::string>());
}

// Accepts a JSON binary value as it is, or an array whose elements are each an integer from 0 to
// 255.
Outcome<std::vector<std::uint8_t>> read_bytes(const json& v) {
  using R = Outcome<std::vector<std::uint8_t>>;
  if (v.is_binary()) return R::ok(v.get_binary());
  if (!v.is_array()) return R::fail("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned() || e.is_number_integer()) {
      // A negative integer is refused before the unsigned read below, so -1 is never taken as a
      // huge value.
      if (e.is_number_integer() && e.get<std::int64_t>() < 0)
        return R::fail("invalid value: " + describe(e) + ", expected u8");
      // 256 fails here, while 255 is stored as one byte.
      if (e.get<std::uint64_t>() > 255) return R::fail("invalid value: " + describe(e) + ", expected u8");
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    } else {
      // Floats, strings and other kinds are type errors, so even 1.0 is refused.
      return R::fail("invalid type: " + describe(e) + ", expected u8");
    }
  }
  return R::ok(std::move(out));
}

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Moving leaves the source at -1, so only one owner ever closes the descriptor; the declared
  // move operations leave the type without copies.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor no longer closes it;
  // write_file uses this to see close's own result.
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Prefix of every failure while making or opening the packs root and the folders under it.
constexpr std::string_view kNoFolder = "Couldn’t make a folder in Documents: ";
// The system's limit on a whole path, the terminating null included. The folders are walked
// one at a time, so a longer path could be written, but no program could open it after.
constexpr std::size_t kPathLimitBytes = 4096;

// Inspects the entry itself rather than its target; any stat failure counts as not a link.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The packs root, made if missing and opened following links: Documents (or Norvela in
// it) may be a link the user made on purpose.
Outcome<Fd> open_root(const fs::path& root) {
  // create_directories makes each missing ancestor, and folders that already exist are not an
  // error.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Outcome<Fd>::fail(std::string(kNoFolder) + ec.message());
  // Opened without O_NOFOLLOW, as the comment above explains; this descriptor anchors every openat
  // below it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Outcome<Fd>::fail(std::string(kNoFolder) + system_error(errno));
  return Outcome<Fd>::ok(Fd(fd));
}

// Walks (making what is missing) from the root down to rel_dir, one folder at a time and
// never through a link, so nothing below the root can be swapped for a way out of it
// between a check and a use.
Outcome<Fd> open_folders(Fd root, const fs::path& root_path, const fs::path& rel_dir) {
  // at owns the descriptor of the folder reached so far; assigning the next Fd closes the
  // parent's.
  Fd at = std::move(root);
  fs::path shown = root_path;
  for (const auto& part : rel_dir) {
    const std::string name = part.string();
    shown /= part;
    // An existing entry (EEXIST) is accepted; whether it is a folder or a link is settled by the
    // openat that follows.
    if (mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Outcome<Fd>::fail(std::string(kNoFolder) + system_error(errno));
    // O_NOFOLLOW refuses a link here and O_DIRECTORY refuses a file, so an entry named like a pack
    // folder can't redirect the walk.
    int fd = openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // errno is saved first because is_link_at may overwrite it; ELOOP, or any failure on an
      // entry that is a link, gives the "leads outside" message.
      const int err = errno;
      if (err == ELOOP || is_link_at(at.get(), name))
        return Outcome<Fd>::fail(std::string(kNoFolder) + shown.string() + " leads outside the Norvela folder");
      return Outcome<Fd>::fail(std::string(kNoFolder) + system_error(err));
    }
    at = Fd(fd);
  }
  // With an empty rel_dir the loop does nothing and the root's own descriptor is returned.
  return Outcome<Fd>::ok(std::move(at));
}

// Writes the whole buffer to name inside the open folder dir; shown is the caller's path text,
// used only in messages.
Outcome<void> write_file(int dir, const std::string& name, const std::string& shown,
                         const std::vector<std::uint8_t>& bytes) {
  auto fail = [&](const std::string& why) { return Outcome<void>::fail("Couldn’t save " + shown + ": " + why); };
  // O_TRUNC replaces an existing file's contents; O_NOFOLLOW makes a link in the final position
  // fail with ELOOP instead of being written through.
  Fd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail("the file leads outside the Norvela folder");
    return fail(system_error(errno));
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop advances by what was taken; an empty buffer
  // leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand so that a failing close, which can carry a delayed write error, becomes a
  // failure.
  if (::close(fd.release()) != 0) return fail(system_error(errno));
  return Outcome<void>::ok();
}

}  // namespace

PackFileField pack_file_field(std::string_view key) {
  if (key == "path") return PackFileField::Path;
  if (key == "bytes") return PackFileField::Bytes;
  return PackFileField::Ignore;
}

// Reads one pack file from either a two-element array [path, bytes] or an object with path and
// bytes keys.
Outcome<PackFile> read_pack_file(const json& value) {
  using R = Outcome<PackFile>;
  PackFile file;
  if (value.is_array()) {
    // Example: a three-element array fails with "invalid length 3, expected ..." followed by the
    // expected form "with 2 elements".
    if (value.size() != 2)
      return R::fail("invalid length " + std::to_string(value.size()) + ", expected " +
                     std::string(pack_file_expecting) + " with 2 elements");
    auto path = read_string(value[0]);
    if (!path) return R::fail(path.error);
    auto bytes = read_bytes(value[1]);
    if (!bytes) return R::fail(bytes.error);
    return R::ok({std::move(*path.value), std::move(*bytes.value)});
  }
  if (!value.is_object())
    return R::fail("invalid type: " + describe(value) + ", expected " + std::string(pack_file_expecting));
  bool have_path = false, have_bytes = false;
  // Unknown keys are skipped; both known keys must appear, and that is checked after the loop.
  for (const auto& [key, v] : value.items()) {
    switch (pack_file_field(key)) {
      case PackFileField::Path: {
        auto path = read_string(v);
        if (!path) return R::fail(path.error);
        file.path = std::move(*path.value);
        have_path = true;
        break;
      }
      case PackFileField::Bytes: {
        auto bytes = read_bytes(v);
        if (!bytes) return R::fail(bytes.error);
        file.bytes = std::move(*bytes.value);
        have_bytes = true;
        break;
      }
      case PackFileField::Ignore:
        break;
    }
  }
  if (!have_path) return R::fail("missing field `path`");
  if (!have_bytes) return R::fail("missing field `bytes`");
  return R::ok(std::move(file));
}

// Builds a relative path with no root, no drive, no leading "." and no "..", so it stays under
// whatever folder it is joined to.
Outcome<fs::path> safe_relative_path(std::string_view text) {
  using R = Outcome<fs::path>;
  const std::string refused = std::string(kNotAPlace) + std::string(text);
  // An embedded null would cut the path short at the system call, so the whole text is refused.
  if (text.find('\0') != std::string_view::npos) return R::fail(refused);
  bool only_separators = true;
  for (char c : text) only_separators = only_separators && is_separator(c);
  // Empty text also lands here, which keeps the text[0] read below in range.
  if (only_separators) return R::fail(std::string(kNothing));
  // Pack paths follow the Windows rules everywhere: "/" and "\" both separate, and a
  // drive prefix, a root, a leading "." or any ".." is refused.
  if (is_separator(text[0])) return R::fail(refused);
  fs::path out;
  bool first = true;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view part = text.substr(i, end - i);
    // Steps past the separator; at the end of the text i goes one past size and the loop ends.
    i = end + 1;
    // Repeated separators give empty parts, so "a//b" reads as "a/b".
    if (part.empty()) continue;
    if (first && is_drive_prefix(part)) return R::fail(refused);
    // A "." in the middle is dropped ("a/./b" gives "a/b"), but a leading one is refused.
    if (part == ".") {
      if (first) return R::fail(refused);
      continue;
    }
    if (part == "..") return R::fail(refused);
    out /= std::string(part);
    first = false;
  }
  if (out.empty()) return R::fail(std::string(kNothing));
  return R::ok(out);
}

// Returns Documents/Norvela without creating it; open_root makes it when needed.
Outcome<fs::path> packs_root() {
  using R = Outcome<fs::path>;
  // The XDG Documents folder, else Documents in the home folder.
  g_reload_user_special_dirs_cache();
  // Read after the cache reload above, so a changed Documents setting is seen without a restart;
  // an empty value counts as unset.
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  fs::path documents;
  if (docs && *docs) {
    documents = docs;
  } else {
    const char* home = g_getenv("HOME");
    // HOME is preferred, with GLib's home folder as the fallback; either one must start with "/".
    if (!home || !*home) home = g_get_home_dir();
    if (!home || !*home || home[0] != '/') return R::fail("Couldn’t find your Documents folder: no home folder is set");
    documents = fs::path(home) / "Documents";
  }
  // Covers the Documents value, which was not checked for a leading slash above.
  if (!documents.is_absolute())
    return R::fail("Couldn’t find your Documents folder: " + documents.string() + " isn’t an absolute path");
  return R::ok(documents / "Norvela");
}

// The folder name must be one component: "drums" and "drums/" pass, since a trailing separator
// adds nothing, but "a/b" fails.
Outcome<fs::path> check_pack_folder_name(std::string_view folder) {
  auto rel = safe_relative_path(folder);
  if (!rel) return rel;
  if (std::distance(rel.value->begin(), rel.value->end()) != 1)
    return Outcome<fs::path>::fail("The pack’s folder name isn’t valid.");
  return rel;
}

// Checks the folder name once, then for each file in order checks its path, reopens the folder
// chain from the root and writes it. The first failure stops the loop, and files already written
// stay on disk.
Outcome<std::string> save_pack(std::string_view folder, const std::vector<PackFile>& files) {
  using R = Outcome<std::string>;
  auto name = check_pack_folder_name(folder);
  if (!name) return R::fail(name.error);
  auto root = packs_root();
  if (!root) return R::fail(root.error);
  const fs::path dir = *root.value / *name.value;
  for (const auto& file : files) {
    auto rel = safe_relative_path(file.path);
    if (!rel) return R::fail(rel.error);
    // Example: a joined path of 4095 bytes plus its null fits exactly, but one byte more fails
    // before anything is written for that file.
    if ((dir / *rel.value).native().size() + 1 > kPathLimitBytes)
      return R::fail("Couldn’t save " + file.path + ": " + system_error(ENAMETOOLONG));
    const fs::path rel_in_root = *name.value / *rel.value;
    auto top = open_root(*root.value);
    if (!top) return R::fail(top.error);
    // Only the parent folders are walked; the last component is the file name handed to
    // write_file.
    auto folder = open_folders(std::move(*top.value), *root.value, rel_in_root.parent_path());
    if (!folder) return R::fail(folder.error);
    auto written = write_file(folder.value->get(), rel.value->filename().string(), file.path, file.bytes);
    if (!written) return R::fail(written.error);
  }
  // Not valid UTF-8 somewhere: the page gets replacement characters.
  std::string text = dir.string();
  // g_utf8_make_valid returns newly allocated text, which g_free releases after it is copied.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return R::ok(out);
}

// Accepts only a path that exists and lies strictly below the packs root, with a remainder that
// safe_relative_path accepts.
Outcome<void> check_reveal_path(std::string_view text) {
  auto root = packs_root();
  if (!root) return Outcome<void>::from(root);
  const auto not_ours = Outcome<void>::fail("That folder isn’t one of your packs.");
  if (text.find('\0') != std::string_view::npos) return not_ours;
  const fs::path path{std::string(text)};
  // Component by component, so a sibling such as "Norvela-old" is not inside.
  auto r = root.value->begin();
  auto p = path.begin();
  for (; r != root.value->end(); ++r, ++p) {
    // Example: with root /home/u/Documents/Norvela, the path /home/u/Documents/Norvela-old differs
    // at the last component and is refused.
    if (p == path.end() || *p != *r) return not_ours;
  }
  fs::path below;
  for (; p != path.end(); ++p) below /= *p;
  std::string below_text = below.string();
  while (!below_text.empty() && below_text.back() == '/') below_text.pop_back();
  // The root itself leaves an empty remainder, refused with the "Nothing to save." text; a ".."
  // below the root is refused as well.
  auto rel = safe_relative_path(below_text);
  if (!rel) return Outcome<void>::from(rel);
  std::error_code ec;
  // An error from exists counts as missing.
  if (!fs::exists(path, ec)) return Outcome<void>::fail("That folder has been moved or deleted.");
  return Outcome<void>::ok();
}

Outcome<void> reveal_pack(shell::App& app, std::string_view path) {
  if (auto checked = check_reveal_path(path); !checked) return checked;
  return app.reveal_item(std::string(path));
}

// Handles only save_pack and reveal_pack; returning nullopt lets other handlers take any other
// command.
std::optional<Outcome<json>> invoke_handler(shell::App& app, const std::string& cmd, const json& args) {
  using R = Outcome<json>;
  if (cmd != "save_pack" && cmd != "reveal_pack") return std::nullopt;
  // Returns a pointer into args, or null when args isn't an object or lacks the key.
  auto need = [&](const char* key) -> const json* {
    if (!args.is_object() || !args.contains(key)) return nullptr;
    return &args[key];
  };
  if (cmd == "save_pack") {
    const json* folder = need("folder");
    if (!folder) return R::fail(shell::missing_key_error(cmd, "folder"));
    const json* files = need("files");
    if (!files) return R::fail(shell::missing_key_error(cmd, "files"));
    auto folder_text = read_string(*folder);
    if (!folder_text) return R::fail(shell::invalid_args_error("folder", cmd, folder_text.error));
    // A non-empty binary value is reported as though its first byte were the first element, e.g.
    // "invalid type: integer `7`".
    if (files->is_binary() && !files->get_binary().empty())
      return R::fail(shell::invalid_args_error("files", cmd,
                                               "invalid type: integer `" + std::to_string(files->get_binary()[0]) +
                                                   "`, expected " + std::string(pack_file_expecting)));
    if (!files->is_array())
      return R::fail(
          shell::invalid_args_error("files", cmd, "invalid type: " + describe(*files) + ", expected a sequence"));
    std::vector<PackFile> list;
    list.reserve(files->size());
    // Every entry is read before any file is written, so one bad entry means nothing is saved.
    for (const auto& f : *files) {
      auto file = read_pack_file(f);
      if (!file) return R::fail(shell::invalid_args_error("files", cmd, file.error));
      list.push_back(std::move(*file.value));
    }
    auto saved = save_pack(*folder_text.value, list);
    if (!saved) return R::from(saved);
    // On success the reply is the pack folder's path as a JSON string.
    return R::ok(json(*saved.value));
  }
  const json* path = need("path");
  if (!path) return R::fail(shell::missing_key_error(cmd, "path"));
  auto path_text = read_string(*path);
  if (!path_text) return R::fail(shell::invalid_args_error("path", cmd, path_text.error));
  if (auto shown = reveal_pack(app, *path_text.value); !shown) return R::from(shown);
  return R::ok(json(nullptr));
}

}  // namespace norvela
