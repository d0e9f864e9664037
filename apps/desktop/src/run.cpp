// Start-up: builder, services, hooks, the context on an 8 MiB thread, then the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host.hpp"
#include "norvela/shell/z85.hpp"

namespace norvela {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8,388,608 bytes

struct ContextJob {
  const AssetTable* table = nullptr;
  std::optional<shell::Context> context;
};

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

}  // namespace

[[noreturn]] void run_with(const AssetTable& table) {
  shell::Builder builder(shell::make_invoke_key());
  builder.service(std::make_unique<shell::OpenerService>());
  builder.service(std::make_unique<shell::DialogService>());
  builder.invoke_handler(invoke_handler);
  builder.setup(setup_hook);

  ContextJob job{&table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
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

  auto app = std::move(builder).build(std::move(*job.context));
  if (!app) {
    std::fprintf(stderr, "error while running Norvela: %s\n", app.error.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  (*app.value)->run();
  std::abort();  // run() never returns
}

}  // namespace norvela
