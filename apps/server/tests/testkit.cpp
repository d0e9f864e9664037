/*
 * Runs the server binary as a child process in its own temporary directory and database, learns
 * its port from the first line it prints, and drives it over loopback. HTTP calls open a fresh
 * Beast connection for each request, raw() writes bytes by hand, and WsClient keeps one WebSocket
 * whose reads run on a background thread and land in a shared inbox. signUp makes a new account
 * with a distinct email, and TestIssuer holds an RSA key it publishes as a JWKS and uses to sign
 * JWTs. A ServerProcess starts in its constructor; restart is stop then start on the same
 * directory; the destructor stops it and deletes that directory.
 */
#include "testkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

// The test process's own environment, copied into the child's in start().
extern char** environ;

namespace nt {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

json HttpResult::j() const {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  auto j = json::parse(body, nullptr, false);
  return j;
}
std::string HttpResult::header(const std::string& n) const {
  auto it = headers.find(n);
  // Names are stored lowercased by request(), so lookups must use lowercase names such as
  // "set-auth-token".
  return it == headers.end() ? "" : it->second;
}

std::string uniqueEmail() {
  static std::atomic<int> n{0};
  // Process id plus a counter that rises on each call keeps addresses distinct across calls and
  // across test processes sharing a machine.
  return "user" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@example.com";
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/norvela-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Each instance gets its own directory, which holds the database and the server log.
ServerProcess::ServerProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {
  char tmpl[] = "/tmp/norvela-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  start();
}

// Same as above, but start() also applies fileLimit as the child's soft and hard open-file limits.
ServerProcess::ServerProcess(std::map<std::string, std::string> env, std::pair<long, long> fileLimit)
    : env_(std::move(env)), fileLimit_(fileLimit) {
  char tmpl[] = "/tmp/norvela-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  start();
}

ServerProcess::~ServerProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ServerProcess::start() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> env;
  // Inherited NORVELA_ settings are dropped so the outer environment cannot change the server
  // under test.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && kv.rfind("NORVELA_", 0) != 0) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // port_ is rewritten from the listening line at the end of each start, so a restart asks for the
  // port used before.
  env["NORVELA_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
  env["NORVELA_DB"] = dir_ + "/norvela.db";
  env["NORVELA_WORKERS"] = "4";
  // Test overrides go on last and can replace any default above, including the listen address or
  // database path.
  for (auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> kvs;
  for (auto& [k, v] : env) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string logPath = dir_ + "/server.log";

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  // In the child: stdout goes to the pipe the parent reads, stderr is appended to server.log, and
  // exit codes 126 and 127 mark a failed file limit and a failed exec.
  if (pid == 0) {
    dup2(out[1], 1);
    int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) dup2(err, 2);
    close(out[0]);
    if (fileLimit_.first >= 0) {
      rlimit l{static_cast<rlim_t>(fileLimit_.first), static_cast<rlim_t>(fileLimit_.second)};
      if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
    }
    char* argv[] = {const_cast<char*>(NORVELA_SERVER_BIN), nullptr};
    execve(NORVELA_SERVER_BIN, argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until the first full line arrives, the child closes its end, or 20 seconds pass in total
  // across polls.
  while (line.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(out[0]);
  auto at = line.find("listening on http://127.0.0.1:");
  if (at == std::string::npos) {
    stop();
    throw std::runtime_error("server did not start: " + line + "\n" + log());
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 30)));
}

void ServerProcess::stop() {
  // Already stopped or never started: nothing to do, so stop may run twice, as restart and the
  // destructor do.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM first, then up to 100 checks 50 ms apart (about 5 seconds) before forcing SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::restart() {
  stop();
  start();
}

std::string ServerProcess::log() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpResult ServerProcess::request(const std::string& method, const std::string& target, const std::string& body,
                                  const Headers& headers) const {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // Sets the method text as given, so methods Beast has no verb for are still sent.
  req.method_string(method);
  bool typed = false;
  for (auto& [k, v] : headers) {
    req.set(k, v);
    if (beast::iequals(k, "content-type")) typed = true;
  }
  // A non-empty body defaults to JSON unless the caller already set a content type.
  if (!body.empty() && !typed) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length (or chunking) except for a bodiless GET, which is sent without one.
  if (method != "GET" || !body.empty()) req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);  // a refused body may be cut short; the answer still counts
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Answers up to 64 MiB can be read, enough for pulls of a large library.
  parser.body_limit(64u << 20);
  // A HEAD answer carries no body, so the parser must not wait for one.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser);
  auto res = parser.release();
  HttpResult r;
  r.status = res.result_int();
  r.body = res.body();
  for (auto& f : res) {
    std::string name(f.name_string());
    // Header names are lowercased so header() matches regardless of the server's casing.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return r;
}

HttpResult ServerProcess::get(const std::string& target, const std::string& token) const {
  Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return request("GET", target, "", h);
}

HttpResult ServerProcess::post(const std::string& target, const json& body, const std::string& token) const {
  return postRaw(target, body.dump(), token);
}

HttpResult ServerProcess::postRaw(const std::string& target, const std::string& body, const std::string& token) const {
  Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  h.emplace_back("Content-Type", "application/json");
  return request("POST", target, body, h);
}

// Sends bytes as they are, then gathers whatever comes back for up to 3 seconds in 200 ms polls,
// ending early when the server closes.
std::string ServerProcess::raw(const std::string& bytes) const {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(bytes));
  std::string got;
  int fd = s.native_handle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

Account signUp(const ServerProcess& s, const std::string& name) {
  Account a;
  a.email = uniqueEmail();
  auto r = s.post("/api/auth/sign-up/email", {{"name", name}, {"email", a.email}, {"password", "correct horse"}});
  if (r.status != 200) throw std::runtime_error("sign-up failed: " + std::to_string(r.status) + " " + r.body);
  // The session token arrives in a response header, not in the JSON body.
  a.token = r.header("set-auth-token");
  a.id = r.j()["user"]["id"];
  return a;
}

// State shared between the caller's thread and the io thread: m guards inbox and closed, and cv
// wakes next() and closed() waiters.
struct WsClient::Impl {
  WsClient& owner;
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool closed = false;
  std::atomic<int> pings{0};

  explicit Impl(WsClient& o) : owner(o) {}

  // Each completion queues one message and starts the next read; any error marks the stream closed
  // and ends the chain, which lets ioc.run() return.
  void readLoop() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      std::lock_guard<std::mutex> g(m);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      cv.notify_all();
      readLoop();
    });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>(*this)) {}
WsClient::~WsClient() { close(); }

int WsClient::connect(uint16_t port, const std::string& target) {
  auto& I = *impl_;
  beast::get_lowest_layer(I.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  websocket::response_type res;
  beast::error_code ec;
  I.ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    // The failed handshake does not hand back the answer here: ask again by hand for its status.
    asio::io_context ioc;
    tcp::socket raw(ioc);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string up = "GET " + target +
                     " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(raw, asio::buffer(up));
    char line[64] = {};
    size_t n = raw.read_some(asio::buffer(line, sizeof line - 1), ec);
    std::string status(line, n);
    // In "HTTP/1.1 401 ..." the code sits at characters 9 to 11; fewer than 13 bytes read gives
    // -1.
    return status.size() > 12 ? std::stoi(status.substr(9, 3)) : -1;
  }
  I.ws.control_callback([this](websocket::frame_type kind, std::string_view) {
    if (kind == websocket::frame_type::ping) ++impl_->pings;
  });
  I.readLoop();
  // The io thread runs the read chain and every later write until the socket closes.
  I.thread = std::thread([this] { impl_->ioc.run(); });
  return 101;
}

bool WsClient::send(const std::string& text) {
  auto& I = *impl_;
  auto done = std::make_shared<std::promise<bool>>();
  auto data = std::make_shared<std::string>(text);
  auto fut = done->get_future();
  // The write is posted to the io thread so it never runs alongside a read on another thread; the
  // shared pointers keep the text and promise alive until it finishes.
  asio::post(I.ioc, [&I, done, data] {
    I.ws.text(true);
    I.ws.async_write(asio::buffer(*data), [done, data](beast::error_code ec, size_t) { done->set_value(!ec); });
  });
  // Gives up after 5 seconds and reports false.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return fut.get();
}

std::optional<std::string> WsClient::next(int ms) {
  auto& I = *impl_;
  std::unique_lock<std::mutex> g(I.m);
  I.cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !I.inbox.empty() || I.closed; });
  // Queued messages are still handed out after the stream closes; nullopt means the wait ran out
  // with nothing queued.
  if (I.inbox.empty()) return std::nullopt;
  std::string s = std::move(I.inbox.front());
  I.inbox.pop_front();
  return s;
}

bool WsClient::closed(int ms) {
  auto& I = *impl_;
  std::unique_lock<std::mutex> g(I.m);
  return I.cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return I.closed; });
}

void WsClient::close() {
  auto& I = *impl_;
  // After the first join the thread is no longer joinable, so later calls, such as the
  // destructor's, return at once.
  if (!I.thread.joinable()) return;
  // Closing the socket on the io thread fails the pending read, which ends the loop and lets the
  // join below finish.
  asio::post(I.ioc, [&] {
    beast::error_code ec;
    beast::get_lowest_layer(I.ws).socket().close(ec);
  });
  I.thread.join();
}

}  // namespace nt
namespace nt {
int WsClient::pingsSeen() const { return impl_->pings.load(); }
}  // namespace nt

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace nt {
namespace {
// Base64url without padding: each full 3 bytes give 4 characters, a trailing 1 byte gives 2 and a
// trailing 2 bytes give 3, so 5 bytes become 7 characters.
std::string b64url(const std::string& raw) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63]};
  } else if (i + 2 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
  }
  return out;
}
// The number as big-endian bytes with no leading zeros, the form JWKS expects for n and e.
std::string bnBytes(const BIGNUM* b) {
  std::string s(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}
}  // namespace

// A new 2048-bit RSA key for each issuer, freed in the destructor.
TestIssuer::TestIssuer(std::string kid) : key_(EVP_RSA_gen(2048)), kid_(std::move(kid)) {}
TestIssuer::~TestIssuer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestIssuer::jwks() const {
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_E, &e);
  // Publishes the public modulus and exponent under this issuer's kid as an RS256 signing key.
  json k = {{"kty", "RSA"}, {"kid", kid_}, {"alg", "RS256"}, {"use", "sig"}, {"n", b64url(bnBytes(n))}, {"e", b64url(bnBytes(e))}};
  BN_free(n);
  BN_free(e);
  return json{{"keys", json::array({k})}}.dump();
}

std::string TestIssuer::token(const json& payload, const std::string& kid) const {
  // A caller-given kid replaces the issuer's own in the header, leaving the key that signs
  // unchanged.
  json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid.empty() ? kid_ : kid}};
  std::string signing = b64url(header.dump()) + "." + b64url(payload.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  // The first call only reports the largest signature size; the second signs, and len then holds
  // the actual size kept by resize.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return signing + "." + b64url(sig);
}
}  // namespace nt
