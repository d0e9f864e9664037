// The update task's progress titles, and the self-updater's parts that need no window:
// minisign verification, the signed version, versions, the endpoint and the installer's argv.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "norvela_config.hpp"
#include "update.hpp"
#include "update_support.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace norvela;
using norvela::testing::make_keys;
using norvela::testing::read_file;
using norvela::testing::sign;
using norvela::testing::write_file;

namespace {

// Holds the two shared counters and a title sink in the shapes download_progress takes. last
// starts at the largest uint64 value, which no percentage reaches. The setter records each title
// in place of a window.
struct Progress {
  Counter downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  Counter last = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
  std::vector<std::string> titles;
  // The lambda captures this, so a Progress must stay where it was built while its setter is in
  // use.
  TitleSetter setter = [this](const std::string& t) { titles.push_back(t); };
};

std::string pct(int n) { return "Norvela · updating " + std::to_string(n) + "%"; }

TEST(DownloadProgress, TitleOncePerWholePercent) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    bool window;
    std::vector<std::string> titles;
  };
  // In the first case, 5 of 1000 bytes is 0%, 9 is still 0% so no new title comes, and 1000 gives
  // 100%. With a total of 0 read as 1, 3 bytes give 300%.
  const std::vector<Case> cases = {
      {"first chunk under 1% writes 0%", {5, 4, 991}, 1000, true, {pct(0), pct(100)}},
      {"same percent written once", {10, 1, 1, 8}, 1000, true, {pct(1), pct(2)}},
      {"total of 0 taken as 1", {3}, 0, true, {pct(300)}},
      {"empty chunk still writes the first title", {0}, 10, true, {pct(0)}},
      {"no total: no title", {100, 200}, std::nullopt, true, {}},
      {"no window: no title", {100, 200}, 300, false, {}},
      {"halves", {50, 50}, 100, true, {pct(50), pct(100)}},
  };
  for (const auto& c : cases) {
    Progress p;
    std::uint64_t sum = 0;
    for (auto chunk : c.chunks) {
      // A null setter stands for no window, and the downloaded counter must still grow by every
      // chunk.
      download_progress(p.downloaded, p.last, c.window ? &p.setter : nullptr, chunk, c.total);
      sum += chunk;
    }
    EXPECT_EQ(p.titles, c.titles) << c.name;
    EXPECT_EQ(p.downloaded->load(), sum) << c.name << ": every chunk is counted";
  }
}

TEST(DownloadProgress, AtMost101TitlesForAKnownTotal) {
  Progress p;
  // 1,000,003 bytes in 997-byte chunks take 1004 calls, so most percentages span several chunks,
  // yet each whole percentage must show exactly once.
  const std::uint64_t total = 1'000'003;
  for (std::uint64_t got = 0; got < total;) {
    const std::uint64_t chunk = std::min<std::uint64_t>(997, total - got);
    download_progress(p.downloaded, p.last, &p.setter, chunk, total);
    got += chunk;
  }
  EXPECT_LE(p.titles.size(), 101u);
  EXPECT_EQ(p.titles.size(), 101u);  // 0% (first chunk) to 100%, each once
  EXPECT_EQ(p.titles.front(), pct(0));
  EXPECT_EQ(p.titles.back(), pct(100));
}

TEST(UpdateTexts, QuestionAndNotice) {
  EXPECT_EQ(update_question_text("0.2.0"),
            "Norvela 0.2.0 is ready.\n\nUpdate now? It downloads in the background, then Norvela restarts. Your "
            "scripts and recordings are kept.");
  EXPECT_EQ(update_failed_text(),
            "The update couldn’t be installed. Norvela will try again next time you open it.\n\n"
            "You can also get the newest version from norvela.app/download.");
  // The title set here must be replaced, whatever it was.
  shell::MessageDialog d;
  d.title = "Norvela";
  update_dialog_title(d);
  EXPECT_EQ(d.title, "Update Norvela");
}

TEST(UpdateDelay, WaitsTheWholeSecondsOnAPlainThread) {
  auto start = std::chrono::steady_clock::now();
  // startup_delay(1) must take about one second. The bounds allow it to end 10 ms early or up to
  // 900 ms late.
  startup_delay(1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(1900));
  // A sender that is gone ends the wait too.
  std::promise<void> gone;
  auto r = gone.get_future();
  { auto drop = std::move(gone); }
  // The promise was moved into a block and destroyed there without a value, so the future reports
  // a broken promise and startup_delay_wait has to return rather than block.
  startup_delay_wait(std::move(r));
}

class Minisign : public ::testing::Test {
 protected:
  // Keys are made once per suite in a fresh folder under /tmp. keys_ is the key the updater
  // trusts, and other_ signs packages it must refuse.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/norvela-minisign-XXXXXX";
    dir_ = mkdtemp(tmpl);
    keys_ = make_keys(dir_, "maker");
    other_ = make_keys(dir_, "other");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Writes a package and signs it; returns the release the server would describe.
  updater::Release release(const std::string& name, const std::string& bytes, const std::string& announced,
                           const std::string& trusted, const norvela::testing::KeyPair& k, bool legacy = false) {
    write_file(dir_ / name, bytes);
    EXPECT_EQ(sign(k, dir_ / name, trusted, legacy), 0);
    updater::Release r;
    r.version = announced;
    r.url = "http://127.0.0.1/" + name;
    // The release carries the .sig file base64-wrapped. verify is handed the package bytes
    // directly, so the URL is never fetched.
    r.signature = norvela::testing::base64(read_file(dir_ / (name + ".sig")));
    return r;
  }
  updater::Updater updater(const std::string& running = "0.1.7") const {
    updater::Settings s;
    s.pubkey = keys_.wrapped();
    // The installed version comes from running, so each case can set its own.
    s.current = *shell::SemVer::parse(running);
    s.installer = {"true"};
    return updater::Updater(s);
  }
  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  static inline fs::path dir_;
  static inline norvela::testing::KeyPair keys_, other_;
};

TEST_F(Minisign, KeyFormsParseToTheSameKey) {
  const std::string file = read_file(keys_.pub);
  auto wrapped = updater::parse_public_key(keys_.wrapped());
  auto plain = updater::parse_public_key(file);
  // line drops the key file's first line, the untrusted comment, and parses only what follows. All
  // three forms must give the same key, and the same key id where it is compared.
  auto line = updater::parse_public_key(file.substr(file.find('\n') + 1));
  ASSERT_TRUE(wrapped && plain && line) << wrapped.error << plain.error << line.error;
  EXPECT_EQ(wrapped.value->key, plain.value->key);
  EXPECT_EQ(wrapped.value->key, line.value->key);
  EXPECT_EQ(wrapped.value->key_id, line.value->key_id);
  // Valid base64 that is not a minisign key must give exactly this message, and an empty string
  // must fail as well.
  EXPECT_EQ(updater::parse_public_key("bm90IGEga2V5").error, "the update key isn’t a minisign public key");
  EXPECT_FALSE(updater::parse_public_key(""));
}

TEST_F(Minisign, TheBuiltInKeyIsAMinisignKey) {
  auto key = updater::parse_public_key(config::kUpdatePubkey);
  EXPECT_TRUE(key) << key.error;
}

TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
  // Both signing modes go through the same checks: prehashed must be true for the hashed form and
  // false for the legacy one.
  for (bool legacy : {false, true}) {
    const std::string pkg = legacy ? "legacy.deb" : "hashed.deb";
    auto r = release(pkg, "package bytes " + pkg, "0.2.0", "version:0.2.0\tfile:" + pkg, keys_, legacy);
    auto sig = updater::parse_signature(r.signature);
    ASSERT_TRUE(sig) << sig.error;
    EXPECT_EQ(sig.value->prehashed, !legacy);
    auto verified = updater().verify(r, bytes("package bytes " + pkg));
    EXPECT_TRUE(verified) << pkg << ": " << verified.error;
    // The unwrapped signature file reads the same.
    EXPECT_TRUE(updater::parse_signature(read_file(dir_ / (pkg + ".sig"))));
  }
}

TEST_F(Minisign, RefusesWhatDoesNotMatch) {
  auto good = release("good.deb", "the real package", "0.2.0", "version:0.2.0", keys_);
  // One changed byte at the end must fail, with an error that mentions the signature.
  auto tampered = updater().verify(good, bytes("the real packagE"));
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error.find("signature"), std::string::npos) << tampered.error;

  auto foreign = release("foreign.deb", "the real package", "0.2.0", "version:0.2.0", other_);
  auto wrong_key = updater().verify(foreign, bytes("the real package"));
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.error.find("different key"), std::string::npos) << wrong_key.error;

  // A trusted comment changed after signing breaks the global signature.
  std::string sig_file = read_file(dir_ / "good.deb.sig");
  // 13 is the length of "version:0.2.0". It is swapped for a string of the same length so the file
  // stays well formed, and the release announces 0.3.0 to match. That leaves only the global
  // signature over the trusted comment to catch the edit.
  auto at = sig_file.find("version:0.2.0");
  sig_file.replace(at, 13, "version:0.3.0");
  updater::Release edited = good;
  edited.version = "0.3.0";
  edited.signature = norvela::testing::base64(sig_file);
  auto comment = updater().verify(edited, bytes("the real package"));
  ASSERT_FALSE(comment);
  EXPECT_NE(comment.error.find("trusted comment"), std::string::npos) << comment.error;

  updater::Release garbage = good;
  garbage.signature = "bm90IGEgc2lnbmF0dXJl";
  EXPECT_EQ(updater().verify(garbage, bytes("the real package")).error, "the update signature isn’t a minisign signature");
}

TEST_F(Minisign, TheSignedVersionMustBeTheAnnouncedAndNewer) {
  struct Case {
    const char* announced;
    const char* trusted;
    const char* running;
    bool ok;
  };
  // A release is accepted only when the trusted comment's version equals the announced one and is
  // newer than the running one. Other tags may sit beside it, as the second case shows.
  const std::vector<Case> cases = {
      {"0.2.0", "version:0.2.0", "0.1.7", true},
      {"0.2.0", "timestamp:1 version:0.2.0 file:x", "0.1.7", true},
      {"0.2.0", "version:0.1.5", "0.1.7", false},  // an old package replayed as new
      {"0.2.0", "version:0.2.1", "0.1.7", false},
      {"0.2.0", "file:norvela-0.2.0.deb", "0.1.7", false},  // names no version
      {"0.1.7", "version:0.1.7", "0.1.7", false},           // not newer
      {"0.1.5", "version:0.1.5", "0.1.7", false},           // a downgrade
      {"0.2.0-beta.2", "version:0.2.0-beta.2", "0.2.0-beta.1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case signs its own file name, so one case's .sig never overwrites another's.
    const std::string name = "v" + std::to_string(n++) + ".deb";
    auto r = release(name, "bytes of " + name, c.announced, c.trusted, keys_);
    auto verified = updater(c.running).verify(r, bytes("bytes of " + name));
    EXPECT_EQ(static_cast<bool>(verified), c.ok) << c.announced << " / " << c.trusted << " / " << c.running << ": "
                                                  << (verified ? "accepted" : verified.error);
  }
}

TEST(UpdaterParts, VersionsEndpointReleaseAndInstaller) {
  auto v = [](const char* s) { return *shell::SemVer::parse(s); };
  // 0.1.7 is below 0.1.10, which shows numeric parts compare as numbers, not as text.
  EXPECT_LT(updater::compare_versions(v("0.1.7"), v("0.1.10")), 0);
  EXPECT_GT(updater::compare_versions(v("1.0.0"), v("0.99.99")), 0);
  // A prerelease sorts below its release, and a longer prerelease list sorts above its prefix.
  // Numeric identifiers compare numerically and sort below alphanumeric ones. Build metadata after
  // + is ignored.
  EXPECT_LT(updater::compare_versions(v("1.0.0-rc.1"), v("1.0.0")), 0);
  EXPECT_LT(updater::compare_versions(v("1.0.0-alpha"), v("1.0.0-alpha.1")), 0);
  EXPECT_LT(updater::compare_versions(v("1.0.0-2"), v("1.0.0-10")), 0);
  EXPECT_LT(updater::compare_versions(v("1.0.0-9"), v("1.0.0-a")), 0);
  EXPECT_EQ(updater::compare_versions(v("1.0.0+a"), v("1.0.0+b")), 0);

  EXPECT_EQ(updater::fill_endpoint("https://api.example/api/updates/{{target}}/{{arch}}/{{current_version}}", "linux",
                                   "x86_64", "0.1.7"),
            "https://api.example/api/updates/linux/x86_64/0.1.7");

  auto cur = v("0.1.7");
  // The result wraps an optional release. The outer part fails on a malformed description, and the
  // inner one is empty when nothing newer was offered.
  auto r = updater::read_release(R"({"version":"0.2.0","notes":"n","pub_date":"d","url":"u","signature":"s"})", cur);
  ASSERT_TRUE(r && *r.value) << r.error;
  EXPECT_EQ((*r.value)->version, "0.2.0");
  // Not newer: a successful check that found nothing.
  auto same = updater::read_release(R"({"version":"0.1.7","url":"u","signature":"s"})", cur);
  EXPECT_TRUE(same) << same.error;
  EXPECT_FALSE(same.value->has_value());
  // A version that won't parse, or a missing signature, fails the description itself.
  EXPECT_FALSE(updater::read_release(R"({"version":"x","url":"u","signature":"s"})", cur));
  EXPECT_FALSE(updater::read_release(R"({"version":"0.3.0","url":"u"})", cur));
  EXPECT_EQ(updater::read_release("not json", cur).error, "the release description isn’t a JSON object");

  using V = std::vector<std::string>;
  // {package} is replaced as one whole argument, with its space and semicolon kept. Without a
  // placeholder, the path is appended at the end.
  EXPECT_EQ(updater::installer_argv({"xdg-open", "{package}"}, "/tmp/a b;c.deb"), (V{"xdg-open", "/tmp/a b;c.deb"}));
  EXPECT_EQ(updater::installer_argv({"inst", "--yes"}, "/p.deb"), (V{"inst", "--yes", "/p.deb"}));
}

}  // namespace
