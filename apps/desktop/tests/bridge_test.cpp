#include <gtest/gtest.h>

#include <fstream>

#include "fake_app.hpp"
#include "host.hpp"
#include "norvela/shell/bridge.hpp"
#include "memory_table.hpp"

namespace norvela {
namespace {

using shell::dispatch_invoke;
using shell::InvokeOrigin;

const std::string kKey = "0123456789abcdefghij";
const InvokeOrigin kApp{"http://norvela.localhost/app", "main"};

testing::RecordingApp make_app() {
  static auto table = testing::make_test_table({{"/index.html", "<p>x</p>"}});
  return testing::RecordingApp(generated_context(table->table), kKey);
}

std::string message(const std::string& cmd, const json& args, const std::string& key = kKey) {
  return json{{"key", key}, {"cmd", cmd}, {"args", args}}.dump();
}

TEST(GeneratedContext, CarriesTheBuildSettingsAndTheGrant) {
  auto app = make_app();
  const auto& c = app.context();
  EXPECT_EQ(c.package.product_name, "Norvela");
  EXPECT_EQ(c.package.version.str(), "0.1.7");
  EXPECT_EQ(c.package.package_name, "norvela-desktop");
  EXPECT_EQ(c.package.description.rfind("Norvela: ", 0), 0u);
  ASSERT_EQ(c.config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.config.updater.endpoints[0].ends_with("/api/updates/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(c.config.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.config.icons.size(), 5u);
  ASSERT_TRUE(c.default_icon);
  EXPECT_EQ(c.default_icon->width, 32);
  EXPECT_EQ(c.default_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(c.grant.commands.size(), 94u);
  EXPECT_EQ(c.grant.windows, std::set<std::string>{"main"});
  EXPECT_EQ(c.grant.origin, "http://norvela.localhost");
  for (const auto& cmd : c.grant.commands) {
    EXPECT_EQ(cmd.find("dialog"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("updater"), std::string::npos) << cmd;
  }
}

TEST(Bridge, RefusesMessagesWithoutThisStartsKeyOrFromOtherOrigins) {
  auto app = make_app();
  const json args = {{"folder", "Nope"}, {"files", json::array()}};
  const std::vector<std::pair<std::string, InvokeOrigin>> refused = {
      {json{{"cmd", "save_pack"}, {"args", args}}.dump(), kApp},
      {message("save_pack", args, "0123456789abcdefghiJ"), kApp},
      {message("save_pack", args, ""), kApp},
      {json{{"key", 5}, {"cmd", "save_pack"}}.dump(), kApp},
      {message("save_pack", args), {"http://127.0.0.1:8787/", "main"}},
      {message("save_pack", args), {"https://norvela.localhost/", "main"}},
      {message("save_pack", args), {"http://evil.localhost/", "main"}},
      {message("save_pack", args), {"http://norvela.localhost.evil.com/", "main"}},
      {message("save_pack", args), {"about:blank", "main"}},
      {"not json", kApp},
  };
  for (const auto& [raw, from] : refused) {
    auto reply = dispatch_invoke(app, invoke_handler, raw, from);
    EXPECT_FALSE(reply.ok) << raw << " from " << from.page_url;
  }
  auto ok = dispatch_invoke(app, invoke_handler, message("plugin:app|version", json::object()), kApp);
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, "0.1.7");
}

TEST(Bridge, GrantsPackCommandsAndCoreQueriesButNoDialogsOrUpdates) {
  auto app = make_app();
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:app|name", {}, true, ""},
      {"plugin:app|identifier", {}, true, ""},
      {"plugin:dialog|message", {{"message", "hi"}}, false, "plugin:dialog|message not allowed"},
      {"plugin:dialog|ask", {}, false, "plugin:dialog|ask not allowed"},
      {"plugin:dialog|open", {}, false, "plugin:dialog|open not allowed"},
      {"plugin:updater|check", {}, false, "plugin:updater|check not allowed"},
      {"plugin:updater|download_and_install", {}, false, "plugin:updater|download_and_install not allowed"},
      {"plugin:fs|read_file", {{"path", "/etc/passwd"}}, false, "plugin:fs|read_file not allowed"},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}}, true, ""},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", json::object(), false, "command plugin:opener|open_url missing required key url"},
      {"reveal_pack", {{"path", "/etc"}}, false, "That folder isn’t one of your packs."},
      {"no_such_command", {}, false, "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    auto reply = dispatch_invoke(app, invoke_handler, message(c.cmd, c.args), kApp);
    EXPECT_EQ(reply.ok, c.ok) << c.cmd << ": " << reply.error;
    if (!c.ok) EXPECT_EQ(reply.error, c.error) << c.cmd;
  }
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/"});
  // The grant is for the window "main" only.
  auto other = dispatch_invoke(app, invoke_handler, message("plugin:app|name", json::object()),
                               {"http://norvela.localhost/", "second"});
  EXPECT_FALSE(other.ok);
}

TEST(Bridge, RefusesAKeyGivenTwiceInThePacksFiles) {
  auto app = make_app();
  std::string raw = "{\"key\":\"" + kKey +
                    "\",\"cmd\":\"save_pack\",\"args\":{\"folder\":\"Twice\",\"files\":[{\"path\":\"a\",\"path\":\"b\","
                    "\"bytes\":[1]}]}}";
  auto reply = dispatch_invoke(app, invoke_handler, raw, kApp);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "invalid args `files` for command `save_pack`: duplicate field `path`");
  // Repeats elsewhere in the message are not the arguments' business.
  std::string twice_folder = "{\"key\":\"" + kKey +
                             "\",\"cmd\":\"save_pack\",\"args\":{\"folder\":\"A\",\"folder\":\"B\",\"files\":[]}}";
  EXPECT_EQ(dispatch_invoke(app, invoke_handler, twice_folder, kApp).error,
            "invalid args `folder` for command `save_pack`: duplicate field `folder`");
}

TEST(Bridge, ReadsPackBytesAsThePageSendsThem) {
  auto app = make_app();
  auto save = [&](const std::string& bytes) {
    std::string raw = "{\"key\":\"" + kKey + "\",\"cmd\":\"save_pack\",\"args\":{\"folder\":\"Raw\",\"files\":[{\"path\":\"b.bin\",\"bytes\":" + bytes + "}]}}";
    return dispatch_invoke(app, invoke_handler, raw, kApp);
  };
  auto ok = save("[0,104,105,255]");
  ASSERT_TRUE(ok.ok) << ok.error;
  std::ifstream in(*packs_root().value / "Raw" / "b.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string("\0hi\xff", 4));
  EXPECT_EQ(save("[1,256]").error, "invalid args `files` for command `save_pack`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(save("[1.5]").error, "invalid args `files` for command `save_pack`: invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(save("[1,-2]").error, "invalid args `files` for command `save_pack`: invalid value: integer `-2`, expected u8");
  EXPECT_EQ(save("\"AQI=\"").error, "invalid args `files` for command `save_pack`: invalid type: string \"AQI=\", expected a sequence");
}

TEST(Bridge, PageScriptCarriesTheKeyAndTheInvokeFunction) {
  std::string script = shell::bridge_script(kKey, "linux");
  EXPECT_NE(script.find("\"" + kKey + "\""), std::string::npos);
  EXPECT_NE(script.find("__NORVELA__"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.norvela"), std::string::npos);
  // The page's half knows neither the key nor the handler.
  std::string page = shell::page_bridge_script("linux");
  EXPECT_NE(page.find("__NORVELA__"), std::string::npos);
  EXPECT_EQ(page.find(kKey), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
}

TEST(OpenerScope, OpensOnlyMailtoTelHttpAndHttps) {
  auto app = make_app();
  for (std::string ok : {"mailto:a@b.c", "tel:123", "http://x.org/", "https://x.org/a?b"})
    EXPECT_TRUE(shell::in_opener_scope(app.context(), ok)) << ok;
  for (std::string no : {"file:///etc/passwd", "ftp://x.org/", "javascript:1", "smb://host/share", "HTTPS://x"})
    EXPECT_FALSE(shell::in_opener_scope(app.context(), no)) << no;
}

}  // namespace
}  // namespace norvela
