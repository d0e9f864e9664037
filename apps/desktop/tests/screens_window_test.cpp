// The embedded web application's screens in the real window where the window differs from a
// browser tab: a take downloaded twice from the Studio leaves two files in the desktop's
// downloads folder and its row says where each went; the pair dialog offers only what works
// in a window, and its device list never shows two devices alike. Each start runs this binary
// again as a child on a fresh home and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

// A ready take in the Studio's database, as a recording leaves it (the Studio made the database).
const char* const kSeedTakeJs = R"JS(
await until('the Studio', () => location.pathname === '/studio' && document.body.innerText.includes('Studio'));
const db = await until('the Studio database', () => new Promise((ok) => {
  const r = indexedDB.open('norvela-studio');
  // Only look: never make the database before the page does.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onsuccess = () => ok(r.result.objectStoreNames.contains('takes') ? r.result : (r.result.close(), null));
  r.onerror = () => ok(null);
}));
const bytes = new Uint8Array(args.bytes);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
const id = 'take-download-1';
const take = {
  id, scriptId: 'sample', title: 'My first video', scriptBody: '', createdAt: Date.now(), duration: 3,
  mime: 'video/webm', width: 1280, height: 720, size: bytes.length, status: 'ready',
  timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
};
await new Promise((ok, fail) => {
  const tx = db.transaction(['takes', 'files'], 'readwrite');
  tx.objectStore('takes').put(take);
  tx.objectStore('files').put({ id, name: 'My first video.webm', type: 'video/webm', blob: new Blob([bytes], { type: 'video/webm' }) });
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
  g.load_then("/studio", [] {
    g.run_js(kSeedTakeJs, {{"timeoutMs", 60000}, {"bytes", kTakeBytes}}, [](json seeded) {
      if (seeded != true) return g.finish({{"child_error", "seeding failed: " + seeded.dump()}});
      g.load_then("/studio", [] {
        g.run_js(kDownloadTwiceJs, {{"timeoutMs", 90000}}, [](json out) { g.finish(out); });
      });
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
  // The window's desk goes by the name its reader has: what it is.
  EXPECT_EQ(res["desk"], "Desktop app on Linux");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
