/*
 * Receives each request and turns it into a response: handle() answers CORS preflights itself and
 * otherwise sends the request through route(), which dispatches through a static table to endpoint
 * members, to the update lookup, to release files or to static web files. HttpError becomes a JSON
 * error with its status, and any other exception is logged and answered with a generic 500; CORS
 * headers are added to every answer. Sessions are bearer tokens of which only a hash is stored.
 * createSession issues them, authenticate finds them by hash and extends their life at most once a
 * day, and requireAuth or optionalAuth give endpoints the caller.
 */
#include "app.hpp"

#include <iostream>

#include "crypto.hpp"
#include "releases.hpp"
#include "static_files.hpp"

namespace norvela {

namespace {
// 180 days in milliseconds.
constexpr int64_t kSessionLifeMs = 180LL * 24 * 3600 * 1000;
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Accepts 1 to 64 letters, digits, '_', '-' or '.', but not "." or "..", so each update path part
// names a single plain entry.
bool safeName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return s != "." && s != "..";
}
}  // namespace

Response Response::json(int status, const nlohmann::json& j) {
  Response r;
  r.status = status;
  // Invalid UTF-8 is replaced instead of making dump throw.
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::error(int status, const std::string& message) {
  // "message" for the account calls, "error" for the feedback form.
  return json(status, {{"message", message}, {"error", message}});
}

// otpAddrLimit_ allows four times otpRate.count in the same window, so a count of 5 becomes 20.
App::App(Config config)
    : config_(std::move(config)),
      db_(config_.dbPath),
      mailer_(config_),
      google_(config_.googleClientId, config_.googleJwks, {"https://accounts.google.com", "accounts.google.com"}),
      apple_(config_.appleClientId, config_.appleJwks, {"https://appleid.apple.com"}),
      signInLimit_(config_.signInRate),
      claimLimit_(config_.claimRate),
      otpLimit_(config_.otpRate),
      otpAddrLimit_(RateRule{config_.otpRate.count * 4, config_.otpRate.windowSec}),
      reportLimit_(config_.reportRate),
      feedbackLimit_(config_.feedbackRate) {}

// Push 16 MiB, report 16 KiB, feedback 32 KiB, and every other path 64 KiB.
size_t App::bodyLimit(const std::string& path) const {
  if (path == "/api/sync/push") return kLargestBody;
  if (path == "/api/report") return 16u << 10;
  if (path == "/api/feedback") return 32u << 10;
  return 64u << 10;
}

bool App::hashesPassword(const Request& req) const {
  return req.method == "POST" && (req.path == "/api/auth/sign-in/email" || req.path == "/api/auth/sign-up/email" ||
                                  req.path == "/api/auth/email-otp/reset-password");
}

// Carries CORS headers so the page can read the 503 and its Retry-After of two seconds.
Response App::busy(const Request& req) const {
  Response r = Response::error(503, "Too many people are signing in right now. Please try again in a few seconds.");
  r.headers.emplace_back("Retry-After", "2");
  addCors(req.origin, r);
  return r;
}

bool App::isPreflight(const Request& req) const { return req.method == "OPTIONS"; }

// Echoes the origin only when it is allowed. Vary: Origin is sent because the answer differs per
// origin, and set-auth-token is exposed so that page script can read the token header.
void App::addCors(const std::string& origin, Response& res) const {
  if (origin.empty() || !config_.originAllowed(origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", origin);
  res.headers.emplace_back("Vary", "Origin");
  res.headers.emplace_back("Access-Control-Expose-Headers", "set-auth-token");
}

// Accepts a "Bearer " or "bearer " prefix followed by at least one character, and strips trailing
// spaces: "Bearer abc  " gives "abc". Anything else gives an empty text, which authenticate
// refuses.
std::string App::bearer(const std::string& authorization) {
  if (authorization.size() > 7 && (authorization.rfind("Bearer ", 0) == 0 || authorization.rfind("bearer ", 0) == 0)) {
    std::string t = authorization.substr(7);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  return {};
}

std::optional<AuthContext> App::authenticate(const std::string& token) {
  // Tokens that are empty or longer than 256 characters are refused before hashing.
  if (token.empty() || token.size() > 256) return std::nullopt;
  const std::string hash = tokenHash(token);
  const int64_t now = nowMs();
  auto lock = db_.lock();
  auto s = db_.prepare(
      "SELECT u.id, u.email, u.name, s.last_used_at FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.token_hash = ? AND s.expires_at > ?");
  s.with(hash, now);
  if (!s.step()) return std::nullopt;
  AuthContext ctx{User{s.text(0), s.text(1), s.text(2)}, hash};
  const int64_t lastUsed = s.i64(3);
  // For example, a session last used 25 hours ago gets last_used_at = now and a new expiry 180
  // days from now.
  if (now - lastUsed > kDayMs) {
    // A session in use keeps living; touched at most once a day.
    auto u = db_.prepare("UPDATE sessions SET last_used_at = ?, expires_at = ? WHERE token_hash = ?");
    u.with(now, now + kSessionLifeMs, hash).run();
  }
  return ctx;
}

AuthContext App::requireAuth(const Request& req) {
  auto ctx = authenticate(bearer(req.authorization));
  if (!ctx) throw HttpError(401, "Your session has ended. Please sign in again.");
  return *ctx;
}

std::optional<AuthContext> App::optionalAuth(const Request& req) { return authenticate(bearer(req.authorization)); }

// Returns the raw 32-character token once and stores only its hash. Expired sessions are purged on
// each call.
std::string App::createSession(const std::string& userId, const std::optional<std::string>& deskId) {
  const std::string token = randomToken(32);
  const int64_t now = nowMs();
  auto lock = db_.lock();
  db_.prepare("DELETE FROM sessions WHERE expires_at <= ?").with(now).run();
  auto s = db_.prepare(
      "INSERT INTO sessions(token_hash, user_id, created_at, last_used_at, expires_at, desk_id) VALUES(?,?,?,?,?,?)");
  s.with(tokenHash(token), userId, now, now, now + kSessionLifeMs, deskId).run();
  return token;
}

// The token goes both in the body and in a set-auth-token header. The user and token keys
// overwrite any same-named keys in extra.
Response App::signInAnswer(const User& u, std::optional<std::string> deskId, nlohmann::json extra) {
  const std::string token = createSession(u.id, deskId);
  nlohmann::json body = extra;
  body["user"] = u.toJson();
  body["token"] = token;
  Response r = Response::json(200, body);
  r.headers.emplace_back("set-auth-token", token);
  return r;
}

// Throws 429 when the limiter refuses the key.
void App::limit(RateLimiter& l, const std::string& key) {
  if (!l.allow(key)) throw HttpError(429, "Too many requests. Please wait a minute and try again.");
}

// A preflight from an origin that is not allowed gets 403. An allowed one gets 204 with no content
// type and the permitted methods and headers, cached for 600 seconds.
Response App::handle(const Request& req) {
  Response res;
  try {
    if (isPreflight(req)) {
      if (!config_.originAllowed(req.origin)) {
        res = Response::error(403, "This page is not allowed to call the Norvela API.");
      } else {
        res.status = 204;
        res.contentType.clear();
        res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.headers.emplace_back("Access-Control-Max-Age", "600");
      }
    } else {
      res = route(req);
    }
  } catch (const HttpError& e) {
    res = Response::error(e.status, e.what());
  } catch (const std::exception& e) {
    // The method, path and cause are logged, while the client sees only a generic text.
    std::cerr << "error: " << req.method << " " << req.path << ": " << e.what() << std::endl;
    res = Response::error(500, "Something went wrong on our side. Please try again.");
  }
  addCors(req.origin, res);
  return res;
}

// Scans the table for the path. HEAD is served by the GET handler, and a known path with another
// method gives 405. Paths under /api/updates/ go to updates(), any other /api path gives 404, and
// non-API paths accept only GET or HEAD and are served from releases or from the web root.
Response App::route(const Request& req) {
  using Handler = Response (App::*)(const Request&);
  struct R {
    const char* method;
    const char* path;
    Handler h;
  };
  static const R routes[] = {
      {"GET", "/api/config", &App::config},
      {"GET", "/api/health", &App::health},
      {"POST", "/api/auth/sign-up/email", &App::signUp},
      {"POST", "/api/auth/sign-in/email", &App::signIn},
      {"POST", "/api/auth/email-otp/send-verification-otp", &App::sendOtp},
      {"POST", "/api/auth/sign-in/email-otp", &App::signInOtp},
      {"POST", "/api/auth/email-otp/reset-password", &App::resetPassword},
      {"POST", "/api/auth/sign-in/social", &App::signInSocial},
      {"POST", "/api/auth/sign-out", &App::signOut},
      {"GET", "/api/auth/session", &App::session},
      {"POST", "/api/handoff/code", &App::handoffCode},
      {"POST", "/api/handoff/claim", &App::handoffClaim},
      {"POST", "/api/sync/push", &App::syncPush},
      {"GET", "/api/sync/pull", &App::syncPull},
      {"POST", "/api/usage/take", &App::usageTake},
      {"POST", "/api/pair/code", &App::pairCode},
      {"POST", "/api/pair/claim", &App::pairClaim},
      {"POST", "/api/feedback", &App::feedback},
      {"POST", "/api/report", &App::report},
  };
  bool pathKnown = false;
  for (auto& r : routes) {
    if (req.path != r.path) continue;
    pathKnown = true;
    if (req.method == r.method || (req.method == "HEAD" && std::string(r.method) == "GET")) return (this->*r.h)(req);
  }
  if (pathKnown) throw HttpError(405, "That method is not allowed here.");
  if (req.path.rfind("/api/updates/", 0) == 0) {
    if (req.method != "GET" && req.method != "HEAD") throw HttpError(405, "That method is not allowed here.");
    return updates(req);
  }
  if (req.path == "/api" || req.path.rfind("/api/", 0) == 0) throw HttpError(404, "Not found.");
  if (req.method != "GET" && req.method != "HEAD") throw HttpError(405, "That method is not allowed here.");
  if (req.path.rfind("/releases/", 0) == 0) return releaseFile(req);
  return staticFile(req);
}

Response App::config(const Request&) {
  // A provider's client id is sent when its verifier is enabled, and null otherwise.
  auto idOrNull = [](const IdTokenVerifier& v) -> nlohmann::json {
    return v.enabled() ? nlohmann::json(v.clientId()) : nlohmann::json(nullptr);
  };
  return Response::json(200, {{"emailCodes", mailer_.enabled()}, {"google", idOrNull(google_)}, {"apple", idOrNull(apple_)}});
}

Response App::health(const Request&) { return Response::json(200, {{"ok", true}}); }

Response App::staticFile(const Request& req) {
  auto file = resolveWebFile(config_.webRoot, req.path, true);
  if (!file) throw HttpError(404, "Not found.");
  Response r;
  r.filePath = *file;
  r.contentType = contentTypeFor(*file);
  // Built assets carry a content hash in their names; everything else is looked at each time.
  r.noStore = req.path.rfind("/assets/", 0) != 0;
  // Assets are cached for a year, while every other file is marked no-store.
  if (!r.noStore) r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  return r;
}

Response App::releaseFile(const Request& req) {
  // Strips "/releases" but keeps the slash, so "/releases/a.zip" looks up "/a.zip".
  auto file = resolveWebFile(config_.releasesDir, req.path.substr(std::string("/releases").size()), false);
  if (!file) throw HttpError(404, "Not found.");
  Response r;
  r.filePath = *file;
  r.contentType = "application/octet-stream";
  return r;
}

Response App::updates(const Request& req) {
  // /api/updates/{target}/{arch}/{current_version}
  std::string rest = req.path.substr(std::string("/api/updates/").size());
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    // "mac/arm64/1.2.0" splits into three parts. A trailing slash adds an empty part, which
    // safeName refuses.
    parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || !safeName(parts[0]) || !safeName(parts[1]) || !safeName(parts[2]))
    throw HttpError(404, "Not found.");
  if (!compareVersions(parts[2], parts[2])) throw HttpError(400, "That is not a version number.");
  std::string base = config_.publicBase;
  // With no public base configured, links are built from the listen host and port.
  if (base.empty()) base = "http://" + config_.listenHost + ":" + std::to_string(config_.listenPort);
  auto release = findUpdate(config_.releasesDir, parts[0], parts[1], parts[2], base);
  // No newer release answers 204 with no body.
  if (!release) {
    Response r;
    r.status = 204;
    r.contentType.clear();
    return r;
  }
  return Response::json(200, *release);
}

}  // namespace norvela
