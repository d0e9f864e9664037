// The update task: checks for a signed update once per start.
#include "update.hpp"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "host.hpp"
#include "norvela_config.hpp"
#include "updater/updater.hpp"

namespace norvela {
namespace {

// The blocking pool: a task on a thread of its own, awaited through its future.
template <class F>
auto spawn_blocking(F&& fn) {
  return std::async(std::launch::async, std::forward<F>(fn));
}

void skipped(const std::string& error) {
  std::fprintf(stderr, "%s%s\n", kUpdateSkipped, error.c_str());
  std::fflush(stderr);
}

[[noreturn]] void restart_app() {
  // Only reached where an install returns after succeeding; Linux installers end the program.
  std::fflush(nullptr);
  execl("/proc/self/exe", "norvela", static_cast<char*>(nullptr));
  std::_Exit(0);
}

}  // namespace

std::string update_question_text(const std::string& version) {
  return "Norvela " + version +
         " is ready.\n\nUpdate now? It downloads in the background, then Norvela restarts. Your scripts and recordings "
         "are kept.";
}

std::string update_failed_text() {
  return std::string(
             "The update couldn’t be installed. Norvela will try again next time you open it.\n\n"
             "You can also get the newest version from ") +
         config::kDownloadPage + ".";
}

void download_progress(const Counter& downloaded_bytes, const Counter& last_percent, const TitleSetter* main_window,
                       std::uint64_t chunk_length, std::optional<std::uint64_t> total) {
  const std::uint64_t received = downloaded_bytes->fetch_add(chunk_length) + chunk_length;
  if (!main_window || !*main_window || !total) return;
  const std::uint64_t percent = received * 100 / std::max<std::uint64_t>(*total, 1);
  if (last_percent->exchange(percent) == percent) return;
  (*main_window)("Norvela · updating " + std::to_string(percent) + "%");
}

void startup_delay_timer(unsigned seconds, std::promise<void> sender) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  sender.set_value();
}

void startup_delay_wait(std::future<void> receiver) {
  try {
    receiver.get();
  } catch (...) {
    // The sender is gone: the wait is over all the same.
  }
}

void startup_delay(unsigned seconds) {
  std::promise<void> sender;
  std::future<void> receiver = sender.get_future();
  std::thread(startup_delay_timer, seconds, std::move(sender)).detach();
  spawn_blocking([r = std::move(receiver)]() mutable { startup_delay_wait(std::move(r)); }).wait();
}

void update_dialog_title(shell::MessageDialog& dialog) {
  dialog.title = kUpdateDialogTitle;
}

bool update_prompt(shell::App& app, const std::string& version) {
  shell::MessageDialog d;
  d.message = update_question_text(version);
  d.kind = shell::MessageKind::Info;
  d.ok_label = kUpdateNowLabel;
  d.cancel_label = kUpdateLaterLabel;
  update_dialog_title(d);
  return app.show_message(d);
}

void update_failed_notice(shell::App& app) {
  shell::MessageDialog d;
  d.message = update_failed_text();
  d.kind = shell::MessageKind::Warning;
  update_dialog_title(d);
  (void)app.show_message(d);
}

std::optional<TitleSetter> main_window(shell::App& app) {
  // The window list belongs to the main thread: look there, and keep only the label.
  auto found = std::make_shared<std::promise<bool>>();
  auto answer = found->get_future();
  app.run_on_main([&app, found] { found->set_value(app.window("main") != nullptr); });
  if (!answer.get()) return std::nullopt;
  return TitleSetter([&app](const std::string& title) {
    // Waits until the window shows it: the installer ends the program right after the last one.
    // A change the loop drops unrun (the window closed) releases the wait as well.
    auto shown = std::make_shared<std::promise<void>>();
    auto done = shown->get_future();
    app.run_on_main([&app, title, shown] {
      if (auto* w = app.window("main")) w->set_title(title);
      shown->set_value();
    });
    done.wait();
  });
}

void check_for_update(shell::App& app) {
  startup_delay(4);

  auto service = std::static_pointer_cast<shell::UpdaterConfig>(app.managed("updater"));
  if (!service) return skipped("the self-update service isn’t registered");
  updater::Settings settings;
  settings.endpoints = service->endpoints;
  settings.pubkey = service->pubkey;
  settings.installer = service->installer;
  settings.current = app.context().package.version;
  const updater::Updater updater(std::move(settings));
  auto found = updater.check();
  if (!found) return skipped(found.error);
  if (!*found.value) return;
  const updater::Release release = **found.value;

  bool agreed = false;
  try {
    agreed = spawn_blocking([&app, &release] { return update_prompt(app, release.version); }).get();
  } catch (...) {
    return;
  }
  if (!agreed) return;

  const std::optional<TitleSetter> window = main_window(app);
  auto downloaded_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto last_percent = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
  const TitleSetter* title = window ? &*window : nullptr;
  auto installed = updater.download_and_install(
      release,
      [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        download_progress(downloaded_bytes, last_percent, title, chunk, total);
      },
      [] {});
  if (window) (*window)("Norvela");
  if (installed) restart_app();
  try {
    spawn_blocking([&app] { update_failed_notice(app); }).get();
  } catch (...) {
  }
  skipped(installed.error);
}

void spawn_update_check(shell::App& app) {
  // Never awaited or cancelled: it ends by itself, or with the process.
  std::thread([&app] { check_for_update(app); }).detach();
}

}  // namespace norvela
