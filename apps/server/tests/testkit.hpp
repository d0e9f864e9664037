// Test support: runs the real norvela-server and talks to it over HTTP and WebSocket.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nt {
using nlohmann::json;

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  json j() const;
  std::string header(const std::string& lowerName) const;
};

using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

class ServerProcess {
 public:
  // Starts at once on 127.0.0.1:0 with a database in a fresh temporary folder.
  explicit ServerProcess(std::map<std::string, std::string> env = {});
  // The same, with the process's open-file limits (soft, hard) set before it starts.
  ServerProcess(std::map<std::string, std::string> env, std::pair<long, long> fileLimit);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;

  void stop();
  void restart();  // same port and database
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

  const std::string& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;  // everything written to standard error

  HttpResult request(const std::string& method, const std::string& target, const std::string& body = "",
                     const Headers& headers = {}) const;
  HttpResult get(const std::string& target, const std::string& token = "") const;
  HttpResult post(const std::string& target, const json& body, const std::string& token = "") const;
  HttpResult postRaw(const std::string& target, const std::string& body, const std::string& token = "") const;
  // Sends bytes as they are and returns what came back before the server closed (or 3 s).
  std::string raw(const std::string& bytes) const;

 private:
  void start();
  std::map<std::string, std::string> env_;
  std::pair<long, long> fileLimit_{-1, -1};
  std::string dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
};

struct Account {
  std::string token, id, email;
};
// Signs up a new account with a unique address.
Account signUp(const ServerProcess& s, const std::string& name = "Tester");

class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Returns the HTTP status of the handshake answer (101 when open).
  int connect(uint16_t port, const std::string& target);
  bool send(const std::string& text);
  // The next text frame, or nullopt after the wait.
  std::optional<std::string> next(int ms = 3000);
  bool closed(int ms = 3000);  // waits for the server to close the socket
  int pingsSeen() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pings_ = 0;
  friend struct Impl;
};

std::string uniqueEmail();

// A temporary folder, removed with everything in it.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

}  // namespace nt

namespace nt {
// An RSA key pair that issues RS256 identity tokens, with its key set as JSON.
class TestIssuer {
 public:
  explicit TestIssuer(std::string kid = "test-key");
  ~TestIssuer();
  std::string jwks() const;
  std::string token(const json& payload, const std::string& kid = "") const;

 private:
  void* key_;
  std::string kid_;
};
}  // namespace nt
