/*
 * Tests the shell's command bridge. dispatch_invoke and receive_message check each message's key,
 * origin and window; the generated grant decides which commands pass; and the code checks how JSON
 * arguments and byte arrays are read. Large payloads come in as numbered base64 pieces, held in
 * shell::Uploads until a later command names their parts through placeholders. Each test builds a
 * RecordingApp from the generated context of a one-page table and a fixed key, then compares
 * reply.ok and the exact error text. In the upload tests, pieces come first and the command last.
 * The Uploads object is the state they share, and its count and staged bytes are checked after
 * each step.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fake_app.hpp"
#include "host.hpp"
#include "memory_table.hpp"
#include "norvela/shell/bridge.hpp"

namespace norvela {
namespace {

using shell::dispatch_invoke;
using shell::InvokeOrigin;

// Every accepted message carries exactly this text. The refused cases change the case of one
// character, leave it empty or leave it out.
const std::string kKey = "0123456789abcdefghij";
// The page URL and window name a message is taken to come from. The grant expects this origin and
// the window "main".
const InvokeOrigin kApp{"http://norvela.localhost/app", "main"};

testing::RecordingApp make_app() {
  // Static, so the table is built once for the run and every app made here reads the same pages.
  // Each call still returns a new RecordingApp.
  static auto table = testing::make_test_table({{"/index.html", "<p>x</p>"}});
  return testing::RecordingApp(generated_context(table->table), kKey);
}

// Builds a well-formed invoke message; the key defaults to the good one.
std::string message(const std::string& cmd, const json& args, const std::string& key = kKey) {
  return json{{"key", key}, {"cmd", cmd}, {"args", args}}.dump();
}

// Checks the generated context against the build settings. The grant allows only the window "main"
// and only the app's origin, and the loop checks that no granted command name contains "dialog" or
// "updater".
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

// Each entry breaks exactly one rule: no key, a key that is almost right, an empty key, a key that
// isn't text, a foreign or https origin, a look-alike suffix, about:blank, or text that isn't
// JSON.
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
  // A good message from the same app goes through, so the refusals above are caused by the broken
  // parts alone.
  auto ok = dispatch_invoke(app, invoke_handler, message("plugin:app|version", json::object()), kApp);
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, "0.1.7");
}

// The opener accepts https but not file URLs, and it needs the url key. reveal_pack refuses paths
// outside the packs, and unknown commands report "not found".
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
    // The error text is compared only for refused cases; allowed ones may return any value.
    if (!c.ok) EXPECT_EQ(reply.error, c.error) << c.cmd;
  }
  // The refused file URL never reached the app's opener, so only the https URL was recorded.
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/"});
  // The grant is for the window "main" only.
  auto other = dispatch_invoke(app, invoke_handler, message("plugin:app|name", json::object()),
                               {"http://norvela.localhost/", "second"});
  EXPECT_FALSE(other.ok);
}

TEST(Bridge, RefusesAKeyGivenTwiceInThePacksFiles) {
  auto app = make_app();
  // Built by hand, because a json object can't hold the same key twice. Only the raw text can
  // carry the repeated "path".
  std::string raw = "{\"key\":\"" + kKey +
                    "\",\"cmd\":\"save_pack\",\"args\":{\"folder\":\"Twice\",\"files\":[{\"path\":\"a\",\"path\":\"b\","
                    "\"bytes\":[1]}]}}";
  auto reply = dispatch_invoke(app, invoke_handler, raw, kApp);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "invalid args `files` for command `save_pack`: duplicate field `path`");
  // Repeats elsewhere in the message are not the arguments' business.
  std::string twice_folder =
      "{\"key\":\"" + kKey + "\",\"cmd\":\"save_pack\",\"args\":{\"folder\":\"A\",\"folder\":\"B\",\"files\":[]}}";
  // A repeat in args is reported against that argument, so the check looks at the raw text of each
  // argument.
  EXPECT_EQ(dispatch_invoke(app, invoke_handler, twice_folder, kApp).error,
            "invalid args `folder` for command `save_pack`: duplicate field `folder`");
}

TEST(Bridge, ReadsPackBytesAsThePageSendsThem) {
  auto app = make_app();
  // Puts the bytes text into a save_pack message as it stands, so malformed byte lists reach the
  // parser unchanged.
  auto save = [&](const std::string& bytes) {
    std::string raw =
        "{\"key\":\"" + kKey +
        "\",\"cmd\":\"save_pack\",\"args\":{\"folder\":\"Raw\",\"files\":[{\"path\":\"b.bin\",\"bytes\":" + bytes +
        "}]}}";
    return dispatch_invoke(app, invoke_handler, raw, kApp);
  };
  auto ok = save("[0,104,105,255]");
  ASSERT_TRUE(ok.ok) << ok.error;
  // Pack files go under the packs root, in a folder named by the folder argument; the file path
  // inside it comes from the files entry.
  std::ifstream in(*packs_root().value / "Raw" / "b.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length must be given because the first byte is a zero, which would end a C string.
  EXPECT_EQ(got, std::string("\0hi\xff", 4));
  // Each byte must be a whole number from 0 to 255 inside an array. 256, -2, 1.5 and a string are
  // refused with the parser's own message.
  EXPECT_EQ(save("[1,256]").error,
            "invalid args `files` for command `save_pack`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(save("[1.5]").error,
            "invalid args `files` for command `save_pack`: invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(save("[1,-2]").error,
            "invalid args `files` for command `save_pack`: invalid value: integer `-2`, expected u8");
  EXPECT_EQ(save("\"AQI=\"").error,
            "invalid args `files` for command `save_pack`: invalid type: string \"AQI=\", expected a sequence");
}

// Standard base64. Each group of three bytes becomes a 24-bit number cut into four 6-bit indices,
// and a short last group is padded with '='. For {1}: n = 65536, so the indices are 0 and 16,
// giving "AQ", followed by "==".
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // bytes[i] is promoted to int before the shift, so shifting by 16 keeps every bit.
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

// One key serves two purposes. In a piece, its value is the chunk's base64 text; in a command's
// args, its value is the number of an uploaded part, which stands in for the bytes.
const std::string kBytes(shell::kBytesKey);

// One piece of an upload and the command that follows it, as the bridge's world sends them.
std::string piece(const std::string& upload, const json& seq, const json& part, const std::vector<std::uint8_t>& bytes,
                  const std::string& key = kKey) {
  // seq counts the pieces of one upload with no gaps; part names the buffer the chunk extends. The
  // tests accept the current part or the next one, never a jump ahead or a step back.
  return json{{"key", key}, {"upload", upload}, {"seq", seq}, {"part", part}, {"chunk", {{kBytes, base64(bytes)}}}}
      .dump();
}
std::string uploaded_command(const std::string& upload, const std::string& cmd, const json& args) {
  // The inner command goes in as a JSON string. The case where it is given as an object is
  // refused.
  return json{{"key", kKey}, {"upload", upload}, {"command", message(cmd, args)}}.dump();
}
json placeholder(int n) {
  // Stands for the bytes of part n of the named upload, to be put in place when the command runs.
  return json{{kBytes, n}};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Bridge, PutsUploadedPiecesBackTogetherForTheCommandThatNamesThem) {
  auto app = make_app();
  shell::Uploads uploads;
  std::vector<std::uint8_t> big(2500);
  // The i / 256 term makes each run of 256 bytes differ from the others, so a piece joined at the
  // wrong offset would change the file.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<std::uint8_t>(big.begin() + from, big.begin() + to);
  };
  // seq runs 0 to 4. Part 0 gets three pieces, 2500 bytes in all; part 1 gets none; part 2 gets
  // two bytes.
  for (const auto& raw : {piece("p1", 0, 0, slice(0, 1000)), piece("p1", 1, 0, slice(1000, 2000)),
                          piece("p1", 2, 0, slice(2000, 2500)), piece("p1", 3, 1, {}), piece("p1", 4, 2, {'h', 'i'})}) {
    auto r = shell::receive_message(app, invoke_handler, uploads, raw, kApp);
    ASSERT_TRUE(r.ok) << r.error;
    // A piece is only stored, so its reply carries no value.
    EXPECT_TRUE(r.value.is_null());
  }
  // A plain command in between goes through as ever, and leaves the upload alone.
  EXPECT_EQ(
      shell::receive_message(app, invoke_handler, uploads, message("plugin:app|version", json::object()), kApp).value,
      "0.1.7");
  // Parts are used out of order: part 2 becomes notes.txt, part 0 the big file, and the empty part
  // 1 an empty file.
  const json args = {{"folder", "Uploaded"},
                     {"files",
                      {{{"path", "notes.txt"}, {"bytes", placeholder(2)}},
                       {{"path", "video/big.bin"}, {"bytes", placeholder(0)}},
                       {{"path", "empty.bin"}, {"bytes", placeholder(1)}}}}};
  auto saved = shell::receive_message(app, invoke_handler, uploads, uploaded_command("p1", "save_pack", args), kApp);
  ASSERT_TRUE(saved.ok) << saved.error;
  const auto dir = *packs_root().value / "Uploaded";
  // A successful save replies with the path of the pack's folder.
  EXPECT_EQ(saved.value, dir.string());
  EXPECT_EQ(read_file(dir / "video" / "big.bin"), std::string(big.begin(), big.end()));
  EXPECT_EQ(read_file(dir / "notes.txt"), "hi");
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);
  // The command took the upload: it can't be used twice.
  EXPECT_EQ(uploads.size(), 0u);
  EXPECT_EQ(shell::receive_message(app, invoke_handler, uploads, uploaded_command("p1", "save_pack", args), kApp).error,
            "The command message isn’t valid.");
}

// Each case gives messages accepted first, then one that must be refused with a given error, and
// the number of uploads left after it.
TEST(Bridge, KeepsNoUploadFromOtherOriginsWithoutTheKeyOrOutOfOrder) {
  auto app = make_app();
  const std::string invalid = "The command message isn’t valid.";
  const json one_file = {{"folder", "Refused upload"}, {"files", {{{"path", "a.bin"}, {"bytes", placeholder(0)}}}}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, InvokeOrigin>> before;  // accepted first
    std::string raw;
    InvokeOrigin from;
    std::string error;
    std::size_t kept = 0;  // uploads still kept afterwards
  };
  const InvokeOrigin foreign{"http://127.0.0.1:8787/", "main"};
  const std::vector<Case> cases = {
      {"piece from another origin",
       {},
       piece("p1", 0, 0, {1, 2}),
       foreign,
       "Commands are only taken from Norvela’s own pages."},
      {"piece from a look-alike origin",
       {},
       piece("p1", 0, 0, {1, 2}),
       {"http://norvela.localhost.evil.com/", "main"},
       "Commands are only taken from Norvela’s own pages."},
      {"piece with another key",
       {},
       piece("p1", 0, 0, {1, 2}, "0123456789abcdefghiJ"),
       kApp,
       "The command didn’t carry this start’s invoke key."},
      {"piece without a key",
       {},
       json{{"upload", "p1"}, {"part", 0}, {"chunk", {{kBytes, "AQI="}}}}.dump(),
       kApp,
       "The command didn’t carry this start’s invoke key."},
      {"piece with bad base64",
       {},
       json{{"key", kKey}, {"upload", "p1"}, {"seq", 0}, {"part", 0}, {"chunk", {{kBytes, "AQI"}}}}.dump(),
       kApp,
       invalid},
      {"piece without a part",
       {},
       json{{"key", kKey}, {"upload", "p1"}, {"seq", 0}, {"chunk", {{kBytes, "AQI="}}}}.dump(),
       kApp,
       invalid},
      {"negative part", {}, piece("p1", 0, -1, {1}), kApp, invalid},
      {"part as text", {}, piece("p1", 0, "0", {1}), kApp, invalid},
      {"upload name not a text",
       {},
       json{{"key", kKey}, {"upload", 1}, {"seq", 0}, {"part", 0}, {"chunk", {{kBytes, "AQI="}}}}.dump(),
       kApp,
       invalid},
      {"a later part first", {}, piece("p1", 0, 1, {1}), kApp, invalid},
      {"a part skipped", {{piece("p1", 0, 0, {1}), kApp}}, piece("p1", 1, 2, {1}), kApp, invalid},
      {"going back to an earlier part",
       {{piece("p1", 0, 0, {1}), kApp}, {piece("p1", 1, 1, {2}), kApp}},
       piece("p1", 2, 0, {3}),
       kApp,
       invalid},
      {"piece without its number",
       {},
       json{{"key", kKey}, {"upload", "p1"}, {"part", 0}, {"chunk", {{kBytes, "AQI="}}}}.dump(),
       kApp,
       invalid},
      {"the same piece twice", {{piece("p1", 0, 0, {1, 2}), kApp}}, piece("p1", 0, 0, {1, 2}), kApp, invalid},
      {"an empty piece twice", {{piece("p1", 0, 0, {}), kApp}}, piece("p1", 0, 0, {}), kApp, invalid},
      {"a piece skipped", {{piece("p1", 0, 0, {1}), kApp}}, piece("p1", 2, 0, {3}), kApp, invalid},
      {"a piece of more than 4 MiB",
       {},
       piece("p1", 0, 0, std::vector<std::uint8_t>(shell::kUploadPieceBytes + 1, 7)),
       kApp,
       invalid},
      {"command naming no upload", {}, uploaded_command("p9", "save_pack", one_file), kApp, invalid},
      {"command of an upload from another origin",
       {{piece("p1", 0, 0, {1}), kApp}},
       uploaded_command("p1", "save_pack", one_file),
       foreign,
       "Commands are only taken from Norvela’s own pages.",
       1},
      {"command naming a part that isn't there",
       {{piece("p1", 0, 0, {1}), kApp}},
       uploaded_command("p1", "save_pack",
                        {{"folder", "Refused upload"}, {"files", {{{"path", "a"}, {"bytes", placeholder(1)}}}}}),
       kApp,
       invalid},
      {"command using a part twice",
       {{piece("p1", 0, 0, {1}), kApp}},
       uploaded_command(
           "p1", "save_pack",
           {{"folder", "Refused upload"},
            {"files", {{{"path", "a"}, {"bytes", placeholder(0)}}, {{"path", "b"}, {"bytes", placeholder(0)}}}}}),
       kApp,
       invalid},
      {"command not given as text",
       {{piece("p1", 0, 0, {1}), kApp}},
       json{{"key", kKey}, {"upload", "p1"}, {"command", json::parse(message("save_pack", one_file))}}.dump(),
       kApp,
       invalid,
       1},
  };
  // A new Uploads for each case, so one case's pieces can't affect another. Every "before" message
  // must pass, so the failure comes only from c.raw.
  for (const auto& c : cases) {
    shell::Uploads uploads;
    for (const auto& [raw, from] : c.before) {
      auto r = shell::receive_message(app, invoke_handler, uploads, raw, from);
      ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    }
    auto reply = shell::receive_message(app, invoke_handler, uploads, c.raw, c.from);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error, c.error) << c.what;
    // A refused sender leaves nothing behind, and a broken upload is dropped; only the app's
    // own upload outlives another origin's try at using it.
    EXPECT_EQ(uploads.size(), c.kept) << c.what;
  }
  // None of the refused commands wrote a pack.
  EXPECT_FALSE(std::filesystem::exists(*packs_root().value / "Refused upload"));
}

// Checks two limits: one on the size of a single piece, and one on the total bytes held across all
// uploads.
TEST(Uploads, BoundEachPieceAndWhatOneWindowHolds) {
  auto app = make_app();
  shell::Uploads uploads;
  const std::vector<std::uint8_t> full(shell::kUploadPieceBytes, 5);
  // A whole piece goes through the bridge; 64 MiB in one piece doesn't, and leaves nothing kept.
  auto whole = shell::receive_message(app, invoke_handler, uploads, piece("p1", 0, 0, full), kApp);
  ASSERT_TRUE(whole.ok) << whole.error;
  auto huge = shell::receive_message(app, invoke_handler, uploads,
                                     piece("p2", 0, 0, std::vector<std::uint8_t>(64u << 20, 1)), kApp);
  EXPECT_EQ(huge.error, "The command message isn’t valid.");
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.stagedBytes(), shell::kUploadPieceBytes);
  // Filling the window: 256 MiB over several uploads are kept, and not a byte more.
  std::uint64_t seq = 1;
  while (uploads.stagedBytes() < shell::kUploadWindowBytes / 2) ASSERT_TRUE(uploads.append("p1", seq++, 0, full));
  // p1 is filled to half the window and p3 takes the rest, 128 MiB each, which is why 128 MiB is
  // left once p1 is dropped.
  for (std::uint64_t n = 0; uploads.stagedBytes() < shell::kUploadWindowBytes; ++n)
    ASSERT_TRUE(uploads.append("p3", n, 0, full));
  EXPECT_EQ(uploads.stagedBytes(), 256u << 20);
  // A one-byte piece for a new upload p4 goes past the bound and is refused, with the size error
  // as the reply.
  auto over = shell::receive_message(app, invoke_handler, uploads, piece("p4", 0, 0, {1}), kApp);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error, "Couldn’t save the pack: its files come to more than 256 MB.");
  // The upload that went past the bound is dropped; the others are kept as they were.
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads.stagedBytes(), 256u << 20);
  // seq continues p1's own numbering, so the refusal is about size, not order. The upload that
  // went over the bound is the one dropped.
  auto past = uploads.append("p1", seq, 0, {1});
  EXPECT_EQ(past.error, "Couldn’t save the pack: its files come to more than 256 MB.");
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.stagedBytes(), 128u << 20);
  // Taken by its command, an upload frees its room.
  ASSERT_TRUE(uploads.take("p3"));
  EXPECT_EQ(uploads.stagedBytes(), 0u);
  EXPECT_TRUE(uploads.append("p5", 0, 0, full));
}

TEST(Uploads, DropAnUploadIdleForAMinute) {
  auto app = make_app();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is passed in, so the test moves time by hand instead of sleeping.
  shell::Uploads uploads([&] { return now; });
  ASSERT_TRUE(uploads.append("p1", 0, 0, {1, 2, 3}));
  now += std::chrono::seconds(30);
  ASSERT_TRUE(uploads.append("p2", 0, 0, {4}));
  // At 59 s, p1 has been idle 59 s and p2 29 s, so both stay.
  now += std::chrono::seconds(29);
  uploads.dropIdle();
  EXPECT_EQ(uploads.size(), 2u);
  // A piece keeps its upload alive for another minute.
  ASSERT_TRUE(uploads.append("p1", 1, 0, {9}));
  // At 90 s, p2 has been idle exactly 60 s and is dropped. p1 was refreshed at 59 s and stays,
  // with its 3 + 1 = 4 bytes.
  now += std::chrono::seconds(31);
  uploads.dropIdle();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.stagedBytes(), 4u);
  // Any message from the page sweeps as well: the quiet upload is gone, so its command is refused.
  now += std::chrono::seconds(60);
  EXPECT_EQ(
      shell::receive_message(app, invoke_handler, uploads, message("plugin:app|version", json::object()), kApp).value,
      "0.1.7");
  EXPECT_EQ(uploads.size(), 0u);
  EXPECT_EQ(uploads.stagedBytes(), 0u);
  const json args = {{"folder", "Idle upload"}, {"files", {{{"path", "a.bin"}, {"bytes", placeholder(0)}}}}};
  EXPECT_EQ(shell::receive_message(app, invoke_handler, uploads, uploaded_command("p1", "save_pack", args), kApp).error,
            "The command message isn’t valid.");
  EXPECT_FALSE(std::filesystem::exists(*packs_root().value / "Idle upload"));
}

// The privileged script embeds the key as a quoted string and posts to the native handler. The
// page script exposes only the global object.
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
