// Load benchmark (not part of the test run): sync push rate; relay throughput and latency with
// 100 sockets in 50 accounts against a bare Beast echo server, in alternating rounds; and
// /api/health latency beside 200 idle relay sockets, with and without 20 sign-ins a second.
//   norvela-bench [seconds per figure, default 3] [rounds, default 5]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <cstring>
#include <deque>
#include <functional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;
using nt::json;

namespace {

// main sets this before each call to drive, and every Client's fill reads it on the io threads. It
// must therefore stay fixed while a drive is running.
int gWindow = 8;                    // frames in flight per sending socket
// fill pads each frame's JSON to this many bytes. A header that is already longer than 198 bytes
// gets no padding.
constexpr size_t kFrameBytes = 200; // about one link message

// ---- bare echo server, the baseline -------------------------------------------------------
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  // Sends every message back on the same socket, with the same text or binary flag it arrived
  // with. The shared_ptr captured in each handler keeps the session alive until a read or write
  // fails.
  explicit EchoSession(tcp::socket s) : ws_(std::move(s)) {}
  void start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buf_.data(), [self](beast::error_code ec, size_t) {
        if (ec) return;
        // The buffer is the source of the write, so it may be emptied only once the write has
        // completed.
        self->buf_.consume(self->buf_.size());
        self->read();
      });
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
};

// Listens on a free loopback port and prints it as the first line on stdout. main reads that line
// through a pipe and takes the digits after the last ':'. The accept loop re-arms itself, and the
// function runs until the process is killed.
int runEchoServer() {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "listening on http://127.0.0.1:" << acc.local_endpoint().port() << std::endl;
  // Held in a std::function so the lambda can call itself again from its completion handler.
  std::function<void()> accept = [&] {
    // Each accepted socket gets its own strand, so one session's handlers never run at the same
    // time on two of the threads.
    acc.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<EchoSession>(std::move(s))->start();
      }
      accept();
    });
  };
  accept();
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> ts;
  for (unsigned i = 1; i < n; ++i) ts.emplace_back([&] { ioc.run(); });
  ioc.run();
  return 0;
}

// ---- load clients ---------------------------------------------------------------------------
struct Run {
  std::atomic<bool> measuring{false}, stopping{false};
  std::atomic<uint64_t> delivered{0};
};

// One WebSocket connection that keeps up to gWindow timestamped frames unanswered. The count lives
// on the sender and is lowered when its peer reads one of those frames: the partner socket for the
// relay, itself for the echo.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& ioc, Run& run, int id) : ws_(asio::make_strand(ioc)), run_(run), id_(id) {}
  std::shared_ptr<Client> peer;  // whose frames this one receives (itself for the echo)
  // Atomic because landed is called from the peer's strand, while fill runs on this client's
  // strand.
  std::atomic<int> inFlight{0};
  // Filled only on this client's strand while the io threads run. drive reads it only after they
  // have been joined.
  std::vector<uint32_t> latencyUs;

  // Connects and handshakes synchronously on the calling thread, before any io thread is running.
  void connect(uint16_t port, const std::string& target) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", target);
    ws_.text(true);
  }
  // Posting puts the first read and fill on this stream's strand, where all later handlers run
  // too.
  void start() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->read();
      self->fill();
    });
  }
  // Called from any thread when one of our frames arrived somewhere.
  void landed() {
    inFlight.fetch_sub(1);
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->fill(); });
  }
  // After the run's threads have stopped: close at once and let go of the partner, so no
  // socket of this round lingers on the server into the next one.
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    peer.reset();
  }

 private:
  // Queues frames until gWindow are unanswered, then starts a write if none is in progress. The
  // padding makes each frame kFrameBytes long: a 60-byte header gets 200 - 60 - 2 = 138 'x'
  // characters plus the two closing bytes `"}`, giving 200.
  void fill() {
    while (!run_.stopping && inFlight.load() < gWindow) {
      inFlight.fetch_add(1);
      // Steady-clock nanoseconds. Sender and receiver share one process, so the reader can
      // subtract its own clock reading from this value.
      auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
      std::string msg = "{\"type\":\"bench\",\"from\":\"" + std::to_string(id_) + "\",\"t\":" + std::to_string(ts) + ",\"pad\":\"";
      msg += std::string(kFrameBytes > msg.size() + 2 ? kFrameBytes - msg.size() - 2 : 0, 'x') + "\"}";
      queue_.push_back(std::move(msg));
    }
    // At most one async_write may be outstanding on a Beast stream, so the writing_ flag
    // serialises them.
    if (!writing_ && !queue_.empty()) write();
  }
  void write() {
    writing_ = true;
    // The buffer points into queue_.front(). Pushing at the back of a deque keeps references to
    // existing elements valid, so fill can keep queuing while this write runs.
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->queue_.pop_front();
      // On an error, writing stops and whatever is still queued stays unsent.
      if (ec || self->queue_.empty()) {
        self->writing_ = false;
        return;
      }
      self->write();
    });
  }
  // Reads frames in a loop, parses the "t" stamp and records the latency in microseconds, but only
  // while measuring. It credits the sender in every case, so the window keeps moving during
  // warm-up and the drain.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      std::string s = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      auto at = s.find("\"t\":");
      if (at != std::string::npos) {
        // stoll reads the leading digits and stops at the comma that follows them.
        long long ts = std::stoll(s.substr(at + 4));
        long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
        if (self->run_.measuring) {
          self->latencyUs.push_back(static_cast<uint32_t>((now - ts) / 1000));
          self->run_.delivered.fetch_add(1);
        }
        self->peer->landed();
      }
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  Run& run_;
  int id_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

struct Figures {
  double perSec, p50Ms, p99Ms;
};

// Connects one Client per target and starts them all. It warms up for 500 ms, measures for the
// given number of seconds, then stops refilling and waits 200 ms for writes to drain. After the
// threads are stopped and joined it closes the sockets and waits 300 ms for the server to notice.
// It returns delivered frames per second and the p50 and p99 latencies in milliseconds.
Figures drive(uint16_t port, const std::vector<std::string>& targets, bool pairs, double seconds) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  Run run;
  std::vector<std::shared_ptr<Client>> clients;
  for (size_t i = 0; i < targets.size(); ++i) {
    clients.push_back(std::make_shared<Client>(ioc, run, static_cast<int>(i)));
    clients.back()->connect(port, targets[i]);
  }
  for (size_t i = 0; i < clients.size(); ++i)
    clients[i]->peer = pairs ? clients[i ^ 1] : clients[i];  // relay: the partner's frames arrive here
  std::vector<std::thread> threads;
  // Half the cores, at least two, so the rest stay free for the server being measured.
  unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& c : clients) c->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm up
  run.measuring = true;
  auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  run.measuring = false;
  // The elapsed time is measured rather than taken as `seconds`, because sleep_for may oversleep.
  double elapsed = std::chrono::duration<double>(clk::now() - t0).count();
  run.stopping = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  for (auto& c : clients) c->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees the sockets go
  std::vector<uint32_t> all;
  for (auto& c : clients) all.insert(all.end(), c->latencyUs.begin(), c->latencyUs.end());
  std::sort(all.begin(), all.end());
  // Picks the element at floor(p·n), capped at the last one, and converts µs to ms. For example,
  // 1000 samples at p = 0.99 give index 990.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))] / 1000.0; };
  return {run.delivered / elapsed, pct(0.50), pct(0.99)};
}

// Signs up one account per client and gives each its own thread, which pushes batches of 200 new
// changes in a loop. n keeps running, so the ids go s0…s199 in the first push, s200… in the next.
// The result is pushes per second across all threads.
double syncPushes(const nt::ServerProcess& s, int clients, double seconds) {
  std::vector<nt::Account> accounts;
  for (int i = 0; i < clients; ++i) accounts.push_back(nt::signUp(s));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pushes{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      uint64_t n = 0;
      while (!stop) {
        json changes = json::array();
        for (int i = 0; i < 200; ++i, ++n)
          changes.push_back({{"id", "s" + std::to_string(n)}, {"baseVersion", 0}, {"deleted", false},
                             {"title", "Script " + std::to_string(n)},
                             {"body", "A paragraph of a script that is being written at the desk. " + std::to_string(n)},
                             {"folder", "Bench"}, {"tags", {"a"}}, {"createdAt", 1}, {"updatedAt", 2}});
        auto r = s.post("/api/sync/push", {{"deviceName", "bench"}, {"changes", changes}}, accounts[c].token);
        if (r.status != 200) {
          std::cerr << "push failed: " << r.status << "\n";
          return;
        }
        // A push that completes after stop is set is not counted, so only pushes within the timed
        // window add up.
        if (!stop) pushes.fetch_add(1);
      }
    });
  auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  double elapsed = std::chrono::duration<double>(clk::now() - t0).count();
  for (auto& t : ts) t.join();
  // A thread that got a non-200 answer has already quit, and its earlier pushes still count.
  return pushes / elapsed;
}


// /api/health timings over one kept-alive connection, a request every 5 ms.
std::vector<double> healthTimings(uint16_t port, double seconds) {
  namespace http = beast::http;
  asio::io_context ioc;
  beast::tcp_stream conn(ioc);
  conn.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Each sample covers one request and its reply only. The 5 ms pause comes after the sample is
  // taken.
  std::vector<double> ms;
  const auto end = clk::now() + std::chrono::duration<double>(seconds);
  while (clk::now() < end) {
    http::request<http::empty_body> req(http::verb::get, "/api/health", 11);
    req.set(http::field::host, "127.0.0.1");
    const auto t0 = clk::now();
    http::write(conn, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(conn, buf, res);
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sorted here so pct and .back() can read percentiles and the maximum directly.
  std::sort(ms.begin(), ms.end());
  return ms;
}

// Nearest-rank by floor: 7 samples at p = 0.5 give index 3, the middle one.
double pct(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, size_t(p * sorted.size()))];
}

// Password sign-ins at `perSec`, each on a new connection, until `stop`.
std::thread signInLoad(const nt::ServerProcess& s, const nt::Account& a, double perSec, std::atomic<bool>& stop,
                       std::atomic<int>& failed) {
  // Starts one thread per sign-in, so a slow answer does not delay the schedule. next moves
  // forward in fixed steps of 1/perSec (50 ms at 20 a second), and sleep_until keeps lateness from
  // piling up. s and the counters are captured by reference and must outlive the thread.
  return std::thread([&s, a, perSec, &stop, &failed] {
    std::vector<std::thread> inFlight;
    auto next = clk::now();
    while (!stop) {
      inFlight.emplace_back([&s, a, &failed] {
        auto r = s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "correct horse"}});
        if (r.status != 200) failed.fetch_add(1);
      });
      next += std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(1.0 / perSec));
      std::this_thread::sleep_until(next);
    }
    for (auto& t : inFlight) t.join();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The child started below re-enters here and serves as the echo baseline.
  if (argc > 1 && std::string(argv[1]) == "--echo-server") return runEchoServer();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  // atof returns 0 for a non-number. rounds is held at one or more.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::printf("norvela-bench: %.0f s per figure, %d rounds, %u hardware threads\n", seconds, rounds,
              std::thread::hardware_concurrency());
  bool bars = true;

  // The sign-in limit is raised because the many sign-ups and the sign-in load below all pass
  // through it.
  nt::ServerProcess server(nt::Env{{"NORVELA_ACCESS_LOG", "0"}, {"NORVELA_RATE_SIGNIN", "100000/60"}});

  // Health beside 200 idle relay sockets, then the same with 20 sign-ins a second.
  {
    // 100 accounts with two devices each: 200 relay sockets that stay open, doing nothing, for the
    // rest of this block.
    std::vector<std::unique_ptr<nt::WsClient>> idle;
    for (int a = 0; a < 100; ++a) {
      auto acc = nt::signUp(server);
      for (int d = 0; d < 2; ++d) {
        idle.push_back(std::make_unique<nt::WsClient>());
        idle.back()->connect(server.port(), "/api/link?token=" + acc.token + "&device=idle-" + std::to_string(d));
      }
    }
    auto user = nt::signUp(server);
    auto quiet = healthTimings(server.port(), seconds);
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    auto load = signInLoad(server, user, 20, stop, failed);
    auto busy = healthTimings(server.port(), seconds);
    stop = true;
    load.join();
    std::printf("/api/health, 200 idle relay sockets, no sign-ins:      p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu)\n",
                pct(quiet, 0.5), pct(quiet, 0.99), quiet.empty() ? 0 : quiet.back(), quiet.size());
    std::printf("/api/health, 200 idle relay sockets, 20 sign-ins/s:    p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu; %d sign-ins failed)\n",
                pct(busy, 0.5), pct(busy, 0.99), busy.empty() ? 0 : busy.back(), busy.size(), failed.load());
    // The first of the two bars that decide the exit code.
    const bool ok = pct(busy, 0.99) < 20.0;
    std::printf("health p99 under sign-ins: %s\n", ok ? "under 20 ms" : "OVER 20 ms");
    bars = bars && ok;
  }

  for (int c : {1, 4}) {
    double p = syncPushes(server, c, seconds);
    std::printf("sync push, %d client(s): %.1f pushes/s of 200 changes (%.0f changes/s)\n", c, p, p * 200);
  }

  std::vector<std::string> relayTargets;
  // 50 accounts with two devices each gives 100 sockets. Consecutive targets share an account, so
  // drive's i ^ 1 pairing joins the two devices of one account.
  for (int a = 0; a < 50; ++a) {
    auto acc = nt::signUp(server);
    for (int d = 0; d < 2; ++d) relayTargets.push_back("/api/link?token=" + acc.token + "&device=bench-" + std::to_string(a) + "-" + std::to_string(d));
  }
  // Echo server: the same load against a bare echo server built from the same library.
  int out[2];
  if (pipe(out) != 0) return 1;
  // Runs this same binary in --echo-server mode, with its stdout redirected into the pipe.
  // /proc/self/exe is the running executable on Linux.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/proc/self/exe", argv[0], "--echo-server", nullptr);
    _exit(127);
  }
  close(out[1]);
  char line[128] = {};
  ssize_t got = read(out[0], line, sizeof line - 1);
  uint16_t echoPort = got > 0 ? static_cast<uint16_t>(std::atoi(std::strrchr(line, ':') + 1)) : 0;
  // As many echo sockets as relay sockets, each echoing to itself.
  std::vector<std::string> echoTargets(100, "/");

  // Relay and echo take turns, so a change in the machine's load falls on both alike.
  for (int window : {1, 8}) {
    gWindow = window;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      Figures relay = drive(server.port(), relayTargets, true, seconds);
      Figures echo = drive(echoPort, echoTargets, false, seconds);
      // The max with 1.0 keeps the ratio finite when the echo run delivered nothing.
      ratios.push_back(relay.perSec / std::max(1.0, echo.perSec));
      std::printf("%d in flight, round %d: relay %.0f frames/s (p50 %.2f ms, p99 %.2f ms), echo %.0f frames/s "
                  "(p50 %.2f ms, p99 %.2f ms), ratio %.2f\n",
                  window, r + 1, relay.perSec, relay.p50Ms, relay.p99Ms, echo.perSec, echo.p50Ms, echo.p99Ms,
                  ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    // The middle of the sorted ratios: index 2 of 5 rounds, or the upper middle one when the count
    // is even.
    const double median = ratios[ratios.size() / 2];
    std::printf("relay / echo at %d in flight over %d rounds: min %.2f, median %.2f, max %.2f\n", window, rounds,
                ratios.front(), median, ratios.back());
    if (window == 8) {
      std::printf("relay at 8 in flight: %s\n", median >= 0.8 ? "median at least 0.8 of echo" : "median BELOW 0.8 of echo");
      bars = bars && median >= 0.8;
    }
  }
  // Ends the echo child. The exit code is 2 when either bar was missed.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return bars ? 0 : 2;
}
