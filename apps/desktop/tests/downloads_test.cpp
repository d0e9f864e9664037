// The window's downloads: the name kept of a page's suggestion, and a free name in the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvela/shell/downloads.hpp"

namespace norvela {
namespace {

namespace fs = std::filesystem;

// Only the last part of a path is kept, using either slash. Leading dots and surrounding spaces
// are stripped, and control characters removed. Invalid UTF-8 bytes are replaced rather than
// dropped, and a name left empty becomes "download".
TEST(Downloads, KeepsOnlyAPlainNameOfWhatThePageSuggests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My first video.webm", "My first video.webm"},
      {"Intro take 2 - voice.m4a", "Intro take 2 - voice.m4a"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\take.webm", "take.webm"},
      {"...", "download"},
      {"", "download"},
      {"  spaced  .webm  ", "spaced  .webm"},
      {"tab\there\n.webm", "tabhere.webm"},
      {"Ünïcödé take.webm", "Ünïcödé take.webm"},
      {std::string("bad\xff\xfe.webm"), "bad\xEF\xBF\xBD\xEF\xBF\xBD.webm"},
  };
  for (const auto& [suggested, kept] : cases) EXPECT_EQ(shell::download_file_name(suggested), kept) << suggested;
}

class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/norvela-downloads-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing in TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(DownloadFolder, NeverReplacesAFileAndCountsOnAsBrowsersDo) {
  const fs::path folder = root_ / "Downloads";  // made on the first download
  std::ofstream(fs::path(root_) / "keep") << "x";
  std::vector<std::string> names;
  // Each claimed name is written before the next claim, so the next one sees the name taken. The
  // count starts at (2).
  for (int i = 0; i < 4; ++i) {
    auto claimed = shell::claim_download_path(folder, "My first video.webm");
    ASSERT_TRUE(claimed) << claimed.error;
    names.push_back(claimed.value->filename().string());
    std::ofstream(*claimed.value) << "take " << i;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"My first video.webm", "My first video (2).webm",
                                             "My first video (3).webm", "My first video (4).webm"}));
  // The first file still holds "take 0", so later claims never overwrote it.
  std::ifstream first(folder / "My first video.webm");
  std::string text;
  std::getline(first, text);
  EXPECT_EQ(text, "take 0");
  // Names without an extension, and a name that only looks numbered.
  EXPECT_EQ(shell::claim_download_path(folder, "notes").value->filename(), "notes");
  EXPECT_EQ(shell::claim_download_path(folder, "notes").value->filename(), "notes (2)");
  // An existing "(2)" is not read as a counter; a new suffix goes before the extension.
  EXPECT_EQ(shell::claim_download_path(folder, "My first video (2).webm").value->filename(),
            "My first video (2) (2).webm");
}

// No thread writes its file here, so the claim itself must take the name. Sixteen distinct names
// mean no two threads got the same one.
TEST_F(DownloadFolder, DownloadsAtTheSameMomentGetNamesOfTheirOwn) {
  constexpr int kAtOnce = 16;
  std::vector<std::string> got(kAtOnce);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i)
    threads.emplace_back([&, i] {
      auto claimed = shell::claim_download_path(root_, "Take.webm");
      got[i] = claimed ? claimed.value->filename().string() : "failed: " + claimed.error;
    });
  for (auto& t : threads) t.join();
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kAtOnce));
  EXPECT_TRUE(distinct.contains("Take.webm"));
  EXPECT_TRUE(distinct.contains("Take (16).webm"));
}

TEST_F(DownloadFolder, SaysWhyWhenTheFolderCantBeMade) {
  // A file where the folder should be: no download can go there, whoever runs the test.
  std::ofstream(root_ / "Downloads") << "a file";
  // The error must name the part of the path that is in the way.
  auto claimed = shell::claim_download_path(root_ / "Downloads" / "takes", "Take.webm");
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error.find("Downloads"), std::string::npos) << claimed.error;
}

TEST_F(DownloadFolder, TellsThePageTheFolderAsTheUserKnowsIt) {
  // HOME is needed because the scripts show folders under it as "~/".
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string source = "blob:http://norvela.localhost/0b6c";
  const std::string script = shell::download_saved_script(fs::path(home) / "Downloads" / "It's \"done\".webm", source);
  EXPECT_NE(script.find("norvela:download-saved"), std::string::npos) << script;
  // The payload is JSON embedded as a string in the script, so its quotes appear with backslashes.
  // Quotes in the file name are escaped twice.
  EXPECT_NE(script.find(R"(\"folder\":\"~/Downloads\")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(\"name\":\"It's \\\"done\\\".webm\")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(\"source\":\"blob:http://norvela.localhost/0b6c\")"), std::string::npos) << script;
  const std::string failed =
      shell::download_failed_script("Take.webm", fs::path(home) / "Films", source, "the folder is read-only");
  EXPECT_NE(failed.find("norvela:download-failed"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(\"folder\":\"~/Films\")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(\"reason\":\"the folder is read-only\")"), std::string::npos) << failed;
}

}  // namespace
}  // namespace norvela
