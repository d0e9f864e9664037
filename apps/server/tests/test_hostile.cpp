// Malformed, oversized and hostile requests: each gets an error, and the server keeps serving.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "testkit.hpp"

using namespace nt;

namespace {
// Health probe run after each batch of bad input: a GET of /api/config must still answer 200 with
// a JSON object, which shows the server process is up and still parsing and answering requests.
void stillServing(const ServerProcess& s) {
  auto r = s.get("/api/config");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.j().is_object());
}
}  // namespace

TEST(Hostile, BadBodiesGetErrorsNotCrashes) {
  // The sign-in and claim limits are raised far above the number of cases, so those routes judge
  // each bad body on its content and never answer 429 instead.
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "10000/60"}, {"NORVELA_RATE_CLAIM", "10000/60"}});
  // The account's token is sent only with cases whose signedIn flag is set, and its password is
  // used again at the end to show the users table still works.
  auto a = signUp(s);
  // One request: path, raw body and expected status. signedIn defaults to false, so only the cases
  // for authenticated routes set it.
  struct Case {
    std::string path, body;
    int status;
    bool signedIn = false;
  };
  // 30000 opening brackets then 30000 closing ones make valid JSON nested 30000 deep, which could
  // exhaust the stack of a recursive parser with no depth cap. The server must answer 400.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // A well-formed object whose only value is 5000 arrays deep, so the depth check is also hit
  // inside an object, on a route other than sign-in.
  const std::string deepObj = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Most cases send a wrong JSON type or shape. The SQL-looking ones must either fail validation
  // or simply not match: a plausible email with a bogus password gets 401, and an unknown pair
  // code gets 404.
  std::vector<Case> cases = {
      {"/api/auth/sign-in/email", "{not json", 400},
      {"/api/auth/sign-in/email", "", 400},
      {"/api/auth/sign-in/email", "[1,2,3]", 400},
      {"/api/auth/sign-in/email", "\"text\"", 400},
      {"/api/auth/sign-in/email", deep, 400},
      {"/api/auth/sign-in/email", R"({"email": 5, "password": "x"})", 400},
      {"/api/auth/sign-in/email", R"({"email": ["a@b.co"], "password": "x"})", 400},
      {"/api/auth/sign-in/email", R"({"email": "a@b.co", "password": null})", 400},
      {"/api/auth/sign-in/email", "{\"email\": \"a\xff\xfe@b.co\", \"password\": \"x\"}", 400},
      {"/api/auth/sign-in/email", R"({"email": "' OR 1=1; DROP TABLE users; --@x.co", "password": "' OR '1'='1"})", 400},
      {"/api/auth/sign-in/email", R"({"email": "x@x.co", "password": "' OR '1'='1"})", 401},
      {"/api/auth/sign-up/email", R"({"email": "a\u0000b@x.co", "password": "longenough"})", 400},
      {"/api/auth/sign-up/email", R"({"email": "a@x.co", "password": "longenough", "name": {"$gt": ""}})", 400},
      {"/api/pair/claim", R"({"code": "1' OR '1'='1"})", 404},
      {"/api/pair/claim", R"({"code": {"a": 1}})", 400},
      {"/api/handoff/claim", R"({"code": 1e999})", 400},
      {"/api/report", R"({"message": 12})", 400},
      {"/api/feedback", deepObj, 400},
      {"/api/sync/push", R"({"changes": "all"})", 400, true},
      {"/api/sync/push", R"({"changes": [1, 2]})", 400, true},
      {"/api/sync/push", R"({"changes": [{"id": "x", "baseVersion": "0", "title": "", "body": "", "createdAt": 0, "updatedAt": 0}]})", 400, true},
      {"/api/sync/push", R"({"changes": [{"id": "x", "baseVersion": 0, "title": "", "body": "", "tags": [1], "createdAt": 0, "updatedAt": 0}]})", 400, true},
      {"/api/sync/push", R"({"changes": [{"id": "x", "baseVersion": 1e308, "title": "", "body": "", "createdAt": 0, "updatedAt": 0}]})", 400, true},
      {"/api/sync/push", R"({"changes": [{"id": "", "baseVersion": 0, "title": "", "body": "", "createdAt": 0, "updatedAt": 0}]})", 400, true},
      {"/api/usage/take", R"({"seconds": NaN})", 400, true},
      {"/api/pair/code", R"({"desk": {"id": null, "name": "x"}})", 400, true},
  };
  // postRaw sends each body byte for byte, including invalid JSON. Anonymous cases get an empty
  // token.
  for (auto& c : cases) {
    auto r = s.postRaw(c.path, c.body, c.signedIn ? a.token : "");
    // The failure message shows the path and only the first 80 bytes of the body, so the
    // 60000-byte deep case does not flood the output.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80);
    // Whatever the status, every error reply must still be a JSON object with a message field.
    EXPECT_TRUE(r.j().contains("message")) << r.body.substr(0, 200);
  }
  // Checked once after every case has run, so a crash in any one of them shows up here.
  stillServing(s);

  // SQL in a field is only ever data.
  const std::string sqlId = "x'); DELETE FROM scripts; --";
  // A valid change whose id, title and tag hold SQL-looking text; the push must succeed and store
  // them as plain strings.
  auto pushed = s.post("/api/sync/push",
                       {{"changes", {{{"id", sqlId}, {"baseVersion", 0}, {"title", "Robert'); DROP TABLE users;--"},
                                      {"body", "b"}, {"folder", ""}, {"tags", {"' OR 1=1"}}, {"createdAt", 1}, {"updatedAt", 1}}}}},
                       a.token);
  ASSERT_EQ(pushed.status, 200);
  auto pulled = s.get("/api/sync/pull?since=0", a.token).j()["scripts"];
  // Exactly one script comes back, with its id and title unchanged.
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0]["id"], sqlId);
  EXPECT_EQ(pulled[0]["title"], "Robert'); DROP TABLE users;--");
  // Signing in with the account's password afterwards shows the users table named in the title is
  // still there.
  EXPECT_EQ(s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "correct horse"}}).status, 200);
}

TEST(Hostile, OversizedAndBrokenRequests) {
  ServerProcess s;
  auto a = signUp(s);
  // 70 * 1024 = 71680 bytes is a valid JSON body with no password, yet the reply is 413 and not
  // 400: the size check runs before the field checks.
  EXPECT_EQ(s.postRaw("/api/auth/sign-in/email", "{\"email\":\"" + std::string(70 * 1024, 'a') + "\"}").status, 413);
  // 17 << 20 is 17825792 bytes (17 MiB), which is over the limit even on the authenticated sync
  // push.
  EXPECT_EQ(s.postRaw("/api/sync/push", "{\"changes\":[\"" + std::string(17 << 20, 'a') + "\"]}", a.token).status, 413);
  stillServing(s);

  // Garbage, a request line without a version, an overlong header, a lying length.
  std::string garbage = s.raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n");
  EXPECT_NE(garbage.find("400"), std::string::npos) << garbage;
  EXPECT_NE(s.raw("GET\r\n\r\n").find("400"), std::string::npos);
  // A single 20000-byte header value must get 431, the status for request header fields that are
  // too large.
  std::string big = s.raw("GET /api/config HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n");
  EXPECT_NE(big.find("431"), std::string::npos) << big.substr(0, 100);
  // zz is not a hexadecimal chunk size, so the chunked body cannot be framed and the request is
  // refused.
  std::string chunked = s.raw("POST /api/report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_NE(chunked.find("400"), std::string::npos) << chunked.substr(0, 100);
  // A body shorter than its Content-Length times out on its own and never blocks others.
  std::thread slow([&] { s.raw("POST /api/report HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"); });
  stillServing(s);
  // After join, the stalled request is over, and a second check shows the server is still healthy.
  slow.join();
  stillServing(s);
}

TEST(Hostile, BrokenWebSocketFrames) {
  ServerProcess s;
  auto a = signUp(s);
  WsClient peer;
  // A proper peer on the same account stays connected, to show that none of the malformed frames
  // is relayed to it.
  ASSERT_EQ(peer.connect(s.port(), "/api/link?token=" + a.token + "&device=peer"), 101);

  namespace asio = boost::asio;
  // Opens a raw TCP socket and performs the upgrade by hand so that arbitrary bytes can follow it.
  // Returns true only if the server ends the connection within 5 seconds.
  auto attack = [&](const std::string& frames) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), s.port()});
    std::string up = "GET /api/link?token=" + a.token +
                     "&device=evil HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(sock, asio::buffer(up));
    asio::streambuf head;
    // Reads up to the blank line that ends the upgrade response; its status is not checked.
    asio::read_until(sock, head, "\r\n\r\n");
    boost::system::error_code ec;
    // The error_code overload keeps write failures out of exceptions, so a connection reset during
    // the 9 MiB write does not abort the test.
    asio::write(sock, asio::buffer(frames), ec);
    // The server must end the connection.
    char buf[512];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // Any error, end of file included, counts as the connection ending. Data the server sends
      // before closing only makes the loop read again.
      sock.read_some(asio::buffer(buf), ec);
      if (ec) return true;
    }
    // The connection is still open after 5 seconds, so the check fails.
    return false;
  };
  // Unmasked client frame; reserved opcode; reserved bits; a 2^63 length; control frame too long; bad UTF-8 text.
  EXPECT_TRUE(attack(std::string("\x81\x05hello", 7)));
  EXPECT_TRUE(attack(std::string("\x83\x80\x00\x00\x00\x00", 6)));
  EXPECT_TRUE(attack(std::string("\xf1\x80\x00\x00\x00\x00", 6)));
  EXPECT_TRUE(attack(std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00", 14)));
  EXPECT_TRUE(attack(std::string("\x89\xfe\x00\x80\x00\x00\x00\x00", 8) + std::string(128, 'p')));
  EXPECT_TRUE(attack(std::string("\x81\x82\x00\x00\x00\x00\xc3\x28", 8)));
  // A frame over the size cap.
  std::string hugeFrame = std::string("\x81\xff\x00\x00\x00\x00\x00\x90\x00\x00\x00\x00\x00\x00", 14) + std::string(9 << 20, 'a');
  EXPECT_TRUE(attack(hugeFrame));

  // None of it reached the account's other socket, and the relay still works.
  EXPECT_EQ(peer.next(300), std::nullopt);
  WsClient other;
  ASSERT_EQ(other.connect(s.port(), "/api/link?token=" + a.token + "&device=other"), 101);
  // The pause gives the server time to add the new socket to the account before the frame is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(other.send("still relaying"));
  EXPECT_EQ(peer.next(), "still relaying");
  stillServing(s);
}

namespace {
// CPU seconds the process has used so far.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may contain spaces, so parsing starts two characters past the
  // last ')', which is field 3 of /proc/<pid>/stat.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields are counted from 3. Fields 14 and 15 are user and system time in clock ticks, and only
  // those two are summed.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  // Dividing by the tick rate gives seconds: for example, 250 ticks at 100 per second is 2.5 s.
  return ticks / sysconf(_SC_CLK_TCK);
}
long softFileLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
  // Returns -1 when the file or the line is missing, which fails the comparison with 256.
  return -1;
}
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Overlapping matches are counted, because each new search starts one character past the
  // previous hit, not past its end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
}  // namespace

TEST(Hostile, OutOfDescriptorsTheServerWaitsAndKeepsServing) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  // The second argument sets the child's descriptor limits. The next line expects the server to
  // run with a soft open-file limit of 256.
  ServerProcess s(Env{}, {64, 256});
  EXPECT_EQ(softFileLimit(s.pid()), 256) << "the soft limit is raised to the hard one at start";

  // A connection opened before the flood, kept alive for health checks.
  asio::io_context ioc;
  // This connection is opened before the flood, so the health checks do not depend on the server
  // accepting a new one.
  beast::tcp_stream kept(ioc);
  kept.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  auto health = [&] {
    http::request<http::empty_body> req(http::verb::get, "/api/health", 11);
    req.set(http::field::host, "x");
    // Each round trip must finish within 3 seconds; a timeout makes the blocking write or read
    // throw, which fails the test.
    kept.expires_after(std::chrono::seconds(3));
    http::write(kept, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(kept, buf, res);
    return res.result_int();
  };
  ASSERT_EQ(health(), 200);

  // More idle connections than the server has descriptors.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  // 400 connection attempts are made against 256 descriptors. Failed connects are skipped, but
  // more than 256 must succeed for the flood to matter.
  for (int i = 0; i < 400; ++i) {
    auto sock = std::make_unique<asio::ip::tcp::socket>(ioc);
    boost::system::error_code ec;
    sock->connect({asio::ip::make_address("127.0.0.1"), s.port()}, ec);
    if (!ec) idle.push_back(std::move(sock));
  }
  ASSERT_GT(idle.size(), 256u);
  // The pause lets the server reach the point where accept fails for lack of descriptors before
  // CPU use is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = cpuSeconds(s.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(health(), 200);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // This is the share of one CPU used over the window: for example, 0.3 s of CPU over 2.5 s of
  // wall time is 0.12, under the 0.2 bound.
  const double share = (cpuSeconds(s.pid()) - cpu0) / wall;
  EXPECT_LT(share, 0.2) << "the accept loop must not spin while out of descriptors";
  const std::string log = s.log();
  // The accept error must be logged at least once but no more than twice, so it is not repeated on
  // every retry.
  EXPECT_GE(countOf(log, "accept: "), 1u);
  EXPECT_LE(countOf(log, "accept: "), 2u) << log.substr(0, 300);

  // Once connections close, new ones are taken again.
  idle.clear();
  EXPECT_EQ(s.get("/api/health").status, 200);
}
