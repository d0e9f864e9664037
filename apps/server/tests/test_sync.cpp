// Script sync: versions, conflict rules, deletions, pull pages, isolation, restart, usage.
#include <set>

#include "testkit.hpp"

using namespace nt;

namespace {
// Each server below starts with this sign-in rate setting layered over the defaults that
// ServerProcess::start sets.
const Env kEnv = {{"NORVELA_RATE_SIGNIN", "1000/60"}};

// One push entry with createdAt 1000, folder Work and tags a, b held fixed, so entries differ only
// in id, base version, title, body and updatedAt; updatedAt decides which side wins a stale edit
// below.
json change(const std::string& id, int64_t base, const std::string& body, int64_t updatedAt,
            const std::string& title = "Title") {
  return {{"id", id},         {"baseVersion", base}, {"deleted", false}, {"title", title},    {"body", body},
          {"folder", "Work"}, {"tags", {"a", "b"}},  {"createdAt", 1000}, {"updatedAt", updatedAt}};
}
// A removal entry: its content fields are blank and its updatedAt is 5000, and only id and base
// matter to the tests.
json deletion(const std::string& id, int64_t base) {
  return {{"id", id}, {"baseVersion", base}, {"deleted", true}, {"title", ""}, {"body", ""}, {"folder", ""},
          {"tags", json::array()}, {"createdAt", 0}, {"updatedAt", 5000}};
}
// Flags any non-200 answer without stopping the test, then hands back the per-change results, one
// for each entry and in the order sent.
json push(const ServerProcess& s, const std::string& token, json changes, const std::string& device = "Desk") {
  auto r = s.post("/api/sync/push", {{"deviceName", device}, {"changes", changes}}, token);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.j()["results"];
}
// Every script of the account, following pages to the end.
std::map<std::string, json> pullAll(const ServerProcess& s, const std::string& token, int64_t since = 0) {
  // Keyed by id, so a script seen on several pages keeps its last copy.
  std::map<std::string, json> out;
  // Caps the walk at 100 pages so a server that keeps answering more:true fails the checks instead
  // of hanging.
  for (int guard = 0; guard < 100; ++guard) {
    auto r = s.get("/api/sync/pull?since=" + std::to_string(since), token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.j();
    for (auto& sc : j["scripts"]) out[sc["id"]] = sc;
    since = j["cursor"];
    if (!j["more"].get<bool>()) break;
  }
  return out;
}
// Bodies of the live scripts only (deletedAt null), sorted so the checks don't depend on id order.
std::vector<std::string> bodies(const std::map<std::string, json>& all) {
  std::vector<std::string> b;
  for (auto& [_, s] : all)
    if (s["deletedAt"].is_null()) b.push_back(s["body"]);
  std::sort(b.begin(), b.end());
  return b;
}
}  // namespace

TEST(Sync, PushThenPullRoundTrip) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  auto res = push(s, a.token, {change("s1", 0, "First body", 2000, "One"), change("s2", 0, "Second", 2000, "Two")});
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0]["id"], "s1");
  EXPECT_EQ(res[0]["status"], "ok");
  // Versions come from one rising sequence: the second change in the same push gets a larger one
  // than the first.
  EXPECT_GT(res[1]["version"].get<int64_t>(), res[0]["version"].get<int64_t>());

  auto first = s.get("/api/sync/pull?since=0", a.token).j();
  ASSERT_EQ(first["scripts"].size(), 2u);
  // Scripts come back in version order, so s1 (pushed first) is entry 0.
  auto& one = first["scripts"][0];
  EXPECT_EQ(one, (json{{"id", "s1"}, {"title", "One"}, {"body", "First body"}, {"folder", "Work"}, {"tags", {"a", "b"}},
                       {"createdAt", 1000}, {"updatedAt", 2000}, {"version", res[0]["version"]}, {"deletedAt", nullptr}}));
  EXPECT_EQ(first["more"], false);
  const int64_t cursor = first["cursor"];
  // The cursor is the highest version handed out, so a later pull starts just past it.
  EXPECT_EQ(cursor, res[1]["version"].get<int64_t>());
  auto none = s.get("/api/sync/pull?since=" + std::to_string(cursor), a.token).j();
  EXPECT_TRUE(none["scripts"].empty());
  EXPECT_EQ(none["cursor"], cursor);

  // A change resting on the current version is taken.
  res = push(s, a.token, {change("s1", res[0]["version"], "Edited", 3000, "One")});
  EXPECT_EQ(res[0]["status"], "ok");
  auto after = s.get("/api/sync/pull?since=" + std::to_string(cursor), a.token).j();
  ASSERT_EQ(after["scripts"].size(), 1u);
  EXPECT_EQ(after["scripts"][0]["body"], "Edited");
  EXPECT_EQ(after["scripts"][0]["version"], res[0]["version"]);

  // Missing and unknown tokens are both refused with 401 before the body is read; a since that is
  // not a number gives 400.
  EXPECT_EQ(s.get("/api/sync/pull?since=0").status, 401);
  EXPECT_EQ(s.get("/api/sync/pull?since=0", "forged-token").status, 401);
  EXPECT_EQ(s.post("/api/sync/push", {{"changes", json::array()}}).status, 401);
  EXPECT_EQ(s.get("/api/sync/pull?since=abc", a.token).status, 400);
}

TEST(Sync, ConcurrentEditsFromTwoDevicesLoseNothing) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  // Version of the first save, which both later devices use as their base.
  const int64_t v1 = push(s, a.token, {change("x", 0, "base text", 1000)})[0]["version"];

  // Device A edits first and wins the race to the server.
  auto ra = push(s, a.token, {change("x", v1, "edit from A", 2000)}, "Desk");
  EXPECT_EQ(ra[0]["status"], "ok");
  const int64_t v2 = ra[0]["version"];

  // Device B still rests on v1 but has pulled past v2 while its edit waited (it skips ids it is
  // about to push). Its edit is older: refused, kept as a copy, and the winner comes back to B.
  const int64_t cursorB = s.get("/api/sync/pull?since=0", a.token).j()["cursor"];
  // B's cursor is already past A's save, so B sees x again only if the server gives it a newer
  // version.
  EXPECT_GE(cursorB, v2);
  auto rb = push(s, a.token, {change("x", v1, "older edit from B", 1500)}, "Tablet");
  EXPECT_EQ(rb[0]["status"], "conflict");
  // A refused change still moves x to a new version, which is what makes A's text reach B's pull
  // from cursorB.
  EXPECT_GT(rb[0]["version"].get<int64_t>(), v2);
  auto sinceB = pullAll(s, a.token, cursorB);
  ASSERT_EQ(sinceB.count("x"), 1u);
  EXPECT_EQ(sinceB["x"]["body"], "edit from A");
  EXPECT_EQ(sinceB["x"]["version"], rb[0]["version"]);
  auto all = pullAll(s, a.token);
  EXPECT_EQ(all["x"]["body"], "edit from A");
  // B's refused text survives as a second live script, so nothing typed is lost.
  EXPECT_EQ(bodies(all), (std::vector<std::string>{"edit from A", "older edit from B"}));
  int copies = 0;
  for (auto& [id, sc] : all)
    if (sc["title"] == "Title (conflicted copy)") {
      ++copies;
      EXPECT_EQ(sc["body"], "older edit from B");
    }
  EXPECT_EQ(copies, 1);

  // The same refused push again (its answer was lost) makes no second copy.
  EXPECT_EQ(push(s, a.token, {change("x", v1, "older edit from B", 1500)}, "Tablet")[0]["status"], "conflict");
  // Same script count as before: the repeated refusal found its copy and made no new one.
  EXPECT_EQ(pullAll(s, a.token).size(), all.size());

  // A stale edit that is newer wins, and the text it replaces is kept.
  auto rc = push(s, a.token, {change("x", v1, "newest edit from C", 9000)}, "Phone");
  EXPECT_EQ(rc[0]["status"], "ok");
  all = pullAll(s, a.token);
  EXPECT_EQ(all["x"]["body"], "newest edit from C");
  EXPECT_EQ(bodies(all), (std::vector<std::string>{"edit from A", "newest edit from C", "older edit from B"}));

  // A stale change with the very same text is simply in step.
  auto same = push(s, a.token, {change("x", v1, "newest edit from C", 100)});
  EXPECT_EQ(same[0]["status"], "ok");
  EXPECT_EQ(pullAll(s, a.token).size(), all.size());
}

TEST(Sync, DeletionsAndStaleDeletions) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  auto r = push(s, a.token, {change("gone", 0, "to delete", 1000), change("kept", 0, "v1", 1000)});
  const int64_t goneV = r[0]["version"], keptV = r[1]["version"];
  push(s, a.token, {change("kept", keptV, "edited elsewhere", 2000)});

  // never-seen with base 4 has no row to remove; the answer is ok and no row is created.
  auto d = push(s, a.token, {deletion("gone", goneV), deletion("kept", keptV), deletion("never-seen", 4)});
  EXPECT_EQ(d[0]["status"], "ok");
  EXPECT_GT(d[0]["version"].get<int64_t>(), goneV);
  EXPECT_EQ(d[1]["status"], "conflict") << "a stale deletion never removes a newer edit";
  EXPECT_EQ(d[2]["status"], "ok");
  auto all = pullAll(s, a.token);
  EXPECT_FALSE(all["gone"]["deletedAt"].is_null());
  EXPECT_EQ(all["gone"]["body"], "");
  EXPECT_TRUE(all["kept"]["deletedAt"].is_null());
  EXPECT_EQ(all["kept"]["body"], "edited elsewhere");
  EXPECT_EQ(all.count("never-seen"), 0u);

  // Deleting again is harmless; an edit made before the deletion stays a copy, a later one brings it back.
  EXPECT_EQ(push(s, a.token, {deletion("gone", goneV)})[0]["status"], "ok");
  // updatedAt 1500 falls before the deletion time, so the edit is refused and kept as a copy
  // instead of reviving the script.
  EXPECT_EQ(push(s, a.token, {change("gone", goneV, "edited before the delete", 1500)})[0]["status"], "conflict");
  // Wall clock plus a minute, which lands after the stored deletion time however the server
  // stamped it.
  const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 60000;
  auto back = push(s, a.token, {change("gone", goneV, "edited after the delete", later)});
  EXPECT_EQ(back[0]["status"], "ok");
  all = pullAll(s, a.token);
  EXPECT_TRUE(all["gone"]["deletedAt"].is_null());
  EXPECT_EQ(all["gone"]["body"], "edited after the delete");
  // Three live texts: the revived script, the refused edit's copy, and kept's edit from earlier.
  EXPECT_EQ(bodies(all), (std::vector<std::string>{"edited after the delete", "edited before the delete",
                                                   "edited elsewhere"}));
}

TEST(Sync, PullPagesInOrderAndAccountsStayApart) {
  ServerProcess s(kEnv);
  auto a = signUp(s), b = signUp(s);
  int n = 0;
  // 450 scripts in three pushes; each gets updatedAt 1000 + n and a distinct id and body.
  for (int round : {200, 200, 50}) {
    json changes = json::array();
    for (int i = 0; i < round; ++i, ++n) changes.push_back(change("id-" + std::to_string(n), 0, "body " + std::to_string(n), 1000 + n));
    auto res = push(s, a.token, changes);
    ASSERT_EQ(res.size(), static_cast<size_t>(round));
  }
  json tooMany = json::array();
  // 201 changes in one push are refused outright with 400.
  for (int i = 0; i < 201; ++i) tooMany.push_back(change("t" + std::to_string(i), 0, "x", 1));
  EXPECT_EQ(s.post("/api/sync/push", {{"deviceName", "D"}, {"changes", tooMany}}, a.token).status, 400);

  std::vector<size_t> pages;
  std::vector<int64_t> versions;
  int64_t since = 0;
  while (true) {
    auto j = s.get("/api/sync/pull?since=" + std::to_string(since), a.token).j();
    pages.push_back(j["scripts"].size());
    for (auto& sc : j["scripts"]) versions.push_back(sc["version"]);
    // Each page must move the cursor forward, or the loop would never end.
    EXPECT_GT(j["cursor"].get<int64_t>(), since);
    since = j["cursor"];
    if (!j["more"].get<bool>()) break;
  }
  // Pages hold up to 200 scripts, so 450 split into 200, 200 and 50.
  EXPECT_EQ(pages, (std::vector<size_t>{200, 200, 50}));
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
  // 450 distinct versions: no two scripts share one, even within one push.
  EXPECT_EQ(std::set<int64_t>(versions.begin(), versions.end()).size(), 450u);

  // Another account sees none of it, and the same id in its own library is its own script.
  EXPECT_TRUE(pullAll(s, b.token).empty());
  // Ids are scoped to an account: B's id-0 is a new script and leaves A's untouched.
  EXPECT_EQ(push(s, b.token, {change("id-0", 0, "B's own", 1)})[0]["status"], "ok");
  EXPECT_EQ(pullAll(s, a.token)["id-0"]["body"], "body 0");
  EXPECT_EQ(pullAll(s, b.token).size(), 1u);
}

TEST(Sync, RestartKeepsEverything) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  push(s, a.token, {change("keep", 0, "survives a restart", 1000)});
  // The server comes back on the same port and the same database file in the test's directory.
  s.restart();
  auto all = pullAll(s, a.token);  // the session survives too
  EXPECT_EQ(all["keep"]["body"], "survives a restart");
  // The password is the one signUp always uses.
  auto in = s.post("/api/auth/sign-in/email", {{"email", a.email}, {"password", "correct horse"}});
  EXPECT_EQ(in.status, 200);
  // The sequence goes on after a restart: a new change gets a later version.
  auto r = push(s, a.token, {change("keep", all["keep"]["version"], "again", 2000)});
  EXPECT_GT(r[0]["version"].get<int64_t>(), all["keep"]["version"].get<int64_t>());
}

TEST(Sync, UsageTake) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  // seconds must be a JSON number and not negative; a string or -1 gives 400, and no token gives
  // 401.
  EXPECT_EQ(s.post("/api/usage/take", {{"seconds", 42}}, a.token).status, 200);
  EXPECT_EQ(s.post("/api/usage/take", {{"seconds", 42}}).status, 401);
  EXPECT_EQ(s.post("/api/usage/take", {{"seconds", "42"}}, a.token).status, 400);
  EXPECT_EQ(s.post("/api/usage/take", {{"seconds", -1}}, a.token).status, 400);
}

TEST(Sync, RacingDevicesOnOneScriptLoseNothing) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  const int64_t v0 = push(s, a.token, {change("race", 0, "start", 1000)})[0]["version"];
  std::mutex m;
  std::vector<std::string> refused, lastOf(2);
  // Each thread plays one device: 25 edits to the same script, each resting on whatever version
  // its last answer gave.
  auto device = [&](int d) {
    int64_t base = v0;
    for (int i = 0; i < 25; ++i) {
      const std::string body = "device " + std::to_string(d) + " edit " + std::to_string(i);
      // Device 0 edits at 2000, 2010, 2020 and so on, device 1 one millisecond later each time, so
      // neither is always newer.
      const int64_t at = 2000 + i * 10 + d;  // both devices edit at nearly the same times
      auto r = s.post("/api/sync/push", {{"deviceName", "D" + std::to_string(d)}, {"changes", {change("race", base, body, at)}}},
                      a.token).j()["results"][0];
      // The lock covers the shared refused list and lastOf; base is local to each thread.
      std::lock_guard<std::mutex> g(m);
      lastOf[d] = body;
      if (r["status"] == "conflict") refused.push_back(body);
      // As the client does: an accepted change moves its version on, a refused one leaves it at 0.
      base = r["status"] == "ok" ? r["version"].get<int64_t>() : 0;
    }
  };
  std::thread t0(device, 0), t1(device, 1);
  t0.join();
  t1.join();
  auto all = bodies(pullAll(s, a.token));
  std::set<std::string> present(all.begin(), all.end());
  // Every refused text and each device's final edit must still be some live script's body.
  for (auto& b : refused) EXPECT_TRUE(present.count(b)) << "refused text lost: " << b;
  for (auto& b : lastOf) EXPECT_TRUE(present.count(b)) << "last edit lost: " << b;
}

TEST(Sync, AWholeLibraryInOnePushWithItsLengthDeclared) {
  ServerProcess s(kEnv);
  auto a = signUp(s);
  const char* words[] = {"the", "reader", "follows", "every", "paragraph", "while", "prompting", "slowly"};
  // Cycles through the eight words by (i*7 + seed) % 8 and ends every 60th word with a blank line,
  // so different seeds give different texts.
  auto text = [&](int count, int seed) {
    std::string t;
    for (int i = 0; i < count; ++i) {
      t += words[(i * 7 + seed) % 8];
      t += (i % 60 == 59) ? "\n\n" : " ";
    }
    return t;
  };
  // A first sync: 200 scripts of 700 words, about 1 MB, sent with a Content-Length as browsers do.
  json library = json::array();
  for (int i = 0; i < 200; ++i) library.push_back(change("lib" + std::to_string(i), 0, text(700, i), 2000, "Script"));
  // 200 scripts of 700 words serialise to more than 1 MB, as the assert below checks.
  const std::string body = json{{"deviceName", "Desk"}, {"changes", library}}.dump();
  ASSERT_GT(body.size(), 1000000u);
  // postRaw sends it as a single body with its length set by prepare_payload in request.
  auto r = s.postRaw("/api/sync/push", body, a.token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  ASSERT_EQ(r.j()["results"].size(), 200u);
  for (auto& one : r.j()["results"]) EXPECT_EQ(one["status"], "ok");

  // One long script on its own.
  const std::string longScript = text(10000, 3);
  const std::string single = json{{"deviceName", "Desk"}, {"changes", {change("long", 0, longScript, 3000)}}}.dump();
  // One script alone over 64 KiB must also be accepted.
  ASSERT_GT(single.size(), 64u * 1024);
  ASSERT_EQ(s.postRaw("/api/sync/push", single, a.token).status, 200);

  auto all = pullAll(s, a.token);
  // 200 library scripts plus the long one.
  ASSERT_EQ(all.size(), 201u);
  EXPECT_EQ(all["long"]["body"], longScript);
  EXPECT_EQ(all["lib199"]["body"], text(700, 199));

  // Other paths keep their small limits, and the push keeps its own.
  EXPECT_EQ(s.postRaw("/api/auth/sign-in/email", "{\"email\":\"" + std::string(70 * 1024, 'a') + "\"}").status, 413);
  // One byte over 16 MiB is refused with 413 on the push path as well.
  EXPECT_EQ(s.postRaw("/api/sync/push", std::string((16u << 20) + 1, ' '), a.token).status, 413);
}
