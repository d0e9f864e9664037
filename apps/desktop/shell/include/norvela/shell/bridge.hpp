#pragma once
// The invoke bridge: the page's side (a script injected into the app's own pages) and the
// host's check and dispatch of each message the page posts.
#include <string>
#include <string_view>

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
// Arrays of whole numbers 0 to 255 in the arguments reach handlers as binary values.
CommandReply dispatch_invoke(App& app, const InvokeHandler& handler, std::string_view raw, const InvokeOrigin& from);

// The shell's answer for a command nobody handles.
std::string command_not_found(std::string_view cmd);

// Shell-level check of program command arguments, with the shell's texts.
// "command {} missing required key {}" / "invalid args `{}` for command `{}`: {}".
std::string missing_key_error(std::string_view cmd, std::string_view key);
std::string invalid_args_error(std::string_view key, std::string_view cmd, std::string_view why);

}  // namespace norvela::shell
