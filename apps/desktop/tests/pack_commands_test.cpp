/*
 * Drives the pack commands against the real file system under HOME. safe_relative_path turns a
 * path from the page into a relative one, or into the error the user sees. packs_root finds the
 * Norvela folder in the user's Documents folder. save_pack writes files one at a time below it and
 * refuses links below the root. invoke_handler decodes the page's JSON arguments for save_pack and
 * reveal_pack and leaves other commands to the shell. Each test uses a pack folder name of its own
 * under the shared root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_app.hpp"
#include "host.hpp"
#include "memory_table.hpp"

namespace norvela {
namespace {
namespace fs = std::filesystem;

// The prefix of the error for any path safe_relative_path refuses as a place; the refused text
// follows it unchanged, as in kNotAPlace + "..".
const std::string kNotAPlace = "That isn’t a place Norvela can save to: ";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the byte array the page sends, one number from 0 to 255 for each byte of text, so "hi"
// becomes [104,105].
json bytes_of(std::string_view text) {
  json a = json::array();
  for (unsigned char c : text) a.push_back(c);
  return a;
}

// Every check against packs_root goes through here, so a failure to find it is reported in the
// test that asked.
fs::path root() {
  auto r = packs_root();
  EXPECT_TRUE(r) << r.error;
  return *r.value;
}

testing::RecordingApp make_app() {
  static auto table = testing::make_test_table({{"/index.html", "<p>x</p>"}});
  return testing::RecordingApp(generated_context(table->table));
}

// The command as the page gets its answer.
shell::CommandReply call(testing::RecordingApp& app, const std::string& cmd, const json& args) {
  // An empty optional means invoke_handler left the command to the shell; otherwise the inner
  // outcome carries the reply value or the error text the page would see.
  auto outcome = invoke_handler(app, cmd, args);
  EXPECT_TRUE(outcome.has_value()) << cmd;
  if (!outcome) return shell::CommandReply::failure("unhandled");
  return *outcome ? shell::CommandReply::success(*outcome->value) : shell::CommandReply::failure(outcome->error);
}

TEST(SafeRelativePath, AcceptsNamesAndRefusesEverythingElse) {
  struct Case {
    std::string in;
    std::string want;  // the relative path, or the error text
    bool ok;
  };
  // Backslashes count as separators, and empty or "." parts after the first are dropped. These are
  // refused: "..", a leading "." or "/", a drive letter with or without a backslash, a share, and
  // an embedded NUL. Empty input, or separators alone, means nothing to save.
  const std::vector<Case> cases = {
      {"notes.txt", "notes.txt", true},
      {"posts/linkedin.md", "posts/linkedin.md", true},
      {"posts\\x.md", "posts/x.md", true},  // either separator
      {"a//b", "a/b", true},                // empty parts are skipped
      {"a/./b", "a/b", true},               // so is a "." after the first part
      {"pack/", "pack", true},
      {"..", kNotAPlace + "..", false},
      {"a/../b", kNotAPlace + "a/../b", false},
      {"a/..", kNotAPlace + "a/..", false},
      {"/etc/passwd", kNotAPlace + "/etc/passwd", false},
      {"\\\\server\\share\\x", kNotAPlace + "\\\\server\\share\\x", false},
      {"C:\\x", kNotAPlace + "C:\\x", false},
      {"c:x", kNotAPlace + "c:x", false},
      {"./a", kNotAPlace + "./a", false},
      {".", kNotAPlace + ".", false},
      {std::string("a\0b", 3), kNotAPlace + std::string("a\0b", 3), false},
      {"", "Nothing to save.", false},
      {"///", "Nothing to save.", false},
      {".hidden", ".hidden", true},  // a name that starts with a dot is still a name
      {"..more", "..more", true},
  };
  for (const auto& c : cases) {
    auto got = safe_relative_path(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error;
      EXPECT_EQ(got.value->string(), c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
      EXPECT_EQ(got.error, c.want) << c.in;
    }
  }
}

TEST(PacksRoot, IsNorvelaInTheDocumentsFolder) {
  EXPECT_EQ(root(), fs::path(getenv("HOME")) / "Documents" / "Norvela");
  // The XDG user folder wins when it is set.
  const fs::path config = getenv("XDG_CONFIG_HOME");
  fs::create_directories(config);
  // $HOME inside the quoted value is expanded against HOME, so Papers resolves under the same
  // home.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  EXPECT_EQ(root(), fs::path(getenv("HOME")) / "Papers" / "Norvela");
  // The file is rewritten to Documents rather than removed, so later tests in this process still
  // see Documents/Norvela.
  std::ofstream(config / "user-dirs.dirs", std::ios::trunc) << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  EXPECT_EQ(root(), fs::path(getenv("HOME")) / "Documents" / "Norvela");
}

TEST(SavePack, WritesFoldersAndFilesAndReturnsTheFolder) {
  auto app = make_app();
  // The extra key on the second file is ignored, matching pack_file_field's Ignore below.
  json files = json::array({{{"path", "script.txt"}, {"bytes", bytes_of("Hello")}},
                            {{"path", "posts/linkedin.md"}, {"bytes", bytes_of("# Post")}, {"extra", 1}}});
  auto reply = call(app, "save_pack", {{"folder", "Launch day"}, {"files", files}});
  ASSERT_TRUE(reply.ok) << reply.error;
  // The reply value is the pack folder's full path as a string.
  EXPECT_EQ(reply.value, (root() / "Launch day").string());
  EXPECT_EQ(read_file(root() / "Launch day" / "script.txt"), "Hello");
  EXPECT_EQ(read_file(root() / "Launch day" / "posts" / "linkedin.md"), "# Post");
}

TEST(SavePack, AcceptsTrailingSeparatorAndInnerDotInTheFolderName) {
  for (std::string folder : {"Trail/", "Dot/./"}) {
    // "Trail/" and "Dot/./" each reduce to a single part, so the folders saved are root()/Trail
    // and root()/Dot.
    auto saved = save_pack(folder, {{"a.txt", {'x'}}});
    ASSERT_TRUE(saved) << folder << ": " << saved.error;
    std::string name = folder.substr(0, folder.find('/'));
    EXPECT_EQ(*saved.value, (root() / name).string());
  }
}

TEST(SavePack, RefusesBadFolderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two/parts", "The pack’s folder name isn’t valid."},
      {"..", kNotAPlace + ".."},
      {"/abs", kNotAPlace + "/abs"},
      {"C:pack", kNotAPlace + "C:pack"},
      {"./pack", kNotAPlace + "./pack"},
      {"", "Nothing to save."},
  };
  for (const auto& [folder, error] : cases) {
    auto saved = save_pack(folder, {{"a.txt", {'x'}}});
    EXPECT_FALSE(saved) << folder;
    EXPECT_EQ(saved.error, error) << folder;
  }
  // Nothing named abs appears in Documents, so the absolute name wasn't joined below it.
  EXPECT_FALSE(fs::exists(root().parent_path() / "abs"));
}

TEST(SavePack, KeepsEarlierFilesWhenALaterOneFails) {
  // Files are written in order, and the first refused path stops the save without undoing the two
  // files before it.
  auto saved = save_pack("Partial", {{"one.txt", {'1'}}, {"two/two.txt", {'2'}}, {"../escape.txt", {'3'}}});
  EXPECT_FALSE(saved);
  EXPECT_EQ(saved.error, kNotAPlace + "../escape.txt");
  EXPECT_EQ(read_file(root() / "Partial" / "one.txt"), "1");
  EXPECT_EQ(read_file(root() / "Partial" / "two" / "two.txt"), "2");
  EXPECT_FALSE(fs::exists(root() / "escape.txt"));
}

TEST(SavePack, ReplacesSameNamedFilesAndKeepsTheOthers) {
  ASSERT_TRUE(save_pack("Again", {{"a.txt", {'o', 'l', 'd', '!', '!'}}, {"b.txt", {'b'}}}));
  // The second save overwrites a.txt and cuts it to three bytes, while b.txt, absent from that
  // save, stays.
  ASSERT_TRUE(save_pack("Again", {{"a.txt", {'n', 'e', 'w'}}}));
  EXPECT_EQ(read_file(root() / "Again" / "a.txt"), "new");
  EXPECT_EQ(read_file(root() / "Again" / "b.txt"), "b");
}

TEST(SavePack, WithNoFilesCreatesNothingButReturnsThePath) {
  // With no files, the path is still worked out and returned, but no folder is made.
  auto saved = save_pack("Empty", {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved.value, (root() / "Empty").string());
  EXPECT_FALSE(fs::exists(root() / "Empty"));
}

TEST(SavePack, NeverWritesThroughALinkLeadingOutside) {
  const fs::path outside = fs::path(getenv("HOME")) / "outside";
  fs::create_directories(outside);
  fs::create_directories(root() / "Linked");
  // sub links to a folder outside and file.txt links to a missing file outside; both saves must
  // fail before anything lands there.
  fs::create_directory_symlink(outside, root() / "Linked" / "sub");
  fs::create_symlink(outside / "target.txt", root() / "Linked" / "file.txt");
  auto through_dir = save_pack("Linked", {{"sub/x.txt", {'x'}}});
  EXPECT_FALSE(through_dir);
  EXPECT_NE(through_dir.error.find("Couldn’t make a folder in Documents: "), std::string::npos) << through_dir.error;
  auto through_file = save_pack("Linked", {{"file.txt", {'x'}}});
  EXPECT_FALSE(through_file);
  // rfind at 0 checks a prefix: the message starts with the relative path, and the system's reason
  // follows.
  EXPECT_EQ(through_file.error.rfind("Couldn’t save file.txt: ", 0), 0u) << through_file.error;
  EXPECT_TRUE(fs::is_empty(outside));
  // A link below the root is refused even when it stays inside it: nothing is followed.
  fs::create_directories(root() / "Linked" / "real");
  fs::create_directory_symlink(root() / "Linked" / "real", root() / "Linked" / "alias");
  auto inside = save_pack("Linked", {{"alias/y.txt", {'y'}}});
  EXPECT_FALSE(inside);
  EXPECT_EQ(inside.error, "Couldn’t make a folder in Documents: " + (root() / "Linked" / "alias").string() +
                              " leads outside the Norvela folder");
  EXPECT_FALSE(fs::exists(root() / "Linked" / "real" / "y.txt"));
  // The pack folder itself may not be a link either.
  fs::create_directory_symlink(outside, root() / "Aliased");
  EXPECT_FALSE(save_pack("Aliased", {{"z.txt", {'z'}}}));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(SavePack, FollowsALinkedDocumentsFolder) {
  // Documents itself may be a link the user made: the packs root is opened through it.
  const fs::path home = getenv("HOME");
  const fs::path real = home / "RealDocuments";
  const fs::path docs = home / "Documents";
  fs::create_directories(real);
  std::error_code ec;
  // The error code keeps the rename from throwing when there is no Documents yet, and the last
  // rename runs only if this one worked.
  fs::rename(docs, home / "Documents.kept", ec);
  fs::create_directory_symlink(real, docs);
  auto saved = save_pack("Through link", {{"a/b.txt", {'b'}}});
  EXPECT_TRUE(saved) << saved.error;
  // The file lands in the link's target: a link at Documents, above the packs root, is followed,
  // unlike links below it.
  EXPECT_EQ(read_file(real / "Norvela" / "Through link" / "a" / "b.txt"), "b");
  fs::remove(docs);
  if (!ec) fs::rename(home / "Documents.kept", docs);
}

TEST(SavePack, AFolderSwappedForALinkDuringSavesNeverLetsAWriteOut) {
  // One thread keeps swapping a folder of the pack for a link to outside while saves run.
  const fs::path outside = fs::path(getenv("HOME")) / "outside-race";
  fs::create_directories(outside);
  const fs::path sub = root() / "Race" / "sub";
  fs::create_directories(sub);
  std::atomic<bool> stop{false};
  // Each pass turns sub into a link to outside and back into a real folder, ignoring errors, so
  // the saves meet both states.
  std::thread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::remove_all(sub, ec);
      fs::create_directory_symlink(outside, sub, ec);
      fs::remove(sub, ec);
      fs::create_directory(sub, ec);
    }
  });
  int saved = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    auto out = save_pack("Race", {{"sub/x.txt", {'x'}}, {"sub/deeper/y.txt", {'y'}}});
    // A save may succeed or be refused depending on the state it meets; only escapes outside and
    // the number of saves that ran are checked.
    ++(out ? saved : refused);
  }
  stop = true;
  swapper.join();
  std::vector<std::string> escaped;
  for (const auto& e : fs::recursive_directory_iterator(outside)) escaped.push_back(e.path().string());
  EXPECT_TRUE(escaped.empty()) << escaped.size() << " escaped, first " << escaped.front();
  // More than 100 saves in three seconds shows the loop kept racing instead of stalling on one
  // save.
  EXPECT_GT(saved + refused, 100);
}

TEST(SavePack, ReportsAFileThatCannotBeWritten) {
  ASSERT_TRUE(save_pack("Blocked", {{"dir/a.txt", {'a'}}}));
  // "dir" is a folder, so a file of that name can't be written.
  auto saved = save_pack("Blocked", {{"dir", {'x'}}});
  EXPECT_FALSE(saved);
  EXPECT_EQ(saved.error.rfind("Couldn’t save dir: ", 0), 0u) << saved.error;
  // And a file in the way of a folder.
  auto blocked = save_pack("Blocked", {{"dir/a.txt/b.txt", {'x'}}});
  EXPECT_FALSE(blocked);
  EXPECT_EQ(blocked.error.rfind("Couldn’t make a folder in Documents: ", 0), 0u) << blocked.error;
}

TEST(SavePack, RefusesAFileWhosePathNoProgramCouldOpen) {
  const fs::path dir = root() / "Deep";
  // 40 folders of 200 characters: about 8,000 bytes of path, past the system's 4,096.
  std::string deep;
  // Each pass adds 201 bytes (200 letters and a slash), so 40 passes make 8,040 bytes before
  // x.txt.
  for (int i = 0; i < 40; ++i) deep += std::string(200, static_cast<char>('a' + i % 26)) + "/";
  // Paths of a given whole length: 4,095 bytes and the terminating null fill the system's limit.
  auto of_length = [&](std::size_t total, char fill) {
    const std::size_t base = dir.string().size() + 1;  // "<dir>/"
    std::string rel;
    while (base + rel.size() + 201 < total) rel += std::string(200, fill) + "/";
    // Whole folders are added while one more would still leave room for a letter, then letters pad
    // the last name so that base plus rel is exactly total.
    return rel + std::string(total - base - rel.size(), 'e');
  };
  struct Case {
    std::string path;
    bool saved;
  };
  // 4,095 bytes is the longest path that is saved; 4,096 and longer are refused with the system's
  // name-too-long wording, before the file is made.
  const std::vector<Case> cases = {
      {deep + "x.txt", false},
      {of_length(4095, 'f'), true},
      {of_length(4096, 'g'), false},
      {of_length(5000, 'h'), false},
  };
  for (const auto& c : cases) {
    const fs::path target = dir / c.path;
    auto saved = save_pack("Deep", {{"first.txt", {'1'}}, {c.path, {'x'}}});
    EXPECT_EQ(static_cast<bool>(saved), c.saved) << target.string().size() << ": " << saved.error;
    if (c.saved) {
      // Every program can still reach it by its path.
      EXPECT_EQ(read_file(target), "x") << target.string().size();
      continue;
    }
    EXPECT_EQ(saved.error, "Couldn’t save " + c.path + ": File name too long") << target.string().size();
    // Nothing of the refused file was made, and the file before it stays.
    const fs::path top = dir / fs::path(c.path).begin()->string();
    EXPECT_FALSE(fs::exists(top)) << target.string().size();
    EXPECT_EQ(read_file(dir / "first.txt"), "1");
  }
}

TEST(SavePackArguments, ShellRefusesBadValuesAndMissingKeys) {
  auto app = make_app();
  struct Case {
    json args;
    std::string error;
  };
  // Each error names the argument, what was found and what was expected, in the shell's decoding
  // wording; a missing key has a message of its own.
  const std::vector<Case> cases = {
      {{{"folder", "P"}, {"files", {{{"path", "a"}, {"bytes", {1, 256}}}}}},
       "invalid args `files` for command `save_pack`: invalid value: integer `256`, expected u8"},
      {{{"folder", "P"}, {"files", {{{"path", "a"}, {"bytes", {1.5}}}}}},
       "invalid args `files` for command `save_pack`: invalid type: floating point `1.5`, expected u8"},
      {{{"folder", "P"}, {"files", {{{"path", "a"}, {"bytes", {-1}}}}}},
       "invalid args `files` for command `save_pack`: invalid value: integer `-1`, expected u8"},
      {{{"folder", "P"}, {"files", {{{"bytes", {1}}}}}},
       "invalid args `files` for command `save_pack`: missing field `path`"},
      {{{"folder", "P"}, {"files", {"text"}}},
       "invalid args `files` for command `save_pack`: invalid type: string \"text\", expected struct PackFile"},
      {{{"folder", 7}, {"files", json::array()}},
       "invalid args `folder` for command `save_pack`: invalid type: integer `7`, expected a string"},
      {{{"files", json::array()}}, "command save_pack missing required key folder"},
      {{{"folder", "P"}}, "command save_pack missing required key files"},
  };
  for (const auto& c : cases) {
    auto reply = call(app, "save_pack", c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    EXPECT_EQ(reply.error, c.error) << c.args.dump();
  }
  // No failed decode created the P folder.
  EXPECT_FALSE(fs::exists(root() / "P"));
}

TEST(SavePackArguments, AcceptsTheTwoElementArrayForm) {
  auto app = make_app();
  auto reply =
      call(app, "save_pack", {{"folder", "Arrays"}, {"files", json::array({json::array({"a.txt", bytes_of("hi")})})}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(read_file(root() / "Arrays" / "a.txt"), "hi");
}

TEST(PackFileReader, NamesItsFields) {
  EXPECT_EQ(pack_file_field("path"), PackFileField::Path);
  EXPECT_EQ(pack_file_field("bytes"), PackFileField::Bytes);
  EXPECT_EQ(pack_file_field("mime"), PackFileField::Ignore);
  // pack_file_expecting is the type name in the "expected struct PackFile" error above.
  EXPECT_EQ(pack_file_expecting, "struct PackFile");
}

TEST(RevealPack, RevealsOnlyExistingFoldersInsideThePacksRoot) {
  auto app = make_app();
  ASSERT_TRUE(save_pack("Shown", {{"a.txt", {'a'}}}));
  const std::string shown = (root() / "Shown").string();
  auto reply = call(app, "reveal_pack", {{"path", shown}});
  EXPECT_TRUE(reply.ok) << reply.error;
  // A successful reveal replies null and passes the folder's path to reveal_item unchanged.
  EXPECT_EQ(reply.value, nullptr);
  ASSERT_EQ(app.revealed.size(), 1u);
  EXPECT_EQ(app.revealed[0], shown);

  fs::create_directories(root().parent_path() / "Norvela-old" / "x");
  // A path must be absolute, directly under the root and existing. A sibling whose name only
  // starts with Norvela is refused, and the root itself means nothing to save. A path through ..
  // is refused, quoting the text after the root.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/etc", "That folder isn’t one of your packs."},
      {(root().parent_path() / "Norvela-old" / "x").string(), "That folder isn’t one of your packs."},
      {(root().parent_path() / "NorvelaX").string(), "That folder isn’t one of your packs."},
      {"relative/Shown", "That folder isn’t one of your packs."},
      {root().string(), "Nothing to save."},
      {(root() / ".." / "Norvela" / "Shown").string(), kNotAPlace + "../Norvela/Shown"},
      {(root() / "Gone").string(), "That folder has been moved or deleted."},
  };
  for (const auto& [path, error] : refused) {
    auto r = call(app, "reveal_pack", {{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.error, error) << path;
  }
  // None of the refused paths reached reveal_item.
  EXPECT_EQ(app.revealed.size(), 1u);
}

TEST(InvokeHandler, LeavesOtherCommandsToTheShell) {
  auto app = make_app();
  // An unknown command gives an empty optional, not an error reply.
  EXPECT_FALSE(invoke_handler(app, "delete_everything", json::object()).has_value());
  auto missing = call(app, "reveal_pack", json::object());
  EXPECT_EQ(missing.error, "command reveal_pack missing required key path");
}

}  // namespace
}  // namespace norvela
