#pragma once
// The Norvela host: start-up, generated configuration, the window "main" and its
// navigation policy, the pack commands, and the update task's entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvela/asset_table.hpp"
#include "norvela/shell/outcome.hpp"
#include "norvela/shell/shell.hpp"

namespace norvela {

using shell::json;

// ---- start-up -------------------------------------------------------------
[[noreturn]] void run();

// Everything run() does, over a given asset table (the host tests use a table of their own).
[[noreturn]] void run_with(const AssetTable& table);

shell::Context generated_context(const AssetTable& table);

// The window "main", as setup_hook opens it.
shell::WindowConfig main_window_config(shell::App& app);

Outcome<void> setup_hook(shell::App& app);
bool navigation_policy(shell::App& app, const std::string& url);
// The pure part of the policy: whether the address may stay in the window.
bool navigation_allowed(std::string_view url);
// The same rule as a content rule list for the documents of every frame.
std::string navigation_frame_rules();

// Update task: started once per start by setup_hook.
void spawn_update_check(shell::App& app);

// ---- pack commands --------------------------------------------------------
struct PackFile {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

enum class PackFileField { Path, Bytes, Ignore };
PackFileField pack_file_field(std::string_view key);
inline constexpr std::string_view pack_file_expecting = "struct PackFile";

// Reads one PackFile from its JSON object (or [path, bytes] array); the error is the
// reader's text, without the command around it.
Outcome<PackFile> read_pack_file(const json& value);

Outcome<std::filesystem::path> safe_relative_path(std::string_view text);
Outcome<std::filesystem::path> packs_root();
Outcome<std::filesystem::path> check_pack_folder_name(std::string_view folder);

Outcome<std::string> save_pack(std::string_view folder, const std::vector<PackFile>& files);
Outcome<void> reveal_pack(shell::App& app, std::string_view path);
// The checks of reveal_pack before the opener is asked.
Outcome<void> check_reveal_path(std::string_view path);

// Answers save_pack and reveal_pack; nothing for any other command (the shell answers it).
std::optional<Outcome<json>> invoke_handler(shell::App& app, const std::string& cmd, const json& args);

}  // namespace norvela
