/*
 * Stands in for the shell's application in tests that have no window system. It reports only the
 * opener and dialog services and refuses to create windows. It runs main-thread work at once, on
 * the caller's thread. Each open_url call the opener scope allows, and every reveal_item call, is
 * appended to the public opened and revealed lists, which tests read afterwards.
 */
#pragma once
// An application without a window system, recording what it was asked to open.
#include <string>
#include <vector>

#include "host.hpp"
#include "norvela/shell/shell.hpp"

namespace norvela::testing {

class RecordingApp : public shell::App {
 public:
  explicit RecordingApp(shell::Context c, std::string key = "0123456789abcdefghij")
      : ctx_(std::move(c)), key_(std::move(key)) {}
  const shell::Context& context() const override { return ctx_; }
  const std::string& invoke_key() const override { return key_; }
  bool has_service(std::string_view name) const override { return name == "opener" || name == "dialog"; }
  void manage(std::string, std::shared_ptr<void>) override {}
  std::shared_ptr<void> managed(std::string_view) const override { return nullptr; }
  Outcome<void> create_window(const shell::WindowConfig&) override { return Outcome<void>::fail("no windows here"); }
  shell::Window* window(std::string_view) override { return nullptr; }
  Outcome<void> open_url(const std::string& url) override {
    // A URL outside the context's opener scope is refused and not recorded, so opened holds only
    // addresses the scope allows.
    if (!shell::in_opener_scope(ctx_, url)) return Outcome<void>::fail("Not allowed to open url " + url);
    opened.push_back(url);
    return Outcome<void>::ok();
  }
  Outcome<void> reveal_item(const std::string& path) override {
    revealed.push_back(path);
    return Outcome<void>::ok();
  }
  bool show_message(const shell::MessageDialog&) override { return false; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Calling run aborts the process, so a test that reaches it fails at once instead of blocking.
  [[noreturn]] void run() override { std::abort(); }
  void exit(int) override {}

  std::vector<std::string> opened;
  std::vector<std::string> revealed;

 private:
  shell::Context ctx_;
  std::string key_;
};

}  // namespace norvela::testing
