/*
 * Builds the server's Config in three layers, each overriding the last: the defaults set in the
 * struct, then a JSON file named by NORVELA_CONFIG, then single NORVELA_* environment variables.
 * Scalar settings are replaced at each layer, but origins are appended, so the built-in
 * development origins are always kept. Listen addresses and rate rules are parsed by shared
 * helpers, so file and environment accept the same text. A bad value is reported as
 * std::runtime_error naming the setting. A last pass trims publicBase and clamps the thread and
 * queue counts.
 */
#include "config.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace norvela {
using nlohmann::json;

namespace {

// An unset variable and a set but empty one both give nullptr, so `NAME=` in the environment keeps
// the file or default value.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Splits a comma list and trims spaces and tabs from the front, and spaces, tabs and slashes from
// the back. For example " a/ ,,b" gives "a" and "b". Items that trim to nothing, such as an empty
// item or a lone "/", are dropped.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto a = item.find_first_not_of(" \t");
    auto b = item.find_last_not_of(" \t/");
    if (a != std::string::npos && b != std::string::npos && b >= a) out.push_back(item.substr(a, b - a + 1));
  }
  return out;
}

void parseListen(Config& c, const std::string& v) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("listen address must be host:port, got \"" + v + "\"");
  std::string host = v.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(v.substr(colon + 1), &used);
    // std::stoi stops at the first non-digit, so "80x" would otherwise parse as 80. Requiring that
    // every character after the colon was consumed rejects it.
    if (used != v.size() - colon - 1) throw std::invalid_argument("port");
  } catch (...) {
    throw std::runtime_error("listen port is not a number in \"" + v + "\"");
  }
  if (port < 0 || port > 65535) throw std::runtime_error("listen port out of range in \"" + v + "\"");
  c.listenHost = host.empty() ? "0.0.0.0" : host;
  c.listenPort = static_cast<uint16_t>(port);
}

// "20/60" gives 20 events per 60 seconds, and a bare "20" defaults the window to 60. A missing or
// non-numeric part makes std::stoi throw, which becomes the readable error.
RateRule parseRate(const std::string& v) {
  // "count/seconds"
  auto slash = v.find('/');
  RateRule r;
  try {
    r.count = std::stoi(v.substr(0, slash));
    r.windowSec = slash == std::string::npos ? 60 : std::stoi(v.substr(slash + 1));
  } catch (...) {
    throw std::runtime_error("rate limit must look like 20/60, got \"" + v + "\"");
  }
  if (r.count < 1 || r.windowSec < 1) throw std::runtime_error("rate limit must be positive, got \"" + v + "\"");
  return r;
}

template <class T>
void take(const json& j, const char* key, T& out) {
  // A missing key or an explicit JSON null keeps the current value. A value of the wrong type
  // throws json::exception from get, which applyFile rewraps with the file path.
  if (j.contains(key) && !j[key].is_null()) out = j[key].get<T>();
}

// Applies only the keys present in the file, on top of what c already holds. Every nlohmann type
// error inside the second try is reported with the file path. Errors from parseListen and
// parseRate are std::runtime_error rather than json::exception, so they propagate with their own
// messages.
void applyFile(Config& c, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read config file " + path);
  json j;
  try {
    j = json::parse(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("config file " + path + " is not valid JSON: " + e.what());
  }
  try {
    if (j.contains("listen")) parseListen(c, j["listen"].get<std::string>());
    take(j, "db", c.dbPath);
    take(j, "webRoot", c.webRoot);
    // File origins are appended to the built-in list, not substituted for it.
    if (j.contains("origins")) for (auto& o : j["origins"]) c.origins.push_back(o.get<std::string>());
    take(j, "publicBase", c.publicBase);
    if (j.contains("smtp")) {
      auto& s = j["smtp"];
      take(s, "url", c.smtpUrl);
      take(s, "user", c.smtpUser);
      take(s, "password", c.smtpPassword);
      take(s, "from", c.smtpFrom);
      take(s, "capture", c.smtpCapture);
    }
    if (j.contains("google")) {
      take(j["google"], "clientId", c.googleClientId);
      take(j["google"], "jwks", c.googleJwks);
    }
    if (j.contains("apple")) {
      take(j["apple"], "clientId", c.appleClientId);
      take(j["apple"], "jwks", c.appleJwks);
    }
    take(j, "releases", c.releasesDir);
    take(j, "trustProxy", c.trustProxy);
    take(j, "accessLog", c.accessLog);
    take(j, "threads", c.threads);
    take(j, "workers", c.workers);
    take(j, "hashThreads", c.hashThreads);
    take(j, "hashQueue", c.hashQueue);
    take(j, "wsIdleSec", c.wsIdleSec);
    take(j, "pairCodeSec", c.pairCodeSec);
    take(j, "handoffCodeSec", c.handoffCodeSec);
    if (j.contains("rateLimits")) {
      auto& r = j["rateLimits"];
      if (r.contains("signIn")) c.signInRate = parseRate(r["signIn"].get<std::string>());
      if (r.contains("claim")) c.claimRate = parseRate(r["claim"].get<std::string>());
      if (r.contains("otp")) c.otpRate = parseRate(r["otp"].get<std::string>());
      if (r.contains("report")) c.reportRate = parseRate(r["report"].get<std::string>());
      if (r.contains("feedback")) c.feedbackRate = parseRate(r["feedback"].get<std::string>());
    }
  } catch (const json::exception& e) {
    throw std::runtime_error("config file " + path + ": " + e.what());
  }
}

// Only called after env(name) has been checked non-null by loadConfig. Any parse failure or
// out-of-range value, for example NORVELA_HASH_THREADS=0 with range 1 to 64, gives the same "must
// be a number from lo to hi" error.
int envInt(const char* name, int lo, int hi) {
  const char* v = env(name);
  try {
    int n = std::stoi(v);
    if (n < lo || n > hi) throw std::out_of_range("range");
    return n;
  } catch (...) {
    throw std::runtime_error(std::string(name) + " must be a number from " + std::to_string(lo) + " to " +
                             std::to_string(hi));
  }
}

}  // namespace

// Exact string match against each configured origin, with no case folding or trailing-slash
// handling. The slash trimming done by splitList applies only to origins taken from the
// environment.
bool Config::originAllowed(const std::string& origin) const {
  for (auto& o : origins)
    if (o == origin) return true;
  return false;
}

// Order matters: the file is applied before the environment, so each NORVELA_* variable overrides
// the same setting from the file.
Config loadConfig() {
  Config c;
  // The desktop page and the development server.
  c.origins = {"http://norvela.localhost", "http://127.0.0.1:5173", "http://localhost:5173"};
  if (auto p = env("NORVELA_CONFIG")) applyFile(c, p);
  if (auto v = env("NORVELA_LISTEN")) parseListen(c, v);
  if (auto v = env("NORVELA_DB")) c.dbPath = v;
  if (auto v = env("NORVELA_WEB_ROOT")) c.webRoot = v;
  if (auto v = env("NORVELA_ORIGINS"))
    for (auto& o : splitList(v)) c.origins.push_back(o);
  if (auto v = env("NORVELA_PUBLIC_BASE")) c.publicBase = v;
  if (auto v = env("NORVELA_SMTP_URL")) c.smtpUrl = v;
  if (auto v = env("NORVELA_SMTP_USER")) c.smtpUser = v;
  if (auto v = env("NORVELA_SMTP_PASSWORD")) c.smtpPassword = v;
  if (auto v = env("NORVELA_SMTP_FROM")) c.smtpFrom = v;
  if (auto v = env("NORVELA_SMTP_CAPTURE")) c.smtpCapture = v;
  if (auto v = env("NORVELA_GOOGLE_CLIENT_ID")) c.googleClientId = v;
  if (auto v = env("NORVELA_GOOGLE_JWKS")) c.googleJwks = v;
  if (auto v = env("NORVELA_APPLE_CLIENT_ID")) c.appleClientId = v;
  if (auto v = env("NORVELA_APPLE_JWKS")) c.appleJwks = v;
  if (auto v = env("NORVELA_RELEASES")) c.releasesDir = v;
  // Only the exact strings "1" and "true" turn proxy trust on, and any other value turns it off.
  if (auto v = env("NORVELA_TRUST_PROXY")) c.trustProxy = std::string(v) == "1" || std::string(v) == "true";
  // Access logging is the reverse of trustProxy: only "0" and "false" turn it off, and any other
  // value keeps it on.
  if (auto v = env("NORVELA_ACCESS_LOG")) c.accessLog = std::string(v) != "0" && std::string(v) != "false";
  if (env("NORVELA_THREADS")) c.threads = envInt("NORVELA_THREADS", 1, 256);
  if (env("NORVELA_WORKERS")) c.workers = envInt("NORVELA_WORKERS", 1, 256);
  if (env("NORVELA_HASH_THREADS")) c.hashThreads = envInt("NORVELA_HASH_THREADS", 1, 64);
  if (env("NORVELA_HASH_QUEUE")) c.hashQueue = envInt("NORVELA_HASH_QUEUE", 0, 100000);
  if (env("NORVELA_WS_IDLE_SEC")) c.wsIdleSec = envInt("NORVELA_WS_IDLE_SEC", 2, 86400);
  // The upper bound 1 << 30 still fits in int, which is why envInt can check it before the cast to
  // size_t.
  if (env("NORVELA_WS_QUEUE_BYTES")) c.wsQueueBytes = static_cast<size_t>(envInt("NORVELA_WS_QUEUE_BYTES", 1024, 1 << 30));
  if (env("NORVELA_PAIR_CODE_SEC")) c.pairCodeSec = envInt("NORVELA_PAIR_CODE_SEC", 1, 86400);
  if (env("NORVELA_HANDOFF_CODE_SEC")) c.handoffCodeSec = envInt("NORVELA_HANDOFF_CODE_SEC", 1, 86400);
  if (auto v = env("NORVELA_RATE_SIGNIN")) c.signInRate = parseRate(v);
  if (auto v = env("NORVELA_RATE_CLAIM")) c.claimRate = parseRate(v);
  if (auto v = env("NORVELA_RATE_OTP")) c.otpRate = parseRate(v);
  if (auto v = env("NORVELA_RATE_REPORT")) c.reportRate = parseRate(v);
  if (auto v = env("NORVELA_RATE_FEEDBACK")) c.feedbackRate = parseRate(v);
  while (!c.publicBase.empty() && c.publicBase.back() == '/') c.publicBase.pop_back();
  // The file path has no range checks, so negative values from JSON are clamped here. threads
  // becomes 0 (hardware concurrency), hashThreads at least 1 and hashQueue at least 0.
  if (c.threads <= 0) c.threads = 0;
  if (c.hashThreads < 1) c.hashThreads = 1;
  if (c.hashQueue < 0) c.hashQueue = 0;
  return c;
}

}  // namespace norvela
