#pragma once
#include <mutex>
#include <string>

#include "config.hpp"

namespace norvela {

// Sends plain-text mail through the configured SMTP relay, or appends it to the
// capture file when one is set (tests and local runs).
class Mailer {
 public:
  explicit Mailer(const Config& c) : c_(c) {}
  bool enabled() const { return c_.emailCodes(); }
  // Throws std::runtime_error when the mail could not be handed over.
  void send(const std::string& to, const std::string& subject, const std::string& text);

 private:
  const Config& c_;
  std::mutex captureMutex_;
};

}  // namespace norvela
