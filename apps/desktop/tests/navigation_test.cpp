#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "host.hpp"
#include "test_table.hpp"

namespace norvela {
namespace {

TEST(NavigationPolicy, AllowsOwnPagesAndHandsOnlyOpenerSchemesToTheSystem) {
  static auto table = testing::make_test_table({{"/index.html", "<p>x</p>"}});
  struct Case {
    std::string url;
    bool allowed;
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
  EXPECT_FALSE(w.on_navigation("https://example.com/"));
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace norvela
