// Feedback, error reports, updates and the web application files.
#include <filesystem>
#include <fstream>

#include "testkit.hpp"

using namespace nt;
namespace fs = std::filesystem;

TEST(Misc, FeedbackWithAndWithoutSignIn) {
  // The limit of 4 is used up by the requests below, so the last post is the one expected to get
  // 429.
  ServerProcess s(Env{{"NORVELA_RATE_FEEDBACK", "4/60"}});
  auto a = signUp(s);
  // The message has surrounding spaces and the device text has non-ASCII characters; both must be
  // accepted.
  const json body = {{"message", "  Love it  "}, {"path", "/app"}, {"device", "desktop · browser · 1280×800"}, {"appVersion", "1.0.0"}};
  EXPECT_EQ(s.post("/api/feedback", body, a.token).status, 200);
  json anon = body;
  anon["email"] = "reply@example.com";
  EXPECT_EQ(s.post("/api/feedback", anon).status, 200);
  // A message made only of spaces is treated as empty and refused.
  auto empty = s.post("/api/feedback", {{"message", "   "}, {"path", "/"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.j()["error"].is_string()) << "the form shows the body's error text";
  // The result is ignored; this post only uses up the limit.
  s.post("/api/feedback", body);
  // This is the fifth post, counting the rejected empty message and the signed-in one, so rejected
  // and signed-in posts both count toward the limit.
  EXPECT_EQ(s.post("/api/feedback", body).status, 429);
}

TEST(Misc, ErrorReportsAreCappedAndLimited) {
  ServerProcess s(Env{{"NORVELA_RATE_REPORT", "3/60"}});
  const json report = {{"message", "[window] boom"}, {"stack", "Error: boom\n    at x"}, {"path", "/app"}, {"appVersion", "1.0.0"}};
  EXPECT_EQ(s.post("/api/report", report).status, 200);
  EXPECT_EQ(s.post("/api/report", {{"message", "no stack"}, {"path", "/"}, {"appVersion", "1.0.0"}}).status, 200);
  json huge = report;
  // 20000 bytes of stack is over the report cap and is refused with 413.
  huge["stack"] = std::string(20000, 's');
  EXPECT_EQ(s.post("/api/report", huge).status, 413);
  // This is the fourth post, yet it gets 200: the 413 reply did not use up the limit of 3. The
  // post after it does hit the limit.
  EXPECT_EQ(s.post("/api/report", report).status, 200);
  EXPECT_EQ(s.post("/api/report", report).status, 429);
}

TEST(Misc, UpdatesFromTheReleasesFolder) {
  TempDir rel;
  // Lays out <version>/<platform>/ with an msi whose content names the version. A .sig file is
  // written beside it only when signedToo is set.
  auto addRelease = [&](const std::string& version, const std::string& platform, bool signedToo) {
    fs::create_directories(rel.path + "/" + version + "/" + platform);
    std::ofstream(rel.path + "/" + version + "/" + platform + "/Norvela_" + version + "_x64.msi") << "package " << version;
    if (signedToo)
      std::ofstream(rel.path + "/" + version + "/" + platform + "/Norvela_" + version + "_x64.msi.sig")
          << "untrusted comment: signature from minisign secret key\nRWQ" << version << "\ntrusted comment: t\nabc\n";
  };
  addRelease("0.1.7", "windows-x86_64", true);
  addRelease("0.2.0", "windows-x86_64", true);
  addRelease("0.3.0", "windows-x86_64", false);  // not signed yet: not offered
  // The newest version, but built for Linux, so it must not be offered to Windows.
  addRelease("0.9.0", "linux-x86_64", true);
  // A folder whose name is not a version must be skipped without breaking the scan.
  fs::create_directories(rel.path + "/not-a-version/windows-x86_64");
  // Notes sit at the version level, next to the platform folders. The reply trims the trailing
  // newline.
  std::ofstream(rel.path + "/0.2.0/notes.txt") << "Faster start.\n";

  // The public base ends with a slash, yet the expected url has no double slash, so joining the
  // two drops the repeated one.
  ServerProcess s(Env{{"NORVELA_RELEASES", rel.path}, {"NORVELA_PUBLIC_BASE", "https://api.example.com/"}});
  auto r = s.get("/api/updates/windows/x86_64/0.1.7");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.j();
  // 0.2.0 is chosen over 0.3.0 (no signature) and over 0.9.0 (another platform).
  EXPECT_EQ(j["version"], "0.2.0");
  EXPECT_EQ(j["notes"], "Faster start.");
  EXPECT_EQ(j["url"], "https://api.example.com/releases/0.2.0/windows-x86_64/Norvela_0.2.0_x64.msi");
  EXPECT_TRUE(j["pub_date"].is_string());
  // The signature file travels base64-wrapped, as the updater's public key does.
  std::string sig = j["signature"];
  // The signature arrives as one line, although the .sig file holds four.
  EXPECT_EQ(sig.find('\n'), std::string::npos);
  EXPECT_EQ(sig.rfind("dW50cnVzdGVkIGNvbW1lbnQ6", 0), 0u);  // "untrusted comment:"

  // 204 means there is nothing newer: the client is already on the newest signed version, is ahead
  // of every release, or uses a platform with no releases.
  EXPECT_EQ(s.get("/api/updates/windows/x86_64/0.2.0").status, 204);
  EXPECT_EQ(s.get("/api/updates/windows/x86_64/1.0.0").status, 204);
  EXPECT_EQ(s.get("/api/updates/darwin/aarch64/0.1.0").status, 204);
  // A prerelease of 0.2.0 ranks below 0.2.0, so 0.2.0 is offered.
  EXPECT_EQ(s.get("/api/updates/windows/x86_64/0.2.0-beta.1").j()["version"], "0.2.0");
  EXPECT_EQ(s.get("/api/updates/windows/x86_64/banana").status, 400);
  // An encoded ../ in the platform segment is not followed into other folders.
  EXPECT_EQ(s.get("/api/updates/windows/..%2f..%2fetc/0.1.0").status, 404);

  auto pkg = s.get("/releases/0.2.0/windows-x86_64/Norvela_0.2.0_x64.msi");
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, "package 0.2.0");
  EXPECT_EQ(s.get("/releases/0.2.0/../../etc/passwd").status, 404);

  // A second server with no releases setting at all.
  ServerProcess none;
  EXPECT_EQ(none.get("/api/updates/windows/x86_64/0.1.7").status, 204) << "no releases folder: nothing newer";
}

TEST(Misc, ServesTheWebApplicationWithRouteFallback) {
  TempDir web;
  fs::create_directories(web.path + "/assets");
  std::ofstream(web.path + "/index.html") << "<!doctype html><div id=root></div>";
  std::ofstream(web.path + "/assets/app-1234.js") << "console.log(1)";
  TempDir outside;
  std::ofstream(outside.path + "/secret.txt") << "secret";
  // A symlink inside the web root points to a file outside it; requesting it must give 404.
  fs::create_symlink(outside.path + "/secret.txt", web.path + "/leak.txt");

  ServerProcess s(Env{{"NORVELA_WEB_ROOT", web.path}});
  // Unknown app routes, with or without a query string, fall back to index.html.
  for (std::string path : {"/", "/app", "/prompter/pair?code=123456", "/handoff?code=x"}) {
    auto r = s.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find("id=root"), std::string::npos) << path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  }
  auto js = s.get("/assets/app-1234.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  // Files under assets are served with a cache-control value that includes immutable.
  EXPECT_NE(js.header("cache-control").find("immutable"), std::string::npos);
  auto head = s.request("HEAD", "/assets/app-1234.js");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the 14-byte length of the file without sending a body.
  EXPECT_EQ(head.header("content-length"), "14");
  // A missing file, dot-dot paths (plain and percent-encoded), the symlink and an encoded NUL all
  // give 404 instead of the index fallback.
  for (std::string bad : {"/assets/missing.js", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/leak.txt", "/a%00b"})
    EXPECT_EQ(s.get(bad).status, 404) << bad;
  // The fallback does not apply under /api: unknown API routes get a JSON 404.
  auto api = s.get("/api/nothing-here");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.j()["message"], "Not found.");
  // A known API path called with a method it does not accept gets 405.
  EXPECT_EQ(s.request("DELETE", "/api/config").status, 405);
}

TEST(Misc, SettingsFromAConfigFileWithEnvironmentOnTop) {
  TempDir dir;
  std::ofstream(dir.path + "/norvela.json") << json{
      {"listen", "127.0.0.1:1"},  // the environment's port 0 wins
      {"origins", {"https://app.example"}},
      {"google", {{"clientId", "from-file"}}},
      {"rateLimits", {{"report", "1/60"}}}}.dump();
  // The client id from the environment overrides the one in the file.
  ServerProcess s(Env{{"NORVELA_CONFIG", dir.path + "/norvela.json"}, {"NORVELA_GOOGLE_CLIENT_ID", "from-env"}});
  EXPECT_EQ(s.get("/api/config").j()["google"], "from-env");
  EXPECT_EQ(s.request("GET", "/api/config", "", {{"Origin", "https://app.example"}}).header("access-control-allow-origin"),
            "https://app.example");
  // The file's report limit of 1 applies, so the second post is refused.
  EXPECT_EQ(s.post("/api/report", {{"message", "m"}}).status, 200);
  EXPECT_EQ(s.post("/api/report", {{"message", "m"}}).status, 429);

  // A broken setting stops the start with a message saying which.
  std::ofstream(dir.path + "/bad.json") << "{ not json";
  // A config file that is not JSON makes ServerProcess throw at start.
  EXPECT_THROW(ServerProcess(Env{{"NORVELA_CONFIG", dir.path + "/bad.json"}}), std::runtime_error);
  try {
    // The rate value lots cannot be read as a limit, so the start must fail with an error that
    // names the rate limit.
    ServerProcess bad(Env{{"NORVELA_RATE_CLAIM", "lots"}});
    ADD_FAILURE() << "started with a bad rate limit";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("rate limit"), std::string::npos) << e.what();
  }
}
