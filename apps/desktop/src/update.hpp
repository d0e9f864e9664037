#pragma once
// The update task: once per start, 4 s after start-up, a signed update is looked for,
// offered in a native dialog, downloaded with the progress in the window title, checked
// and handed to the installer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "norvela/shell/shell.hpp"

namespace norvela {

inline constexpr const char* kUpdateDialogTitle = "Update Norvela";
inline constexpr const char* kUpdateNowLabel = "Update now";
inline constexpr const char* kUpdateLaterLabel = "Later";
inline constexpr const char* kUpdateSkipped = "update check skipped: ";

// The question's text for the offered version, and the failure notice's.
std::string update_question_text(const std::string& version);
std::string update_failed_text();

// Sets a title on the window "main" (from any thread); its failure is ignored.
using TitleSetter = std::function<void(const std::string&)>;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Called for every received chunk: counts it, and writes the title "Norvela · updating N%"
// once per whole percent when there is a window and a total.
void download_progress(const Counter& downloaded_bytes, const Counter& last_percent, const TitleSetter* main_window,
                       std::uint64_t chunk_length, std::optional<std::uint64_t> total);

void startup_delay(unsigned seconds);
void startup_delay_timer(unsigned seconds, std::promise<void> sender);
void startup_delay_wait(std::future<void> receiver);

void update_dialog_title(shell::MessageDialog& dialog);
bool update_prompt(shell::App& app, const std::string& version);
void update_failed_notice(shell::App& app);
std::optional<TitleSetter> main_window(shell::App& app);

void check_for_update(shell::App& app);

}  // namespace norvela
