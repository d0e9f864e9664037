// Pairing codes: bound to account and desk, single use, expiring, rate-limited claims.
#include <fstream>
#include <regex>
#include <sstream>

#include "testkit.hpp"

using namespace nt;

TEST(Pair, CodeClaimSignsTheReaderIntoTheDeskAccount) {
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "1000/60"}});
  auto desk = signUp(s, "Desk owner");
  const json deskBody = {{"desk", {{"id", "desk-1"}, {"name", "Studio Mac"}}}};
  // No code can be made without a token.
  EXPECT_EQ(s.post("/api/pair/code", deskBody).status, 401);
  // desk must be an object; a bare id string is refused.
  EXPECT_EQ(s.post("/api/pair/code", {{"desk", "desk-1"}}, desk.token).status, 400);

  auto made = s.post("/api/pair/code", deskBody, desk.token);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string code = made.j()["code"];
  // Codes are exactly six digits.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));
  EXPECT_EQ(made.j()["expiresInSec"], 600);

  // The desk's own scripts reach the reader once it has claimed.
  s.post("/api/sync/push",
         {{"deviceName", "Studio Mac"},
          {"changes", {{{"id", "s"}, {"baseVersion", 0}, {"title", "T"}, {"body", "desk script"}, {"folder", ""},
                        {"tags", json::array()}, {"createdAt", 1}, {"updatedAt", 1}}}}},
         desk.token);
  // Spaces around the code are accepted.
  auto claim = s.post("/api/pair/claim", {{"code", " " + code + " "}});
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(claim.j()["desk"], (json{{"id", "desk-1"}, {"name", "Studio Mac"}}));
  EXPECT_EQ(claim.j()["user"]["id"], desk.id);
  // The claim signs the reader in: its token arrives in the set-auth-token header and belongs to a
  // new session, not the desk's.
  const std::string readerToken = claim.header("set-auth-token");
  ASSERT_FALSE(readerToken.empty());
  EXPECT_NE(readerToken, desk.token);
  // The reader's session is on the desk's account, so it pulls the desk's script.
  auto pulled = s.get("/api/sync/pull?since=0", readerToken).j();
  ASSERT_EQ(pulled["scripts"].size(), 1u);
  EXPECT_EQ(pulled["scripts"][0]["body"], "desk script");

  EXPECT_EQ(s.post("/api/pair/claim", {{"code", code}}).status, 404) << "single use";
  // A five-digit code is simply not found.
  EXPECT_EQ(s.post("/api/pair/claim", {{"code", "12345"}}).status, 404);
  // A number where a string is expected gets 400, not a lookup.
  EXPECT_EQ(s.post("/api/pair/claim", {{"code", 123456}}).status, 400);

  // A new code for the same desk replaces the old one.
  auto first = s.post("/api/pair/code", deskBody, desk.token).j()["code"].get<std::string>();
  auto second = s.post("/api/pair/code", deskBody, desk.token).j()["code"].get<std::string>();
  // The two codes could come out equal by chance, so the old one is checked only when they differ.
  if (first != second) EXPECT_EQ(s.post("/api/pair/claim", {{"code", first}}).status, 404);
  EXPECT_EQ(s.post("/api/pair/claim", {{"code", second}}).status, 200);
}

TEST(Pair, CodesExpire) {
  // Codes last 1 second here instead of the 600 seen above.
  ServerProcess s(Env{{"NORVELA_PAIR_CODE_SEC", "1"}});
  auto desk = signUp(s);
  auto made = s.post("/api/pair/code", {{"desk", {{"id", "d"}, {"name", "D"}}}}, desk.token).j();
  EXPECT_EQ(made["expiresInSec"], 1);
  // Waiting 1.3 s leaves 300 ms past expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(s.post("/api/pair/claim", {{"code", made["code"]}}).status, 404);
}

TEST(Pair, ClaimsAreRateLimitedPerAddress) {
  ServerProcess s(Env{{"NORVELA_RATE_CLAIM", "5/60"}});
  auto desk = signUp(s);
  auto code = s.post("/api/pair/code", {{"desk", {{"id", "d"}, {"name", "D"}}}}, desk.token).j()["code"].get<std::string>();
  int limited = 0;
  for (int i = 0; i < 8; ++i) {
    // The guesses run from 100000 to 100007, and any guess equal to the real code is skipped so it
    // is not used up. With 5 claims allowed, at least 2 of the remaining 7 or 8 get 429.
    std::string guess = std::to_string(100000 + i);
    if (guess == code) continue;
    if (s.post("/api/pair/claim", {{"code", guess}}).status == 429) ++limited;
  }
  EXPECT_GE(limited, 2);
  // Even the right code waits now: guessing cannot go on.
  EXPECT_EQ(s.post("/api/pair/claim", {{"code", code}}).status, 429);
}

TEST(Pair, EndingASessionEndsTheCodesItMade) {
  TempDir mail;
  ServerProcess s(Env{{"NORVELA_RATE_SIGNIN", "1000/60"}, {"NORVELA_RATE_CLAIM", "1000/60"},
                      {"NORVELA_SMTP_CAPTURE", mail.path + "/mail.txt"}});
  // Reads the captured mail file and returns the six-digit code from the last message sent to
  // email, since each later match overwrites the earlier one. Returns empty if there is none.
  auto mailedCode = [&](const std::string& email) {
    std::ifstream in(mail.path + "/mail.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str(), code;
    // The lazy [\s\S]*? keeps each match to the nearest code line after its To header.
    std::regex re("To: <" + email + ">[\\s\\S]*?code[^\\n]*? (\\d{6})\\.");
    for (std::sregex_iterator it(all.begin(), all.end(), re), end; it != end; ++it) code = (*it)[1];
    return code;
  };
  struct Codes {
    std::string pair, handoff;
  };
  auto makeCodes = [&](const std::string& token) {
    // The desk id comes from the token's first 8 characters, so two sessions pair different desks
    // and one session's code does not replace the other's.
    auto p = s.post("/api/pair/code", {{"desk", {{"id", "desk-" + token.substr(0, 8)}, {"name", "Desk"}}}}, token);
    auto h = s.post("/api/handoff/code", json::object(), token);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(h.status, 200);
    return Codes{p.j()["code"], h.j()["code"]};
  };
  auto claims = [&](const Codes& c) {
    // Returns the statuses of the pair claim and the handoff claim, made in that order.
    return std::pair{s.post("/api/pair/claim", {{"code", c.pair}}).status,
                     s.post("/api/handoff/claim", {{"code", c.handoff}}).status};
  };
  auto secondSession = [&](const Account& a) {
    // Signs in again to get a second session token for the same account.
    return s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "correct horse"}}).header("set-auth-token");
  };

  // Signing out ends that session's codes, not those of the account's other sessions.
  {
    auto a = signUp(s);
    const std::string other = secondSession(a);
    Codes mine = makeCodes(a.token), theirs = makeCodes(other);
    ASSERT_EQ(s.post("/api/auth/sign-out", json::object(), a.token).status, 200);
    // The signed-out session's pair code is gone (404), and its handoff claim is refused with 401.
    EXPECT_EQ(claims(mine), (std::pair{404, 401}));
    // The codes of the account's other session still work.
    EXPECT_EQ(claims(theirs), (std::pair{200, 200}));
  }
  // A password reset ends every unclaimed code of the account.
  {
    auto a = signUp(s);
    const std::string other = secondSession(a);
    Codes first = makeCodes(a.token), second = makeCodes(other);
    // The forget-password request writes an OTP mail to the capture file, which mailedCode reads
    // back.
    ASSERT_EQ(s.post("/api/auth/email-otp/send-verification-otp", {{"email", a.email}, {"type", "forget-password"}}).status, 200);
    auto reset = s.post("/api/auth/email-otp/reset-password",
                        {{"email", a.email}, {"otp", mailedCode(a.email)}, {"password", "a new password"}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(claims(first), (std::pair{404, 401}));
    // The codes of the session that did not ask for the reset end as well.
    EXPECT_EQ(claims(second), (std::pair{404, 401}));
    // Codes made after the reset work.
    auto fresh = s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "a new password"}});
    EXPECT_EQ(claims(makeCodes(fresh.header("set-auth-token"))), (std::pair{200, 200}));
  }
}
