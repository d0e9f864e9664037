// The navigation rule, its frame rules and the window "main".
#include <gtest/gtest.h>

#include <regex>

#include "fake_app.hpp"
#include "host.hpp"
#include "memory_table.hpp"

namespace norvela {
namespace {

TEST(NavigationPolicy, AllowsOwnPagesAndHandsOnlyOpenerSchemesToTheSystem) {
  // Being static, the table lives for the whole program, beyond every RecordingApp built on its
  // context.
  static auto table = testing::make_test_table({{"/index.html", "<p>x</p>"}});
  struct Case {
    std::string url;
    bool allowed;
    // Whether navigation_policy should have passed the URL to the app's open_url, which records it
    // only when the opener scope allows it.
    bool handed_on;
  };
  const std::vector<Case> cases = {
      {"http://norvela.localhost/", true, false},
      {"http://norvela.localhost/app/script/42?x=1#y", true, false},
      {"http://localhost:5173/", true, false},
      {"http://127.0.0.1:8787/some/path", true, false},
      {"https://127.0.0.1/", true, false},
      {"http://a.localhost/", true, false},
      {"HTTP://Dev.LOCALHOST:3000/x", true, false},
      {"data:text/html,hi", true, false},
      {"blob:http://norvela.localhost/1234", true, false},
      {"about:blank", true, false},
      {"asset://localhost/x", true, false},
      {"norvela://localhost/index.html", true, false},
      {"http://localhost.example.com/", false, true},
      {"http://localhost/", true, false},
      {"http://[::1]:8787/", false, true},
      {"https://example.com/page", false, true},
      {"http://evil.com/localhost", false, true},
      {"mailto:hello@example.com", false, true},
      {"tel:+441234567890", false, true},
      {"file:///etc/passwd", false, false},
      {"zoommtg://join?id=1", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    // A fresh app for each case keeps opened holding only this URL's hand-off.
    testing::RecordingApp app(generated_context(table->table));
    EXPECT_EQ(navigation_policy(app, c.url), c.allowed) << c.url;
    if (c.handed_on) {
      ASSERT_EQ(app.opened.size(), 1u) << c.url;
      EXPECT_EQ(app.opened[0], c.url);
    } else {
      EXPECT_TRUE(app.opened.empty()) << c.url;
    }
  }
}

// The frames' content rules must say what the policy says, for addresses as the web view
// spells them (lower-case scheme and host, a path after the host).
TEST(NavigationPolicy, FrameRulesAgreeWithThePolicy) {
  const json rules = json::parse(navigation_frame_rules());
  ASSERT_TRUE(rules.is_array());
  auto loads = [&](const std::string& url) {
    bool blocked = false;
    for (const auto& r : rules) {
      EXPECT_EQ(r["trigger"]["resource-type"], json({"document"}));
      // Matching ignores case, and regex_search finds the filter anywhere in the URL, so the rules
      // must anchor themselves against a local name placed in the path, query, user part or
      // fragment of an outside address.
      const std::regex filter(r["trigger"]["url-filter"].get<std::string>(), std::regex::ECMAScript | std::regex::icase);
      // The last matching rule decides: a later rule that isn't a block undoes an earlier block.
      if (std::regex_search(url, filter)) blocked = r["action"]["type"] == "block";
    }
    return !blocked;
  };
  // Beyond the policy's own cases, this list adds addresses with a local name in the query, the
  // fragment or the user part, or as the prefix of an outside host; navigation_allowed must agree
  // with the rules on each.
  for (const std::string url : {
           "http://norvela.localhost/", "http://norvela.localhost/app/script/42?x=1#y", "http://localhost:5173/",
           "http://127.0.0.1:8787/some/path", "https://127.0.0.1/", "http://a.localhost/", "http://dev.localhost:3000/x",
           "ws://localhost/socket", "http://user@norvela.localhost/", "data:text/html,hi",
           "blob:http://norvela.localhost/1234", "about:blank", "about:srcdoc", "asset://localhost/x",
           "norvela://localhost/index.html", "http://localhost/", "http://localhost.example.com/", "http://[::1]:8787/",
           "https://example.com/page", "http://evil.com/localhost", "http://evil.com/?u=http://localhost/",
           "http://127.0.0.1@evil.com/", "http://127.0.0.1.evil.com/", "http://norvela.localhost.evil.com/",
           "https://evil.com#http://localhost/", "mailto:hello@example.com", "tel:+441234567890", "file:///etc/passwd",
           "zoommtg://join?id=1", "javascript:alert(1)", "https://example.org/embed"})
    EXPECT_EQ(loads(url), navigation_allowed(url)) << url;
}

TEST(MainWindow, IsNorvelaAtItsSizeCentredOnTheEntryPage) {
  static auto table = testing::make_test_table({{"/index.html", "<p>x</p>"}});
  testing::RecordingApp app(generated_context(table->table));
  auto w = main_window_config(app);
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Norvela");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900, 600));
  EXPECT_TRUE(w.center);
  ASSERT_TRUE(w.on_navigation);
  // Every frame's documents are held to the same rule.
  ASSERT_TRUE(w.allows);
  // allows refuses the embed address without handing it on: the only entry in opened afterwards
  // comes from on_navigation.
  EXPECT_FALSE(w.allows("https://example.org/embed"));
  EXPECT_TRUE(w.allows("blob:http://norvela.localhost/1"));
  EXPECT_EQ(w.frame_rules, navigation_frame_rules());
  // on_navigation both refuses the outside page and passes it to the system, leaving it in
  // app.opened.
  EXPECT_FALSE(w.on_navigation("https://example.com/"));
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace norvela
