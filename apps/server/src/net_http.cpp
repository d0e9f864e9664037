/*
 * Serves HTTP/1.1 over Boost.Beast: the acceptor gives each socket to an HttpSession, which reads
 * the header, sets a body limit for the path, reads the body and posts the parsed Request to a
 * worker pool, so App::handle never runs on the io_context threads. The answer is posted back to
 * the session's strand and written there, after which the session reads the next request or
 * closes. Requests that hash passwords use a separate bounded lane; WebSocket upgrades on
 * /api/link are authenticated on the request pool and then handed to startRelaySession.
 * Server::Impl owns the io_context, acceptor, pools and signal handling.
 */
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "app.hpp"
#include "net.hpp"
#include "net_internal.hpp"
#include "static_files.hpp"

namespace norvela {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Armed when a header read starts, so header and body together must arrive within it, and armed
// again before each response write.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Accept errors are logged at most once per this interval, with the count of failures since the
// last log line.
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);

// Every connection is a descriptor: take all the process may have.
void raiseFileLimit() {
  // Raises only the soft limit, up to the hard one; if getrlimit fails or the soft limit is
  // already there nothing changes, and a failed setrlimit is only reported.
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &l) != 0) std::cerr << "could not raise the open-file limit" << std::endl;
}

// Splits the target at the first '?' into path and query. Each '&'-separated pair is URL-decoded
// and kept only when both parts decode and the key is non-empty. Example: "/a?x=1&=2&y" gives path
// "/a" and query x="1", y="".
void parseTarget(std::string_view target, Request& r) {
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string k, v;
    if (urlDecode(std::string(pair.substr(0, eq)), k, true) &&
        (eq == std::string_view::npos || urlDecode(std::string(pair.substr(eq + 1)), v, true)) && !k.empty())
      r.query.emplace(std::move(k), std::move(v));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

}  // namespace

// The thread pools that run requests off the network threads.
struct Pools {
  // A pool plus its own count of queued or running jobs; onRead checks pending against limit only
  // for the hashing lane.
  struct Lane {
    asio::thread_pool pool;
    int limit;  // waiting or running jobs allowed; 0: no bound
    std::atomic<int> pending{0};
    Lane(int threads, int limit) : pool(static_cast<size_t>(threads)), limit(limit) {}
  };
  Lane requests, hashing;
  // The requests lane is unbounded; the hashing lane admits hashThreads running plus hashQueue
  // waiting, so 2 threads and a queue of 8 allow 10 at once.
  explicit Pools(const Config& c) : requests(c.workers, 0), hashing(c.hashThreads, c.hashThreads + c.hashQueue) {}
  // stop lets queued jobs be abandoned, and join waits for the lane's threads to finish.
  void stop() {
    for (Lane* l : {&requests, &hashing}) {
      l->pool.stop();
      l->pool.join();
    }
  }
};

namespace {

// One connection. Its handlers all run on the socket's strand, which accept gives each socket, and
// every async callback holds a shared_ptr, so the session lives while any operation is pending. It
// cycles readHeader, onHeader, onRead, write, send and back to readHeader while keep-alive holds.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& s, App& app, Pools& pools)
      : stream_(std::move(s)), app_(app), pools_(pools), pool_(pools.requests.pool) {}

  void run() {
    // Dispatches onto the socket's strand so the first read starts there; shared_from_this needs
    // the session to be owned by a shared_ptr already, as accept makes it.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void readHeader() {
    // A fresh parser for each request, since a Beast parser handles one message.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The path's own limit is only known once the header is in, so nothing smaller may refuse a
    // declared length here; onHeader checks and sets the real one before any of the body is read.
    parser_->body_limit(app_.largestBodyLimit());
    stream_.expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    std::string_view target = parser_->get().target();
    std::string path(target.substr(0, target.find('?')));
    const size_t limit = app_.bodyLimit(path);
    // A declared Content-Length over the path's limit is refused before any body byte is read; a
    // body without a declared length is held to the same limit by body_limit, which fail turns
    // into 413.
    if (auto len = parser_->content_length(); len && *len > limit) return sendError(413, "That request is too large.");
    parser_->body_limit(limit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void fail(beast::error_code ec) {
    // Timeouts, resets and clean ends close quietly without an answer.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      close();
      return;
    }
    if (ec == http::error::body_limit) return sendError(413, "That request is too large.");
    if (ec == http::error::header_limit) return sendError(431, "The request headers are too large.");
    // Anything else is a malformed request: say so once, then drop the connection.
    sendError(400, "That request could not be read.");
  }

  // Every error answer ends the connection: keep-alive is off, and lingering makes close drain
  // what the client still sends. Method and path are logged as "-" because the request may never
  // have been parsed.
  void sendError(int status, const std::string& message) {
    Response r = Response::error(status, message);
    keepAlive_ = false;
    lingering_ = true;
    write(std::move(r), "-", "-", std::chrono::steady_clock::now());
  }

  void onRead(beast::error_code ec) {
    if (ec) return fail(ec);
    auto req = parser_->release();
    Request r;
    r.method = std::string(req.method_string());
    parseTarget(req.target(), r);
    r.body = std::move(req.body());
    r.authorization = std::string(req[http::field::authorization]);
    r.origin = std::string(req[http::field::origin]);
    beast::error_code ignore;
    auto ep = stream_.socket().remote_endpoint(ignore);
    // remote_endpoint can fail once the peer is gone; the address then reads "unknown".
    r.remote = ignore ? "unknown" : ep.address().to_string();
    if (app_.config().trustProxy) {
      // The trusted proxy appends the address it saw; everything before that the client wrote.
      std::string_view last;
      for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) last = it->value();
      std::string fwd(last.substr(last.rfind(',') == std::string_view::npos ? 0 : last.rfind(',') + 1));
      while (!fwd.empty() && fwd.back() == ' ') fwd.pop_back();
      while (!fwd.empty() && fwd.front() == ' ') fwd.erase(0, 1);
      if (!fwd.empty()) r.remote = fwd;
    }
    keepAlive_ = req.keep_alive();
    const auto started = std::chrono::steady_clock::now();
    // No timeout while the App works on the request; send arms a new one for the write.
    stream_.expires_never();

    if (beast::websocket::is_upgrade(req)) {
      // An upgrade to any path but /api/link gets a 404 and the connection closes.
      if (r.path != "/api/link") {
        keepAlive_ = false;
        Response res = Response::error(404, "Not found.");
        return write(std::move(res), r.method, r.path, started);
      }
      // The token is checked against the database off the network threads.
      asio::post(pool_, [self = shared_from_this(), r = std::move(r), req = std::move(req), started]() mutable {
        auto token = r.query.find("token");
        auto device = r.query.find("device");
        std::optional<AuthContext> ctx;
        if (token != r.query.end()) ctx = self->app_.authenticate(token->second);
        std::string deviceId = device == r.query.end() ? "" : device->second;
        asio::post(self->stream_.get_executor(), [self, r = std::move(r), req = std::move(req), ctx = std::move(ctx),
                                                  deviceId = std::move(deviceId), started]() mutable {
          // A missing or rejected token answers 401; otherwise a device id that is missing or
          // longer than 200 characters answers 400. Both close the connection.
          if (!ctx || deviceId.empty() || deviceId.size() > 200) {
            self->keepAlive_ = false;
            Response res = !ctx ? Response::error(401, "Your session has ended. Please sign in again.")
                                : Response::error(400, "\"device\" is missing or too long.");
            return self->write(std::move(res), r.method, r.path, started);
          }
          // The 101 is logged here because the WebSocket accept happens inside the relay session.
          // Once the stream is moved it belongs to that session, and this HttpSession ends when
          // the last handler holding it returns.
          self->log("GET", r.path, 101, started);
          startRelaySession(std::move(self->stream_), std::move(req), self->app_, std::move(*ctx), std::move(deviceId));
        });
      });
      return;
    }

    // Password hashing takes tens of milliseconds of a core each: it gets its own small pool, so a
    // burst of sign-ins never holds up the requests behind it, and beyond its queue is refused.
    Pools::Lane* lane = &pools_.requests;
    if (app_.hashesPassword(r)) {
      lane = &pools_.hashing;
      // fetch_add returns the count before this request, so with a limit of 10 the eleventh
      // concurrent one sees 10 and gets App::busy; the fetch_sub undoes its own add.
      if (lane->pending.fetch_add(1) >= lane->limit) {
        lane->pending.fetch_sub(1);
        Response res = app_.busy(r);
        return write(std::move(res), r.method, r.path, started);
      }
    }
    asio::post(lane->pool, [self = shared_from_this(), lane, r = std::move(r), started]() mutable {
      Response res = self->app_.handle(r);
      // Only the bounded lane counts; the requests lane has limit 0 and never increments pending.
      // The slot is freed once handle returns, before the write.
      if (lane->limit) lane->pending.fetch_sub(1);
      // The write goes back to the strand, since only strand code touches the stream and
      // keepAlive_.
      asio::post(self->stream_.get_executor(), [self, res = std::move(res), path = std::move(r.path),
                                                method = std::move(r.method), started]() mutable {
        self->write(std::move(res), method, path, started);
      });
    });
  }

  // Writes method, path, status and elapsed milliseconds to stderr when accessLog is on; control
  // characters become '?' and the path is cut at 200 bytes.
  void log(const std::string& method, const std::string& path, int status, std::chrono::steady_clock::time_point t0) {
    if (!app_.config().accessLog) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The path only: query strings can carry tokens.
    std::string safe;
    for (char c : path.substr(0, 200)) safe.push_back(static_cast<unsigned char>(c) < 32 ? '?' : c);
    std::cerr << method << " " << safe << " " << status << " " << ms << "ms\n";
  }

  template <class Body>
  void fillHeaders(http::response<Body>& res, const Response& r) {
    res.set(http::field::server, "norvela-server");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    if (r.noStore) res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    for (auto& [k, v] : r.headers) res.insert(k, v);
    // Sets the Connection header to match keepAlive_, so the client learns when the server will
    // close.
    res.keep_alive(keepAlive_);
  }

  void write(Response r, const std::string& method, const std::string& path,
             std::chrono::steady_clock::time_point started) {
    log(method, path, r.status, started);
    const bool head = method == "HEAD";
    // A file response is opened here; if the file cannot be opened, the answer becomes a 404
    // instead.
    std::optional<http::file_body::value_type> file;
    if (!r.filePath.empty()) {
      file.emplace();
      beast::error_code ec;
      file->open(r.filePath.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        file.reset();
        r = Response::error(404, "Not found.");
      }
    }
    // HEAD, 204 and 304 get an empty body. HEAD still reports the length the full answer would
    // have, from the file or the string, while 204 and 304 report none.
    const bool noBody = r.status == 204 || r.status == 304;
    if (head || noBody) {
      auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(r.status), 11);
      fillHeaders(*res, r);
      if (!noBody) res->content_length(file ? file->size() : r.body.size());
      return send(res);
    }
    if (file) {
      // File bodies go out with status 200 whatever r.status holds.
      auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
      fillHeaders(*res, r);
      res->body() = std::move(*file);
      res->prepare_payload();
      return send(res);
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    fillHeaders(*res, r);
    res->body() = std::move(r.body);
    res->prepare_payload();
    send(res);
  }

  template <class Msg>
  void send(std::shared_ptr<Msg> msg) {
    // The write gets its own timeout. Afterwards, an error or an answer without keep-alive closes;
    // otherwise the next request is read. msg is captured so the response outlives the write.
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->readHeader();
    });
  }

  void close() {
    beast::error_code ec;
    // Half-closes the sending side first, so the client sees the end of the answer.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!lingering_) return stream_.close();
    // After refusing a request mid-body, read what the client still sends for a moment, so
    // closing does not reset the connection before it has read the answer.
    stream_.expires_after(std::chrono::seconds(2));
    // drain reads and discards in 64 KiB chunks until an error, the 2-second expiry or more than
    // 64 MiB in total, then closes.
    drain();
  }

  void drain() {
    scratch_.resize(64 * 1024);
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (64u << 20)) return self->stream_.close();
      self->drain();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  App& app_;
  Pools& pools_;
  asio::thread_pool& pool_;
  bool keepAlive_ = true;
  bool lingering_ = false;
  size_t drained_ = 0;
  std::string scratch_;
};

}  // namespace

// Member order matters: ioc is declared before the acceptor, signals and backoff, which take its
// executor when built. pools is built from the App's config in the constructor.
struct Server::Impl {
  App& app;
  asio::io_context ioc;
  tcp::acceptor acceptor{asio::make_strand(ioc)};  // its strand also runs the back-off and the stop
  Pools pools;
  asio::signal_set signals{ioc, SIGINT, SIGTERM};

  Impl(App& a) : app(a), pools(a.config()) {}

  asio::steady_timer backoff{acceptor.get_executor()};
  std::chrono::steady_clock::time_point lastAcceptLog{};
  size_t acceptFailures = 0;

  void accept() {
    // Each accepted socket gets its own strand, which becomes its HttpSession's executor. After a
    // success, an aborted connection or a reset, the next accept starts at once. operation_aborted
    // means stop closed the acceptor, so accepting ends.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<HttpSession>(std::move(s), app, pools)->run();
        return accept();
      }
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return accept();
      // Out of descriptors or memory: trying again at once would only spin. The waiting
      // connections stay in the kernel's backlog until some close; the open ones keep being served.
      ++acceptFailures;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastAcceptLog >= kAcceptLogEvery) {
        std::cerr << "accept: " << ec.message() << " (" << acceptFailures << " times; pausing new connections)"
                  << std::endl;
        lastAcceptLog = now;
        acceptFailures = 0;
      }
      // The timer runs on the acceptor's strand; a cancel from stop hands the wait an error, so no
      // new accept starts.
      backoff.expires_after(kAcceptBackoff);
      backoff.async_wait([this](beast::error_code ec) {
        if (!ec) accept();
      });
    });
  }
};

// The file limit is raised when the server is built, before any socket is accepted.
Server::Server(App& app) : impl_(std::make_unique<Impl>(app)) { raiseFileLimit(); }
// Stops and joins both worker pools before the rest of Impl is destroyed.
Server::~Server() { impl_->pools.stop(); }

// Binds with SO_REUSEADDR and the largest backlog. A configured port of 0 lets the system choose,
// which is why the bound port is returned.
uint16_t Server::listen() {
  auto& c = impl_->app.config();
  auto addr = asio::ip::make_address(c.listenHost);
  tcp::endpoint ep(addr, c.listenPort);
  auto& a = impl_->acceptor;
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  return a.local_endpoint().port();
}

// Arms the signal wait and the first accept before the threads start. The calling thread is one of
// the n io_context threads, so n-1 more are created. A threads setting of 0 or less means the
// hardware thread count, and at least 2.
void Server::run() {
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  impl_->accept();
  int n = impl_->app.config().threads;
  if (n <= 0) n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

// Posted to the acceptor's strand, so closing the acceptor and cancelling the timer do not race
// the accept handlers. ioc.stop makes every run return, so run() ends once its threads join.
void Server::stop() {
  asio::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->backoff.cancel();
    impl_->signals.cancel(ec);
    impl_->ioc.stop();
  });
}

}  // namespace norvela
