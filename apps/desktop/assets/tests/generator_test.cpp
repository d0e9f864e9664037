// The generator as the build runs it: outputs, incremental rewrites and loud failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

namespace {

namespace fs = std::filesystem;

// Outcome of one generator run: the exit code from WEXITSTATUS, or -1 when the process did not
// exit normally, plus the captured standard output and error text.
struct GenRun {
  int code;
  std::string out;
  std::string err;
};

// Reads a whole file as raw bytes, so the captured output and the generated sources can be
// searched as text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so a test can drop a file into a folder that does not exist
// yet, such as "voice".
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Generator : public ::testing::Test {
 protected:
  // Each test gets its own root in the temp directory, named with a random number and the test
  // name, so repeated runs never share output. remove_all clears any leftover before the three
  // files of a minimal web build are written.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("norvela-asset-gen-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dist_ = root_ / "dist";
    gen_ = root_ / "gen";
    put(dist_ / "index.html", "<!doctype html><div id=\"root\"></div>");
    put(dist_ / "assets" / "app.js", "console.log('one')");
    put(dist_ / "assets" / "app.css", "body{}");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the generator binary on dist_ with output in gen_ under the name "t" and sends stdout and
  // stderr to files under root_, which are then read back. extra is appended as it stands, so it
  // can carry further options.
  GenRun run(const std::string& extra = "") {
    const std::string cmd = std::string("'") + ASSET_GEN_PATH + "' --dist '" + dist_.string() + "' --out '" +
                            gen_.string() + "' --name t " + extra + " >'" + (root_ / "out.txt").string() + "' 2>'" +
                            (root_ / "err.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(root_ / "out.txt"), slurp(root_ / "err.txt")};
  }

  // Counts the files in t_blobs, where the tests expect one file per payload the current folder
  // needs, so stale payloads show up as extra files.
  std::size_t blob_count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(gen_ / "t_blobs"), fs::directory_iterator()));
  }

  fs::path root_, dist_, gen_;
};

// One run must name the accessor t() and the path "/assets/app.js" in t.cpp and pull each of the
// three files in with its own .incbin in t.S. It must also keep the payload bytes out of the C++
// source and report "3 files".
TEST_F(Generator, WritesSourcesThatIncludeThePayloadsByIncbin) {
  const GenRun r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string cpp = slurp(gen_ / "t.cpp");
  const std::string asm_ = slurp(gen_ / "t.S");
  EXPECT_NE(cpp.find("const AssetTable& t()"), std::string::npos);
  EXPECT_NE(cpp.find("\"/assets/app.js\""), std::string::npos);
  std::size_t incbins = 0;
  // Counts the occurrences by restarting the search one character past each hit.
  for (auto at = asm_.find(".incbin"); at != std::string::npos; at = asm_.find(".incbin", at + 1)) ++incbins;
  EXPECT_EQ(incbins, 3u);
  EXPECT_LT(cpp.size(), 2000u);  // no payload bytes in the C++ source
  EXPECT_EQ(blob_count(), 3u);
  EXPECT_NE(r.out.find("3 files"), std::string::npos) << r.out;
}

TEST_F(Generator, RewritesOnlyWhenTheFolderChanges) {
  ASSERT_EQ(run().code, 0);
  const auto cpp_time = fs::last_write_time(gen_ / "t.cpp");
  const auto asm_time = fs::last_write_time(gen_ / "t.S");
  const std::string asm_before = slurp(gen_ / "t.S");

  // A run on an unchanged folder must compress nothing and must not touch either timestamp, so the
  // build does not recompile or reassemble anything.
  const GenRun again = run();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("(unchanged)"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("0 compressed now"), std::string::npos) << again.out;
  EXPECT_EQ(fs::last_write_time(gen_ / "t.cpp"), cpp_time);
  EXPECT_EQ(fs::last_write_time(gen_ / "t.S"), asm_time);

  // Same size, other bytes: the payload's name in the assembly changes, so the build reassembles.
  put(dist_ / "assets" / "app.js", "console.log('two')");
  ASSERT_EQ(run().code, 0);
  EXPECT_NE(slurp(gen_ / "t.S"), asm_before);
  EXPECT_EQ(blob_count(), 3u);  // the old payload is gone

  // A file in a new folder must appear in the table under its full path.
  put(dist_ / "voice" / "new.txt", "added");
  ASSERT_EQ(run().code, 0);
  EXPECT_NE(slurp(gen_ / "t.cpp").find("\"/voice/new.txt\""), std::string::npos);

  // After the removal the table has app.js, index.html and new.txt, so the payload count stays at
  // three: one payload gone and one added.
  fs::remove(dist_ / "assets" / "app.css");
  ASSERT_EQ(run().code, 0);
  EXPECT_EQ(slurp(gen_ / "t.cpp").find("app.css"), std::string::npos);
  EXPECT_EQ(blob_count(), 3u);
}

TEST_F(Generator, FailsLoudlyWithoutTheEntryPageOrTheFolder) {
  // Without the entry page the run must fail with exit code 1 and an error message, and it must
  // write no sources at all.
  fs::remove(dist_ / "index.html");
  GenRun r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no index.html"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(gen_ / "t.cpp"));

  fs::remove_all(dist_);
  r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no such folder"), std::string::npos) << r.err;
}

}  // namespace
