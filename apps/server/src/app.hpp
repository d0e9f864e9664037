#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "db.hpp"
#include "json_util.hpp"
#include "jwt.hpp"
#include "mailer.hpp"
#include "ratelimit.hpp"
#include "relay.hpp"

namespace norvela {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::map<std::string, std::string> query;
  std::string body;
  std::string authorization;  // the header as sent
  std::string origin;
  std::string remote;  // client address
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string filePath;  // when set, the file is the body
  bool noStore = true;
  static Response json(int status, const nlohmann::json& j);
  static Response error(int status, const std::string& message);
};

struct User {
  std::string id, email, name;
  nlohmann::json toJson() const { return {{"id", id}, {"email", email}, {"name", name}}; }
};

struct AuthContext {
  User user;
  std::string tokenHash;
};

class App {
 public:
  explicit App(Config config);
  const Config& config() const { return config_; }
  void setListenPort(uint16_t port) { config_.listenPort = port; }
  RelayHub& hub() { return hub_; }

  // Runs a request to its answer; never throws.
  Response handle(const Request& req);
  // Requests that hash a password run apart from the others (see busy()).
  bool hashesPassword(const Request& req) const;
  // The answer when too many of those are already waiting.
  Response busy(const Request& req) const;
  // The largest body accepted for a path.
  size_t bodyLimit(const std::string& path) const;
  static size_t largestBodyLimit() { return kLargestBody; }
  // CORS headers for a page origin that is allowed; nothing otherwise.
  void addCors(const std::string& origin, Response& res) const;
  bool isPreflight(const Request& req) const;
  // The session behind a raw token, or nullopt.
  std::optional<AuthContext> authenticate(const std::string& token);
  static std::string bearer(const std::string& authorization);

 private:
  static constexpr size_t kLargestBody = 16u << 20;  // a first sync of a whole library
  Response route(const Request& req);
  AuthContext requireAuth(const Request& req);
  std::optional<AuthContext> optionalAuth(const Request& req);
  Response signInAnswer(const User& u, std::optional<std::string> deskId = std::nullopt,
                        nlohmann::json extra = nlohmann::json::object());
  std::string createSession(const std::string& userId, const std::optional<std::string>& deskId);
  std::optional<User> userByEmail(const std::string& email);
  std::optional<User> userById(const std::string& id);
  User createUser(const std::string& email, const std::string& name, const std::optional<std::string>& passwordHash);
  void limit(RateLimiter& l, const std::string& key);
  std::string checkEmailCode(const std::string& email, const std::string& purpose, const std::string& code);

  // Endpoints.
  Response config(const Request&);
  Response signUp(const Request&);
  Response signIn(const Request&);
  Response sendOtp(const Request&);
  Response signInOtp(const Request&);
  Response resetPassword(const Request&);
  Response signInSocial(const Request&);
  Response signOut(const Request&);
  Response session(const Request&);
  Response handoffCode(const Request&);
  Response handoffClaim(const Request&);
  Response syncPush(const Request&);
  Response syncPull(const Request&);
  Response usageTake(const Request&);
  Response pairCode(const Request&);
  Response pairClaim(const Request&);
  Response feedback(const Request&);
  Response report(const Request&);
  Response updates(const Request&);
  Response health(const Request&);
  Response staticFile(const Request&);
  Response releaseFile(const Request&);

  Config config_;
  Db db_;
  Mailer mailer_;
  IdTokenVerifier google_, apple_;
  RateLimiter signInLimit_, claimLimit_, otpLimit_, otpAddrLimit_, reportLimit_, feedbackLimit_;
  RelayHub hub_;
};

}  // namespace norvela
