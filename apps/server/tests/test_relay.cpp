// Link relay: token check before the upgrade, account isolation, sign-out, pings, slow readers.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "testkit.hpp"

using namespace nt;

namespace {
// Puts the token and the device into the query as given, without URL encoding.
std::string linkPath(const std::string& token, const std::string& device) {
  return "/api/link?token=" + token + "&device=" + device;
}
}  // namespace

TEST(Relay, RefusesBadTokensBeforeTheUpgrade) {
  ServerProcess s;
  auto a = signUp(s);
  WsClient none, forged, noDevice;
  EXPECT_EQ(none.connect(s.port(), "/api/link?device=d"), 401);
  EXPECT_EQ(forged.connect(s.port(), linkPath("forged", "d")), 401);
  // A valid token with no device is refused with 400 rather than upgraded.
  EXPECT_EQ(noDevice.connect(s.port(), "/api/link?token=" + a.token), 400);
  WsClient wrongPath;
  EXPECT_EQ(wrongPath.connect(s.port(), "/api/other?token=" + a.token + "&device=d"), 404);
  // The query string, token and all, never reaches the log.
  WsClient ok;
  EXPECT_EQ(ok.connect(s.port(), linkPath(a.token, "desk")), 101);
  // Neither the valid token nor the forged one appears anywhere in the server's log.
  EXPECT_EQ(s.log().find(a.token), std::string::npos);
  EXPECT_EQ(s.log().find("forged"), std::string::npos);
}

TEST(Relay, FramesReachTheAccountsOtherSocketsOnly) {
  ServerProcess s;
  auto a = signUp(s), b = signUp(s);
  WsClient a1, a2, a3, b1;
  ASSERT_EQ(a1.connect(s.port(), linkPath(a.token, "desk")), 101);
  ASSERT_EQ(a2.connect(s.port(), linkPath(a.token, "tablet")), 101);
  ASSERT_EQ(a3.connect(s.port(), linkPath(a.token, "phone")), 101);
  ASSERT_EQ(b1.connect(s.port(), linkPath(b.token, "desk")), 101);
  // The pause lets all four sockets be registered before the first frame is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string msg = R"({"type":"ping","from":"desk","mid":"1"})";
  ASSERT_TRUE(a1.send(msg));
  EXPECT_EQ(a2.next(), msg);
  EXPECT_EQ(a3.next(), msg);
  EXPECT_EQ(a1.next(300), std::nullopt) << "no echo to the sender";
  EXPECT_EQ(b1.next(300), std::nullopt) << "no frame crosses accounts";

  ASSERT_TRUE(b1.send("from b"));
  EXPECT_EQ(a1.next(300), std::nullopt);
  // Order is kept per sender.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a2.send("n" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(a1.next(), "n" + std::to_string(i));
}

TEST(Relay, SignOutClosesTheSocketsOfThatSession) {
  ServerProcess s;
  auto a = signUp(s);
  auto other = s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "correct horse"}});
  const std::string second = other.header("set-auth-token");
  WsClient w1, w2;
  ASSERT_EQ(w1.connect(s.port(), linkPath(a.token, "d1")), 101);
  ASSERT_EQ(w2.connect(s.port(), linkPath(second, "d2")), 101);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.post("/api/auth/sign-out", json::object(), a.token).status, 200);
  // w1 belonged to the ended session and gets closed, while w2, on the other session, is still
  // open after 300 ms.
  EXPECT_TRUE(w1.closed());
  EXPECT_FALSE(w2.closed(300));
  WsClient again;
  // The ended session's token can no longer connect.
  EXPECT_EQ(again.connect(s.port(), linkPath(a.token, "d1")), 401);
}

TEST(Relay, IdleSocketsArePinged) {
  // With a 2-second idle time, waiting 2.5 s should see at least one ping.
  ServerProcess s(Env{{"NORVELA_WS_IDLE_SEC", "2"}});
  auto a = signUp(s);
  WsClient w;
  ASSERT_EQ(w.connect(s.port(), linkPath(a.token, "d")), 101);
  // The result is ignored; the wait only gives the server time to send a ping.
  w.next(2500);
  EXPECT_GE(w.pingsSeen(), 1);
  EXPECT_FALSE(w.closed(100)) << "a socket that answers pings stays open";
}

TEST(Relay, ASlowReaderDoesNotStallTheOthers) {
  // 2097152 bytes is 2 MiB, and 800 frames of 16 KiB make 13107200 bytes, about 6.25 times that.
  ServerProcess s(Env{{"NORVELA_WS_QUEUE_BYTES", "2097152"}});
  auto a = signUp(s);
  // A socket that upgrades and then never reads.
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket stuck(ioc);
  stuck.open(asio::ip::tcp::v4());
  // Setting a 4 KiB receive buffer before connect keeps the kernel buffer small, so the server's
  // writes back up into its queue early.
  stuck.set_option(asio::socket_base::receive_buffer_size(4096));
  stuck.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  std::string up = "GET " + linkPath(a.token, "stuck") +
                   " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(stuck, asio::buffer(up));
  asio::streambuf head;
  // The upgrade response is read, and nothing after it ever is.
  asio::read_until(stuck, head, "\r\n\r\n");

  WsClient sender, reader;
  ASSERT_EQ(sender.connect(s.port(), linkPath(a.token, "sender")), 101);
  ASSERT_EQ(reader.connect(s.port(), linkPath(a.token, "reader")), 101);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string big(16 * 1024, 'x');
  const int frames = 800;  // 12.8 MB: far past what the stuck socket and its queue may hold
  std::atomic<int> received{0};
  std::thread pump([&] {
    // The healthy reader is kept at most 32 frames behind; the stuck one falls behind without end.
    for (int i = 0; i < frames; ++i) {
      // Waits while the sender is more than 32 frames ahead of the reader, for at most 5 s per
      // frame.
      for (int wait = 0; i - received.load() > 32 && wait < 5000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Each frame starts with its index so the reader can check order.
      sender.send(std::to_string(i) + big);
    }
  });
  int got = 0;
  for (int i = 0; i < frames; ++i) {
    // A 5-second gap ends the loop early, which leaves got short.
    auto f = reader.next(5000);
    if (!f) break;
    // A frame counts only if it starts with the expected index, so a lost or reordered frame
    // lowers got.
    if (f->rfind(std::to_string(i), 0) == 0) ++got;
    received.store(i + 1);
  }
  pump.join();
  EXPECT_EQ(got, frames);
  // The stuck socket was dropped: reading it now ends in a closed connection.
  bool ended = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (!ended && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    // Drains whatever the server had sent; an error such as end of file shows the server has
    // closed the socket.
    stuck.read_some(asio::buffer(buf), ec);
    ended = bool(ec);
  }
  EXPECT_TRUE(ended);
}

TEST(Relay, AnAccountsSocketsMeetAgainAfterAllHaveLeft) {
  ServerProcess s;
  auto a = signUp(s);
  // Three rounds, each starting after every socket of the account has closed.
  for (int round = 0; round < 3; ++round) {
    // Every socket of the account goes, then new ones come: they must still find each other.
    WsClient desk, reader;
    ASSERT_EQ(desk.connect(s.port(), linkPath(a.token, "desk")), 101);
    ASSERT_EQ(reader.connect(s.port(), linkPath(a.token, "reader")), 101);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string msg = "round " + std::to_string(round);
    ASSERT_TRUE(desk.send(msg));
    EXPECT_EQ(reader.next(), msg);
    ASSERT_TRUE(reader.send(msg + " back"));
    EXPECT_EQ(desk.next(), msg + " back");
    desk.close();
    reader.close();
    // The pause lets the server drop both sockets before the next round connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One socket left alone in its account sends into nothing and stays open.
  WsClient alone;
  ASSERT_EQ(alone.connect(s.port(), linkPath(a.token, "alone")), 101);
  ASSERT_TRUE(alone.send("anyone?"));
  // There is no other socket in the account, and the frame is not echoed back.
  EXPECT_EQ(alone.next(300), std::nullopt);
  EXPECT_FALSE(alone.closed(100));
}
