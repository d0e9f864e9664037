/*
 * Tests the GTK shell's asset server by running it on a thread with its own GLib main context and
 * sending it raw HTTP over a loopback socket. SetUp builds a two-file table in memory, starts the
 * server on that thread and waits on a promise for its port. Each test sends hand-written requests
 * through ask and checks the status line, headers and body. TearDown quits the loop, so the thread
 * stops the server and frees the loop and context. The requests use absolute-form URLs, as a proxy
 * client sends them, and the tests check which hosts, ports and methods get refused.
 */
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "norvela/shell/gtk.hpp"
#include "memory_table.hpp"

namespace norvela {
namespace {

// The app server on a loop of its own thread, as the window's loop would run it.
class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = testing::make_test_table({{"/index.html", "<!doctype html><title>Entry</title>"},
                                       {"/assets/app.js", "export const x = 1;"}});
    // The promise carries the port from the server thread; 0 means start failed, and the assert
    // below turns that into a failed test.
    std::promise<std::uint16_t> ready;
    auto port = ready.get_future();
    // ready is captured by reference. Its last use on the thread is set_value, and SetUp blocks in
    // port.get() until then, so ready is still alive when it is used.
    thread_ = std::thread([this, &ready] {
      GMainContext* ctx = g_main_context_new();
      // GIO attaches its sources to the thread-default context. Pushing ctx here makes the
      // server's work run on loop_, on this thread.
      g_main_context_push_thread_default(ctx);
      // loop_ is assigned before set_value, so once port.get() returns in SetUp, TearDown can read
      // it.
      loop_ = g_main_loop_new(ctx, FALSE);
      shell::gtk::AppServer server;
      ready.set_value(server.start(&table_->table) ? server.port() : 0);
      // Blocks until TearDown calls g_main_loop_quit. The server is then stopped on its own
      // thread, and everything is released in the reverse order of creation.
      g_main_loop_run(loop_);
      server.stop();
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    port_ = port.get();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    g_main_loop_quit(loop_);
    // The join waits for server.stop and the unrefs, so nothing outlives the fixture.
    thread_.join();
  }

  // Sends one raw request and returns the whole answer.
  std::string ask(const std::string& request) {
    // Every call opens a new connection. The 10 s receive timeout makes read fail instead of
    // hanging if the server never closes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "connect failed";
    }
    (void)!write(fd, request.data(), request.size());
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
  }

  // Without a CRLF, find gives npos and the whole string comes back, so "connect failed" shows up
  // as the status line.
  static std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

  std::unique_ptr<testing::MemoryTable> table_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::uint16_t port_ = 0;
};

// An absolute URL with a query still finds /assets/app.js. An unknown path such as
// /prompter/play/42 falls back to the entry page, and HEAD sends headers with no body.
TEST_F(AppServerTest, ServesTheAppHostAsAProxyWouldAskForIt) {
  std::string a = ask("GET http://norvela.localhost/ HTTP/1.1\r\nHost: norvela.localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_NE(a.find("<title>Entry</title>"), std::string::npos);
  EXPECT_NE(a.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(a.find("Access-Control-Allow-Origin: *"), std::string::npos);

  std::string module = ask(
      "GET http://norvela.localhost/assets/app.js?v=2 HTTP/1.1\r\nHost: norvela.localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(module), "HTTP/1.1 200 OK");
  EXPECT_NE(module.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_NE(module.find("export const x = 1;"), std::string::npos);

  std::string route = ask(
      "GET http://norvela.localhost/prompter/play/42 HTTP/1.1\r\nHost: norvela.localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(route.find("<title>Entry</title>"), std::string::npos);

  std::string head = ask("HEAD http://norvela.localhost/ HTTP/1.1\r\nHost: norvela.localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.find("<title>"), std::string::npos);
}

// A foreign host, the right host on another port, a look-alike subdomain and an origin-form
// request to the IP must each get 403, never the entry page.
TEST_F(AppServerTest, IsNeverAnOpenProxy) {
  for (const std::string& req : {
           std::string("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"),
           std::string("GET http://127.0.0.1:8787/api HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n"),
           std::string("GET http://norvela.localhost:8080/ HTTP/1.1\r\nHost: norvela.localhost:8080\r\nConnection: close\r\n\r\n"),
           std::string("GET http://evil.localhost/ HTTP/1.1\r\nHost: evil.localhost\r\nConnection: close\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
       }) {
    std::string a = ask(req);
    EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << req;
    EXPECT_EQ(a.find("<title>Entry</title>"), std::string::npos) << req;
  }
}

// Only GET and HEAD are served. CONNECT must never get a 200, which would open a tunnel through
// the server.
TEST_F(AppServerTest, AnswersOnlyGetAndHead) {
  for (const std::string& method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    std::string a = ask(method + " http://norvela.localhost/ HTTP/1.1\r\nHost: norvela.localhost\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(a), "HTTP/1.1 405 Method Not Allowed") << method;
  }
  std::string tunnel = ask("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(tunnel.find("HTTP/1.1 200"), std::string::npos) << tunnel;
}

}  // namespace
}  // namespace norvela
