#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvela {

struct IdClaims {
  std::string subject, email, name;
  bool emailVerified = false;
};

// Checks a provider's RS256 identity token against its key set (a file path or an http(s) address).
class IdTokenVerifier {
 public:
  IdTokenVerifier(std::string clientId, std::string jwksSource, std::vector<std::string> issuers)
      : clientId_(std::move(clientId)), source_(std::move(jwksSource)), issuers_(std::move(issuers)) {}
  bool enabled() const { return !clientId_.empty(); }
  const std::string& clientId() const { return clientId_; }
  // Throws HttpError 401 for a token that does not hold, 503 when the keys cannot be had.
  IdClaims verify(const std::string& token);

 private:
  nlohmann::json keys(bool refresh);
  std::string clientId_, source_;
  std::vector<std::string> issuers_;
  std::mutex m_;
  nlohmann::json cached_;
  std::chrono::steady_clock::time_point fetchedAt_{};
};

}  // namespace norvela
