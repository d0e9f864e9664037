// The embedded web application's screens in the real window where the window differs from a
// browser tab: a take downloaded twice from the Studio leaves two files in the desktop's
// downloads folder and its row says where each went, two takes of one title downloaded at once
// each name their own file, a download the folder refuses says so on its row; the pair dialog
// offers only what works in a window, and its device list never shows two devices alike. Each
// start runs this binary again as a child on a fresh home and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "host.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// The take's stand-in media: what the file holds doesn't matter to a download, its size does.
constexpr int kTakeBytes = 3 * 1024 * 1024 + 17;

// ---------------------------------------------------------------------------------------
// The child.

struct Child : norvela::testing::PageChild {
  std::string scenario;
};
Child g;

// Ready takes in the Studio's database, as a recording leaves them (the Studio made the
// database); take i's bytes are (j * 7 + i) & 255.
const char* const kSeedTakesJs = R"JS(
await until('the Studio', () => location.pathname === '/studio' && document.body.innerText.includes('Studio'));
const db = await until('the Studio database', () => new Promise((ok) => {
  const r = indexedDB.open('norvela-studio');
  // Only look: never make the database before the page does.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onsuccess = () => ok(r.result.objectStoreNames.contains('takes') ? r.result : (r.result.close(), null));
  r.onerror = () => ok(null);
}));
await new Promise((ok, fail) => {
  const tx = db.transaction(['takes', 'files'], 'readwrite');
  args.titles.forEach((title, i) => {
    const bytes = new Uint8Array(args.bytes);
    for (let j = 0; j < bytes.length; j++) bytes[j] = (j * 7 + i) & 255;
    const id = 'take-download-' + i;
    tx.objectStore('takes').put({
      id, scriptId: 'sample', title, scriptBody: '', createdAt: Date.now() - i, duration: 3,
      mime: 'video/webm', width: 1280, height: 720, size: bytes.length, status: 'ready',
      timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
    });
    tx.objectStore('files').put({ id, name: title + '.webm', type: 'video/webm', blob: new Blob([bytes], { type: 'video/webm' }) });
  });
  tx.oncomplete = ok;
  tx.onerror = () => fail(tx.error);
});
db.close();
return true;
)JS";

// Download twice from the take's row: each time the row says where the file went.
const char* const kDownloadTwiceJs = R"JS(
const row = await until('the take', () => [...document.querySelectorAll('.st-take-row')].find((r) => r.textContent.includes('My first video')));
const said = [];
for (let i = 0; i < 2; i++) {
  const before = said[said.length - 1];
  button('Download', row).click();
  said.push(await until('where the download went', () => {
    const line = row.querySelector('.st-take-saved')?.textContent;
    return line && line !== before ? line : null;
  }));
}
return { said };
)JS";

// Both takes' Download pressed at once: each row's line, once both have one.
const char* const kDownloadBothJs = R"JS(
const rows = await until('both takes', () => {
  const found = [...document.querySelectorAll('.st-take-row')];
  return found.length === 2 ? found : null;
});
for (const row of rows) button('Download', row).click();
const said = await until('where each went', () => {
  const lines = rows.map((row) => row.querySelector('.st-take-saved')?.textContent);
  return lines.every(Boolean) ? lines : null;
});
return { rows: rows.map((row, i) => ({ take: row.dataset.take, said: said[i] })) };
)JS";

// One download into a folder that refuses it: what the row says.
const char* const kDownloadRefusedJs = R"JS(
const row = await until('the take', () => document.querySelector('.st-take-row'));
button('Download', row).click();
const said = await until('what the row says', () =>
  row.querySelector('.st-take-error')?.textContent || row.querySelector('.st-take-saved')?.textContent);
return { said };
)JS";

const char* const kPairJs = R"JS(
const dialog = await until('the pair dialog', () => document.querySelector('[role="dialog"][aria-label="Pair a tablet or phone"]'));
await until('the sign-in', () => dialog.textContent.includes('Sign in first.'));
return {
  buttons: [...dialog.querySelectorAll('button')].map((b) => b.textContent.trim()),
  text: dialog.innerText,
};
)JS";

// Two readers of one name (two profiles of one browser) on the window's device list.
const char* const kSeedDevicesJs = R"JS(
const reader = (id) => ({ id, name: 'Chrome on Linux', kind: 'tablet', model: 'Browser', appVersion: '1.0.0', pairedAt: 1, lastSeen: 1 });
localStorage.setItem('norvela.desk.devices', JSON.stringify([reader('r-b'), reader('r-a')]));
return true;
)JS";

const char* const kDevicesJs = R"JS(
const dialog = await until('the pair dialog', () => document.querySelector('[role="dialog"][aria-label="Pair a tablet or phone"]'));
const rows = await until('both devices', () => {
  const names = [...dialog.querySelectorAll('.dk-pair-device-name')].map((n) => n.textContent.trim());
  return names.length === 2 ? names : null;
});
return { rows, desk: JSON.parse(localStorage.getItem('norvela.desk.self')).name };
)JS";

void found_window(GtkWindow* window, WebKitWebView* view) {
  g.attach(window, view);
  if (g.scenario == "devices") {
    g.load_then("/app", [] {
      g.run_js(kSeedDevicesJs, {{"timeoutMs", 30000}}, [](json) {
        g.load_then("/app?pair=1", [] {
          g.run_js(kDevicesJs, {{"timeoutMs", 60000}}, [](json out) { g.finish(out); });
        });
      });
    });
    return;
  }
  if (g.scenario == "pair") {
    g.load_then("/app?pair=1", [] { g.run_js(kPairJs, {{"timeoutMs", 60000}}, [](json out) { g.finish(out); }); });
    return;
  }
  // The takes each download scenario starts from, and what it does with them.
  const bool two = g.scenario == "download-two";
  const json titles = two ? json::array({"Intro", "Intro"}) : json::array({"My first video"});
  const char* steps = two ? kDownloadBothJs : g.scenario == "download-refused" ? kDownloadRefusedJs : kDownloadTwiceJs;
  g.load_then("/studio", [titles, steps] {
    g.run_js(kSeedTakesJs, {{"timeoutMs", 60000}, {"bytes", kTakeBytes}, {"titles", titles}}, [steps](json seeded) {
      if (seeded != true) return g.finish({{"child_error", "seeding failed: " + seeded.dump()}});
      g.load_then("/studio", [steps] { g.run_js(steps, {{"timeoutMs", 90000}}, [](json out) { g.finish(out); }); });
    });
  });
}

[[noreturn]] void child_main(const std::string& scenario) {
  g.scenario = scenario;
  norvela::testing::when_main_window(found_window, true);
  norvela::run_with(norvela::asset_table());
}

// ---------------------------------------------------------------------------------------
// The test.

class ScreensWindowTest : public ::testing::Test {
 protected:
  norvela::testing::TempDir temp_{"screens-window-test"};
  const fs::path& home_ = temp_.path();
  json start(const std::string& scenario, norvela::testing::ChildOutcome& done) {
    norvela::testing::ChildStart child;
    child.argv = {"screens_window_test", "--child", scenario};
    child.env = norvela::testing::home_env(home_);
    child.timeout_s = 240;
    done = norvela::testing::run_child(child);
    return norvela::testing::result_line(done.out);
  }
};

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes the seeding gives take i.
std::string take_bytes(int i) {
  std::string bytes(kTakeBytes, '\0');
  for (int j = 0; j < kTakeBytes; ++j) bytes[j] = static_cast<char>((j * 7 + i) & 255);
  return bytes;
}

// A folder no one may write in while it lives: read-only by its mode, and for root (whom modes
// don't stop) by the file system's immutable flag where the file system keeps one.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    if (access(dir_.c_str(), W_OK) == 0) immutable_ = set_immutable(true);
  }
  ~ReadOnlyFolder() {
    if (immutable_) set_immutable(false);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  bool refuses_writes() const { return access(dir_.c_str(), W_OK) != 0; }

 private:
  bool set_immutable(bool on) {
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  fs::path dir_;
  bool immutable_ = false;
};

TEST_F(ScreensWindowTest, ATakeDownloadedTwiceLeavesBothFilesWhereTheDesktopKeepsDownloads) {
  // The desktop's downloads folder, as the user's own settings name it.
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Films\"\n";
  norvela::testing::ChildOutcome done;
  const json res = start("download", done);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["said"],
            json({"Saved to ~/Films as “My first video.webm”.", "Saved to ~/Films as “My first video (2).webm”."}));
  const fs::path first = home_ / "Films" / "My first video.webm", second = home_ / "Films" / "My first video (2).webm";
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(fs::exists(second));
  EXPECT_EQ(fs::file_size(first), static_cast<std::uintmax_t>(kTakeBytes));
  EXPECT_EQ(bytes_of(first), bytes_of(second));
  EXPECT_FALSE(fs::exists(home_ / "My first video.webm")) << "a download went to the home folder";
}

// Two takes of one title downloaded at the same moment: each row names the file its own take
// went to, and that file holds that take.
TEST_F(ScreensWindowTest, TwoTakesOfOneTitleDownloadedAtOnceEachNameTheirOwnFile) {
  norvela::testing::ChildOutcome done;
  const json res = start("download-two", done);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  std::set<std::string> files;
  for (const auto& row : res["rows"]) {
    const std::string said = row["said"], take = row["take"];
    const std::string prefix = "Saved to ~/Downloads as “", suffix = "”.";
    ASSERT_TRUE(said.starts_with(prefix) && said.ends_with(suffix)) << said;
    const std::string file = said.substr(prefix.size(), said.size() - prefix.size() - suffix.size());
    files.insert(file);
    const int i = take == "take-download-1" ? 1 : 0;
    EXPECT_EQ(bytes_of(home_ / "Downloads" / file), take_bytes(i)) << take << " says " << said;
  }
  EXPECT_EQ(files, (std::set<std::string>{"Intro.webm", "Intro (2).webm"})) << res;
}

// A downloads folder that can't be written in: the row says the file wasn't saved, and why.
TEST_F(ScreensWindowTest, ADownloadTheFolderRefusesSaysSoOnItsRow) {
  ReadOnlyFolder folder(home_ / "Downloads");
  if (!folder.refuses_writes()) GTEST_SKIP() << "no way here to make a folder that refuses this user's writes";
  norvela::testing::ChildOutcome done;
  const json res = start("download-refused", done);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["said"], "Couldn’t save “My first video.webm” to ~/Downloads: the folder is read-only.");
}

TEST_F(ScreensWindowTest, ThePairDialogOffersNoOtherTabToPair) {
  norvela::testing::ChildOutcome done;
  const json res = start("pair", done);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_NE(std::find(res["buttons"].begin(), res["buttons"].end(), "Close"), res["buttons"].end()) << res["buttons"];
  for (const auto& b : res["buttons"]) EXPECT_EQ(b.get<std::string>().find("another tab"), std::string::npos) << b;
  EXPECT_NE(res["text"].get<std::string>().find("Sign in first."), std::string::npos) << res["text"];
}

TEST_F(ScreensWindowTest, TheDeviceListTellsApartTwoReadersOfOneNameAndTheWindowItself) {
  norvela::testing::ChildOutcome done;
  const json res = start("devices", done);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["rows"], json({"Chrome on Linux 2", "Chrome on Linux"})) << res.dump();
  // The window's desk goes by the name of its system.
  EXPECT_EQ(res["desk"], "Linux PC");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
