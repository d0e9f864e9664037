// Accounts: sign-up, password, e-mail codes, social sign-in, hand-off, sign-out, CORS.
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <regex>

#include "testkit.hpp"

using namespace nt;

namespace {
// 1000/60 raises the sign-in rule so high that the many auth calls in one test never get 429.
const std::map<std::string, std::string> kFastLimits = {{"NORVELA_RATE_SIGNIN", "1000/60"}};

// Returns the six-digit code from the last captured mail sent to email, or an empty string if
// there is none; the non-greedy match stops at the first code after each To: line.
std::string lastCode(const std::string& dir, const std::string& email) {
  std::ifstream in(dir + "/mail.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str(), code;
  std::regex re("To: <" + email + ">[\\s\\S]*?code[^\\n]*? (\\d{6})\\.");
  // Each match overwrites code, so the code from the most recent send wins.
  for (std::sregex_iterator it(all.begin(), all.end(), re), end; it != end; ++it) code = (*it)[1];
  return code;
}
}  // namespace

// With no mail settings and no provider ids, config reports everything off, a code request gets
// 503, and social sign-in gets 400.
TEST(Auth, ConfigWithoutMailOrProvidersRefusesCodes) {
  ServerProcess s;
  auto c = s.get("/api/config");
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.j(), (json{{"emailCodes", false}, {"google", nullptr}, {"apple", nullptr}}));
  auto r = s.post("/api/auth/email-otp/send-verification-otp", {{"email", "a@b.co"}, {"type", "sign-in"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.j()["message"].get<std::string>().find("email is not set up"), std::string::npos);
  r = s.post("/api/auth/sign-in/social", {{"provider", "google"}, {"idToken", {{"token", "x.y.z"}}}});
  EXPECT_EQ(r.status, 400);
}

TEST(Auth, SignUpSignInSessionAndSignOut) {
  ServerProcess s(kFastLimits);
  // The blank name and the padded mixed-case address show that the server trims and lower-cases
  // the e-mail and, with no usable name, takes the part before the @.
  auto r = s.post("/api/auth/sign-up/email", {{"name", "  "}, {"email", " Maya@Example.com "}, {"password", "longenough"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = r.header("set-auth-token");
  // Unpadded base64url of 32 bytes takes ceil(32 * 4 / 3) = 43 characters.
  EXPECT_EQ(token.size(), 43u);  // 32 random bytes, base64url
  EXPECT_EQ(r.j()["token"], token);
  EXPECT_EQ(r.j()["user"]["email"], "maya@example.com");
  EXPECT_EQ(r.j()["user"]["name"], "maya");

  struct Case {
    json body;
    int status;
    std::string says;
  };
  // Each case gives the expected status and a piece of the message: a taken address, a short
  // password, a malformed address, and a password that is not a string.
  for (auto& c : std::vector<Case>{
           {{{"name", "X"}, {"email", "maya@example.com"}, {"password", "longenough"}}, 409, "already exists"},
           {{{"name", "X"}, {"email", "new@example.com"}, {"password", "short"}}, 400, "least"},
           {{{"name", "X"}, {"email", "not-an-email"}, {"password", "longenough"}}, 400, "valid email"},
           {{{"email", "x@example.com"}, {"password", 12345678}}, 400, "password"},
       }) {
    auto bad = s.post("/api/auth/sign-up/email", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body.dump();
    EXPECT_NE(bad.j()["message"].get<std::string>().find(c.says), std::string::npos) << bad.body;
  }

  auto wrong = s.post("/api/auth/sign-in/email", {{"email", "maya@example.com"}, {"password", "wrong-password"}});
  EXPECT_EQ(wrong.status, 401);
  auto unknown = s.post("/api/auth/sign-in/email", {{"email", "nobody@example.com"}, {"password", "longenough"}});
  EXPECT_EQ(unknown.status, 401);
  // A wrong password and an unknown address get the same message, so sign-in does not reveal which
  // addresses have accounts.
  EXPECT_EQ(unknown.j()["message"], wrong.j()["message"]);

  // An upper-case address still signs in, and every sign-in mints a token distinct from the
  // sign-up one.
  auto in = s.post("/api/auth/sign-in/email", {{"email", "MAYA@example.com"}, {"password", "longenough"}});
  ASSERT_EQ(in.status, 200);
  const std::string second = in.header("set-auth-token");
  EXPECT_NE(second, token);
  EXPECT_EQ(s.get("/api/auth/session", second).j()["user"]["email"], "maya@example.com");

  // Sign-out ends only the token it was sent with: that token's session and sync calls get 401,
  // while the sign-up token keeps working.
  EXPECT_EQ(s.post("/api/auth/sign-out", json::object(), second).status, 200);
  EXPECT_EQ(s.get("/api/auth/session", second).status, 401);
  EXPECT_EQ(s.get("/api/sync/pull?since=0", second).status, 401);
  EXPECT_EQ(s.get("/api/auth/session", token).status, 200) << "other sessions stay";
  EXPECT_EQ(s.post("/api/auth/sign-out", json::object()).status, 200) << "signing out without a token is harmless";

  // Secrets never reach the log.
  const std::string log = s.log();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("longenough"), std::string::npos);
  // The log still records method, path and status, so the absence checks above do not pass merely
  // because nothing was logged.
  EXPECT_NE(log.find("POST /api/auth/sign-in/email 401"), std::string::npos);
}

TEST(Auth, CorsForAllowedOriginsOnly) {
  // The test expects the first two origins to be allowed as well as the one configured here.
  ServerProcess s(Env{{"NORVELA_ORIGINS", "http://127.0.0.1:4444"}});
  for (std::string origin : {"http://norvela.localhost", "http://localhost:5173", "http://127.0.0.1:4444"}) {
    auto r = s.request("GET", "/api/config", "", {{"Origin", origin}});
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    EXPECT_EQ(r.header("access-control-expose-headers"), "set-auth-token");
    // A preflight from an allowed origin gets 204, and its allowed headers must include
    // Authorization, which the preflight asks for.
    auto pre = s.request("OPTIONS", "/api/auth/sign-in/email", "",
                         {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type,authorization"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_NE(pre.header("access-control-allow-headers").find("Authorization"), std::string::npos);
  }
  // An unlisted origin still gets its answer but no allow-origin header, while its preflight is
  // refused with 403.
  auto other = s.request("GET", "/api/config", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("access-control-allow-origin"), "");
  EXPECT_EQ(s.request("OPTIONS", "/api/config", "", {{"Origin", "http://127.0.0.1:9"}}).status, 403);
}

TEST(Auth, EmailCodesSignInAndResetPassword) {
  TempDir m;
  // The server writes its mails to the capture file, which lastCode searches.
  ServerProcess srv({{"NORVELA_SMTP_CAPTURE", m.path + "/mail.txt"}, {"NORVELA_RATE_SIGNIN", "1000/60"}});
  auto codeFor = [&](const std::string& email) { return lastCode(m.path, email); };

  EXPECT_EQ(srv.get("/api/config").j()["emailCodes"], true);
  // A type other than the known ones gets 400.
  EXPECT_EQ(srv.post("/api/auth/email-otp/send-verification-otp", {{"email", "a@b.co"}, {"type", "other"}}).status, 400);

  // A code signs a new address in and makes its account.
  ASSERT_EQ(srv.post("/api/auth/email-otp/send-verification-otp", {{"email", " Code@Example.com"}, {"type", "sign-in"}}).status, 200);
  std::string code = codeFor("code@example.com");
  ASSERT_EQ(code.size(), 6u);
  // The wrong code is picked to differ from the real one, so the test never hits the right code by
  // chance.
  auto bad = srv.post("/api/auth/sign-in/email-otp", {{"email", "code@example.com"}, {"otp", code == "000000" ? "111111" : "000000"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_NE(bad.j()["message"].get<std::string>().find("Invalid OTP"), std::string::npos);
  auto ok = srv.post("/api/auth/sign-in/email-otp", {{"email", "code@example.com"}, {"otp", code}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.j()["user"]["name"], "code");
  EXPECT_FALSE(ok.header("set-auth-token").empty());
  EXPECT_EQ(srv.post("/api/auth/sign-in/email-otp", {{"email", "code@example.com"}, {"otp", code}}).status, 401)
      << "a code works once";

  // Five wrong tries use a code up.
  ASSERT_EQ(srv.post("/api/auth/email-otp/send-verification-otp", {{"email", "code@example.com"}, {"type", "sign-in"}}).status, 200);
  code = codeFor("code@example.com");
  // Same choice as above, so all five tries are really wrong; after them the last answer mentions
  // too many attempts, and even the right code then fails.
  std::string wrongCode = code == "999999" ? "999998" : "999999";
  std::string last;
  for (int i = 0; i < 5; ++i)
    last = srv.post("/api/auth/sign-in/email-otp", {{"email", "code@example.com"}, {"otp", wrongCode}}).j()["message"];
  EXPECT_NE(last.find("Too many attempts"), std::string::npos);
  EXPECT_EQ(srv.post("/api/auth/sign-in/email-otp", {{"email", "code@example.com"}, {"otp", code}}).status, 401);

  // Password reset: the new password works, the old one and the old sessions do not.
  auto acc = srv.post("/api/auth/sign-up/email", {{"name", "R"}, {"email", "reset@example.com"}, {"password", "old-password"}});
  const std::string oldToken = acc.header("set-auth-token");
  ASSERT_EQ(srv.post("/api/auth/email-otp/send-verification-otp", {{"email", "reset@example.com"}, {"type", "forget-password"}}).status, 200);
  code = codeFor("reset@example.com");
  ASSERT_EQ(code.size(), 6u);
  // A short new password gets 400; the next call reuses the same code, so this refusal must not
  // use the code up.
  EXPECT_EQ(srv.post("/api/auth/email-otp/reset-password", {{"email", "reset@example.com"}, {"otp", code}, {"password", "short"}}).status, 400);
  auto reset = srv.post("/api/auth/email-otp/reset-password", {{"email", "reset@example.com"}, {"otp", code}, {"password", "new-password"}});
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(srv.post("/api/auth/sign-in/email", {{"email", "reset@example.com"}, {"password", "old-password"}}).status, 401);
  EXPECT_EQ(srv.post("/api/auth/sign-in/email", {{"email", "reset@example.com"}, {"password", "new-password"}}).status, 200);
  // The reset also ends the sessions made before it.
  EXPECT_EQ(srv.get("/api/auth/session", oldToken).status, 401);

  // No reset code for an unknown account, and no hint that it is unknown.
  EXPECT_EQ(srv.post("/api/auth/email-otp/send-verification-otp", {{"email", "ghost@example.com"}, {"type", "forget-password"}}).status, 200);
  EXPECT_EQ(codeFor("ghost@example.com"), "");
  EXPECT_EQ(srv.log().find(code), std::string::npos) << "codes stay out of the log";
}

TEST(Auth, SocialSignInVerifiesTheIdentityToken) {
  // stranger is built just like google, but only google's keys go into the file the server reads,
  // so stranger's tokens must be refused.
  TestIssuer google("g1"), stranger("g1");
  TempDir keys;
  const std::string jwksPath = keys.path + "/google.json";
  // The server takes Google's key set from this file.
  std::ofstream(jwksPath) << google.jwks();
  ServerProcess s({{"NORVELA_GOOGLE_CLIENT_ID", "client-123.apps"}, {"NORVELA_GOOGLE_JWKS", jwksPath},
                   {"NORVELA_RATE_SIGNIN", "1000/60"}});
  EXPECT_EQ(s.get("/api/config").j(), (json{{"emailCodes", false}, {"google", "client-123.apps"}, {"apple", nullptr}}));

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Valid claims: matching issuer and audience, a verified e-mail, issued now and expiring in ten
  // minutes; the cases below change one thing at a time.
  json claims = {{"iss", "https://accounts.google.com"}, {"aud", "client-123.apps"}, {"sub", "1001"},
                 {"email", "Social@Example.com"}, {"email_verified", true}, {"name", "Sam Social"},
                 {"iat", now}, {"exp", now + 600}};
  auto signIn = [&](const std::string& token, const std::string& provider = "google") {
    return s.post("/api/auth/sign-in/social", {{"provider", provider}, {"idToken", {{"token", token}}}});
  };
  auto ok = signIn(google.token(claims));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.j()["user"]["email"], "social@example.com");
  EXPECT_EQ(ok.j()["user"]["name"], "Sam Social");
  EXPECT_FALSE(ok.header("set-auth-token").empty());
  // Signing in again with the same subject reaches the same account rather than making a new one.
  auto again = signIn(google.token(claims));
  EXPECT_EQ(again.j()["user"]["id"], ok.j()["user"]["id"]);

  auto with = [&](const char* key, json value) {
    json c = claims;
    c[key] = value;
    return google.token(c);
  };
  // Each of these must get 401: wrong audience, wrong issuer, expired an hour ago, keys the server
  // lacks, an unknown key id, text that is not a token, and a token with an extra character.
  for (auto& token : std::vector<std::string>{
           with("aud", "someone-else"), with("iss", "https://evil.example"), with("exp", now - 3600),
           stranger.token(claims), google.token(claims, "unknown-kid"), "not-a-token", google.token(claims) + "x"}) {
    EXPECT_EQ(signIn(token).status, 401) << token.substr(0, 40);
  }
  EXPECT_EQ(signIn(google.token(claims), "apple").status, 400) << "apple is not configured";
  // An unknown provider name also gets 400.
  EXPECT_EQ(signIn(google.token(claims), "myspace").status, 400);
}

TEST(Auth, HandoffCodesAreSingleUseAndShortLived) {
  // Handoff codes last one second here, so the expiry case needs only a short sleep.
  ServerProcess s({{"NORVELA_HANDOFF_CODE_SEC", "1"}, {"NORVELA_RATE_SIGNIN", "1000/60"}});
  auto a = signUp(s);
  // Making a code needs a session token; claiming one needs no token and returns a fresh session
  // for the same user.
  EXPECT_EQ(s.post("/api/handoff/code", json::object()).status, 401);
  auto made = s.post("/api/handoff/code", json::object(), a.token);
  ASSERT_EQ(made.status, 200);
  const std::string code = made.j()["code"];
  EXPECT_EQ(made.j()["expiresInSec"], 1);

  auto claim = s.post("/api/handoff/claim", {{"code", code}});
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(claim.j()["user"]["id"], a.id);
  const std::string token = claim.j()["token"];
  EXPECT_EQ(claim.header("set-auth-token"), token);
  EXPECT_EQ(s.get("/api/auth/session", token).status, 200);
  EXPECT_EQ(s.post("/api/handoff/claim", {{"code", code}}).status, 401) << "single use";
  // An empty code is refused like a spent one.
  EXPECT_EQ(s.post("/api/handoff/claim", {{"code", ""}}).status, 401);

  auto late = s.post("/api/handoff/code", json::object(), a.token).j()["code"].get<std::string>();
  // 1300 ms leaves 300 ms of margin past the one-second lifetime.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(s.post("/api/handoff/claim", {{"code", late}}).status, 401) << "expired";
}

TEST(Auth, SignInIsRateLimitedPerAddress) {
  // 3/60 allows three sign-ins per minute from one address, so the fourth and fifth get 429 even
  // though all three earlier ones failed; config stays unaffected.
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "3/60"}});
  std::vector<int> got;
  for (int i = 0; i < 5; ++i)
    got.push_back(s.post("/api/auth/sign-in/email", {{"email", "x@example.com"}, {"password", "whatever1"}}).status);
  EXPECT_EQ(got, (std::vector<int>{401, 401, 401, 429, 429}));
  auto r = s.post("/api/auth/sign-in/email", {{"email", "x@example.com"}, {"password", "whatever1"}});
  EXPECT_NE(r.j()["message"].get<std::string>().find("Too many"), std::string::npos);
  EXPECT_EQ(s.get("/api/config").status, 200) << "other endpoints still answer";
}

namespace {
// A minimal SMTP relay on 127.0.0.1 that takes one mail and keeps its DATA.
class FakeSmtp {
 public:
  // Port 0 lets the system choose a free port, which port() reads back; the serve thread starts at
  // once and handles a single connection.
  FakeSmtp() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the acceptor makes a pending accept fail, so serve returns and join can finish; once a
  // client is connected, join waits for its QUIT or a read error.
  ~FakeSmtp() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string data() {
    std::lock_guard<std::mutex> g(m_);
    return data_;
  }

 private:
  void serve() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(ioc_);
    acceptor_.accept(s, ec);
    if (ec) return;
    // say leaves any write error in ec, which ends the loop.
    auto say = [&](const std::string& line) { asio::write(s, asio::buffer(line + "\r\n"), ec); };
    asio::streambuf in;
    say("220 fake ESMTP");
    bool inData = false;
    std::string body;
    while (!ec) {
      // Commands are read one line at a time; after DATA, the read runs to the lone-dot
      // terminator, so the whole message arrives as one chunk.
      asio::read_until(s, in, inData ? "\r\n.\r\n" : "\r\n", ec);
      if (ec) break;
      // The buffered bytes are copied out and the buffer is emptied for the next read.
      std::string chunk(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      in.consume(in.size());
      if (inData) {
        body += chunk;
        inData = false;
        {
          std::lock_guard<std::mutex> g(m_);
          data_ = body;
        }
        say("250 queued");
        continue;
      }
      // Only the first four characters, upper-cased, choose the reply; anything else, MAIL and
      // RCPT included, gets 250 ok.
      std::string cmd = chunk.substr(0, 4);
      for (auto& c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The two-line EHLO reply is sent as one string, and say adds the final CRLF.
      if (cmd == "EHLO") say("250-fake\r\n250 8BITMIME");
      else if (cmd == "DATA") say("354 go on"), inData = true;
      else if (cmd == "QUIT") {
        say("221 bye");
        break;
      } else say("250 ok");
    }
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::string data_;
};
}  // namespace

TEST(Auth, CodesGoThroughTheSmtpRelay) {
  FakeSmtp smtp;
  ServerProcess s({{"NORVELA_SMTP_URL", "smtp://127.0.0.1:" + std::to_string(smtp.port())},
                   {"NORVELA_SMTP_FROM", "Norvela <codes@norvela.example>"}});
  EXPECT_EQ(s.get("/api/config").j()["emailCodes"], true);
  auto r = s.post("/api/auth/email-otp/send-verification-otp", {{"email", "relay@example.com"}, {"type", "sign-in"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string mail;
  // Polls up to 50 times, 50 ms apart (about 2.5 s), until the relay holds the message.
  for (int i = 0; i < 50 && mail.empty(); ++i) {
    mail = smtp.data();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(mail.find("To: <relay@example.com>"), std::string::npos) << mail;
  EXPECT_NE(mail.find("From: Norvela <codes@norvela.example>"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mail, m, std::regex("code is (\\d{6})\\.")));
  EXPECT_EQ(s.post("/api/auth/sign-in/email-otp", {{"email", "relay@example.com"}, {"otp", m[1].str()}}).status, 200);

  // A relay that cannot be reached: the code request fails with a sentence, and nothing waits.
  ServerProcess down(Env{{"NORVELA_SMTP_URL", "smtp://127.0.0.1:1"}});
  auto failed = down.post("/api/auth/email-otp/send-verification-otp", {{"email", "x@example.com"}, {"type", "sign-in"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.j()["message"].get<std::string>().find("resend"), std::string::npos);
}

TEST(Auth, BehindAProxyTheAddressItAppendedIsTheBucket) {
  // With one trusted proxy and a limit of 2/60, the test expects the bucket to be the last
  // X-Forwarded-For entry, the one the proxy appends.
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "2/60"}, {"NORVELA_TRUST_PROXY", "1"}});
  const std::string body = json{{"email", "x@example.com"}, {"password", "whatever1"}}.dump();
  auto signIn = [&](const std::vector<std::string>& forwarded) {
    Headers h{{"Content-Type", "application/json"}};
    for (auto& f : forwarded) h.emplace_back("X-Forwarded-For", f);
    return s.request("POST", "/api/auth/sign-in/email", body, h).status;
  };
  // A client that writes a new first entry each time still lands in the proxy's bucket for it.
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(signIn({"10.9.9." + std::to_string(i) + ", 203.0.113.7"}));
  EXPECT_EQ(got, (std::vector<int>{401, 401, 429, 429}));
  // Also when the proxy adds its own header line after the client's.
  EXPECT_EQ(signIn({"198.51.100.1", "203.0.113.7"}), 429);
  // Another client address behind the same proxy has a bucket of its own.
  EXPECT_EQ(signIn({"203.0.113.7, 203.0.113.8"}), 401);
  // A lone entry with spaces around it is still a fresh address, so it gets 401.
  EXPECT_EQ(signIn({" 203.0.113.9 "}), 401);
}

namespace {
// Sends `count` password sign-ins at once, each on its own connection; their answers.
std::vector<HttpResult> signInBurst(const ServerProcess& s, const std::string& email, int count) {
  // Each thread writes only its own slot, so the shared vector needs no lock, and every thread is
  // joined before the vector is returned.
  std::vector<HttpResult> answers(count);
  std::vector<std::thread> ts;
  for (int i = 0; i < count; ++i)
    ts.emplace_back([&, i] {
      answers[i] = s.post("/api/auth/sign-in/email", {{"email", email}, {"password", "correct horse"}});
    });
  for (auto& t : ts) t.join();
  return answers;
}
long countStatus(const std::vector<HttpResult>& answers, int status) {
  return std::count_if(answers.begin(), answers.end(), [&](const HttpResult& r) { return r.status == status; });
}
}  // namespace

TEST(Auth, ABurstOfSignInsDoesNotHoldUpOtherRequests) {
  // The rate rule and the queue are set so high that neither refuses anything, leaving only the
  // cost of hashing to measure.
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "100000/60"}, {"NORVELA_HASH_QUEUE", "1000"}});
  auto a = signUp(s);
  std::atomic<bool> done{false};
  std::vector<double> healthMs;
  // The probe times /api/health about every 5 ms during the burst; healthMs is read only after the
  // probe is joined.
  std::thread probe([&] {
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(s.get("/api/health").status, 200);
      healthMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Far more sign-ins than request workers: each hashes for tens of milliseconds.
  auto t0 = std::chrono::steady_clock::now();
  auto answers = signInBurst(s, a.email, 24);
  const double burstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  probe.join();
  EXPECT_EQ(countStatus(answers, 200), 24);
  ASSERT_GT(healthMs.size(), 5u);
  // Sorting puts the slowest health answer last. The bound is the larger of 100 ms and a fifth of
  // the burst, so a 2000 ms burst allows 400 ms.
  std::sort(healthMs.begin(), healthMs.end());
  // Waiting behind the hashing would cost most of the burst; without it, only the machine's noise.
  EXPECT_LT(healthMs.back(), std::max(100.0, burstMs / 5)) << "burst took " << burstMs << " ms";
}

TEST(Auth, SignInsBeyondTheHashingQueueAreToldToRetry) {
  // One hashing thread and a queue of two: of 24 sign-ins arriving together, the test expects at
  // least three to succeed and the rest to get 503.
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "100000/60"}, {"NORVELA_HASH_THREADS", "1"}, {"NORVELA_HASH_QUEUE", "2"}});
  auto a = signUp(s);
  auto answers = signInBurst(s, a.email, 24);
  const long ok = countStatus(answers, 200), busy = countStatus(answers, 503);
  EXPECT_EQ(ok + busy, 24);
  EXPECT_GE(ok, 3);
  ASSERT_GE(busy, 1);
  // The refusal says when to come back, in words and in the header.
  for (auto& r : answers) {
    if (r.status != 503) continue;
    EXPECT_EQ(r.header("retry-after"), "2");
    EXPECT_EQ(r.j()["message"], "Too many people are signing in right now. Please try again in a few seconds.");
  }
  // After the burst, a single sign-in succeeds again, so the refusals leave nothing behind.
  EXPECT_EQ(s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "correct horse"}}).status, 200);
}
