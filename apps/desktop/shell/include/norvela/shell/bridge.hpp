#pragma once
// The invoke bridge: the page's side (a script injected into the app's own pages) and the
// host's check and dispatch of each message the page posts.
#include <string>
#include <string_view>

#include "norvela/shell/shell.hpp"

namespace norvela::shell {

// Name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "norvela";

// The page-side bridge: window.__NORVELA__.invoke(cmd, args) → Promise of the result;
// a failure rejects with the plain error text. Carries the per-start invoke key.
std::string bridge_script(std::string_view invoke_key, std::string_view platform);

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
