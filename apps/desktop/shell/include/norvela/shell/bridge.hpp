#pragma once
// The invoke bridge: the page's side (a script injected into the app's own pages) and the
// host's check and dispatch of each message the page posts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvela/shell/json_reader.hpp"
#include "norvela/shell/shell.hpp"

namespace norvela::shell {

// Name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "norvela";

// The script world the bridge lives in. The handler is registered only there, and only the
// bridge script (top frame of the app's own pages) runs there, so no page script can post
// to it; the per-start key never enters the page's world.
inline constexpr std::string_view kBridgeWorld = "norvela-bridge";
// Window events between the page's half and the bridge's world.
inline constexpr std::string_view kBridgeCallEvent = "norvela:bridge-call";
inline constexpr std::string_view kBridgeReplyEvent = "norvela:bridge-reply";

// The bridge's world: holds the key, posts to the handler, answers the page's calls, and
// gives the services' scripts of that world window.__NORVELA__.invoke as well.
std::string bridge_script(std::string_view invoke_key, std::string_view platform);
// The page's world: window.__NORVELA__.invoke(cmd, args) → Promise of the result; a
// failure rejects with the plain error text.
std::string page_bridge_script(std::string_view platform);

// The 94 shell commands the page of the window "main" is granted (the core set and the
// opener's default set), and the opener's address scope.
std::set<std::string> default_core_commands();
std::set<std::string> default_opener_commands();
std::vector<std::string> default_opener_scope();

struct InvokeOrigin {
  std::string page_url;      // the address of the page that posted the message
  std::string window_label;  // the window it belongs to
};

// Checks and answers one raw message from the page ({"key", "cmd", "args"} as JSON text).
// Arrays of whole numbers 0 to 255 in the arguments reach handlers as binary values, and so
// do the byte parts handed over with the message where its text names them.
CommandReply dispatch_invoke(App& app, const InvokeHandler& handler, std::string_view raw, const InvokeOrigin& from,
                             const ByteParts& parts = {});

// Bounds on what a page can make the host keep before a command takes it: the bridge's pieces
// are 4 MiB, one window never holds more than 256 MiB, and an upload that goes quiet for a
// minute has been given up and is dropped.
inline constexpr std::size_t kUploadPieceBytes = 4u << 20;
inline constexpr std::size_t kUploadWindowBytes = 256u << 20;
inline constexpr std::chrono::seconds kUploadIdle{60};
// The page shows it as a failed save.
inline constexpr std::string_view kUploadTooLarge = "Couldn’t save the pack: its files come to more than 256 MB.";

// Byte parts that the bridge sends ahead of a command in pieces, so that no one message (and
// no one step of the page) handles a whole large file. Kept per window, by upload name, until
// the command that names the upload takes them, the upload goes idle or the window loads
// another page.
class Uploads {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Uploads(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // Adds piece `seq` (0, 1, 2… over the whole upload) to part `part` of `upload`: the part
  // being filled or the next one. A piece out of turn, too large, or past the window's bound
  // drops the upload.
  Outcome<void> append(const std::string& upload, std::uint64_t seq, std::uint64_t part,
                       const std::vector<std::uint8_t>& bytes);
  // The upload's parts, in order, now no longer kept; nothing when there is no such upload.
  std::optional<std::vector<std::vector<std::uint8_t>>> take(const std::string& upload);
  // Drops every upload that has had no piece for kUploadIdle.
  void dropIdle();
  void clear() {
    staged_.clear();
    bytes_ = 0;
  }
  std::size_t size() const { return staged_.size(); }
  std::size_t stagedBytes() const { return bytes_; }

 private:
  struct Staged {
    std::vector<std::vector<std::uint8_t>> parts;
    std::uint64_t pieces = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point last;
  };
  void drop(std::map<std::string, Staged>::iterator it);

  Clock clock_;
  std::map<std::string, Staged> staged_;
  std::size_t bytes_ = 0;
};

// One raw message from the bridge: a command (as dispatch_invoke), a piece of an upload
// ({"key", "upload", "seq", "part", "chunk"}: the piece's bytes), or the command that the upload's
// parts belong to ({"key", "upload", "command": the command message as text}). Every kind
// passes the same origin and key checks before anything in it is kept.
CommandReply receive_message(App& app, const InvokeHandler& handler, Uploads& uploads, std::string_view raw,
                             const InvokeOrigin& from);

// The shell's answer for a command nobody handles.
std::string command_not_found(std::string_view cmd);

// Shell-level check of program command arguments, with the shell's texts.
// "command {} missing required key {}" / "invalid args `{}` for command `{}`: {}".
std::string missing_key_error(std::string_view cmd, std::string_view key);
std::string invalid_args_error(std::string_view key, std::string_view cmd, std::string_view why);

}  // namespace norvela::shell
