// Start-up: builder, services, hooks, the context on an 8 MiB thread, then the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host.hpp"
#include "instance.hpp"
#include "norvela/shell/gtk.hpp"
#include "norvela/shell/z85.hpp"
#include "notice.hpp"

namespace norvela {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8,388,608 bytes

// Shared with the context thread: table is read there and context filled there, and the main
// thread reads context only after pthread_join.
struct ContextJob {
  const AssetTable* table = nullptr;
  std::optional<shell::Context> context;
};

// Runs on the large-stack thread; an exception prints its message when it has one and aborts, so
// none leaves the thread.
void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = generated_context(*job->table);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  } catch (...) {
    std::abort();
  }
  return nullptr;
}

// Another start holds this data folder: one profile is never written by two windows, so this
// start says so and ends.
[[noreturn]] void end_as_second_start(const std::string& product, WindowClaim claim) {
  // Raised means the first window came forward, so this start leaves quietly with status 0;
  // otherwise it shows a notice and exits with 1.
  if (claim == WindowClaim::Raised) {
    std::fprintf(stderr, "%s is already running; its window was brought to the front.\n", product.c_str());
    // _Exit skips normal cleanup, so buffered output is flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  const std::string what = product + " is already running, but its window didn’t answer";
  const std::string todo = "Switch to its window, or wait until it has started. If it has stopped responding, " +
                           std::string("close it, then start ") + product + " again.";
  std::fprintf(stderr, "%s. %s\n", what.c_str(), todo.c_str());
  std::fflush(nullptr);
  show_notice(product, what + ".", todo, false);
  std::_Exit(1);
}

}  // namespace

// Registers the services and hooks, builds the context on its own thread, claims the data folder,
// then runs the app; every path ends the process.
[[noreturn]] void run_with(const AssetTable& table) {
  shell::Builder builder(shell::make_invoke_key());
  builder.service(std::make_unique<shell::OpenerService>());
  builder.service(std::make_unique<shell::DialogService>());
  builder.invoke_handler(invoke_handler);
  builder.setup(setup_hook);

  ContextJob job{&table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If setting the stack size fails, rc stays nonzero, no thread is created and start-up aborts
  // below.
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.context) std::abort();

  // One window per data folder: a second start brings the first one's window forward and ends.
  const std::filesystem::path folder = shell::gtk::data_dir(job.context->package.identifier);
  const auto claim = claim_data_folder(folder);
  // A claim that fails only warns: the app still starts, but it won't answer knocks.
  if (!claim) std::fprintf(stderr, "%s; starting anyway\n", claim.error.c_str());
  if (claim && *claim.value != WindowClaim::First) end_as_second_start(job.context->package.product_name, *claim.value);

  auto app = std::move(builder).build(std::move(*job.context));
  if (!app) {
    std::fprintf(stderr, "error while running Norvela: %s\n", app.error.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (claim) {
    shell::App* shown = app.value->get();
    // shown is a raw pointer into the app, which stays alive because run never returns.
    answer_knocks(folder, [shown] {
      if (auto* window = shown->window("main")) window->present();
    });
  }
  (*app.value)->run();
  std::abort();  // run() never returns
}

}  // namespace norvela
