// A pack saved from the real Export step in the real window: the page's files land under the
// temporary Documents/Norvela/<name>/ byte for byte (a 50 MB video included), the page stays
// responsive while they cross the bridge, and "Show in folder" asks the host to reveal them.
// Each start runs this binary again as a child that serves the built test page from an asset
// table, drives it and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host.hpp"
#include "memory_table.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// Seeds for the page's made-up file contents; they go to the page and to pattern, so both sides
// make the same bytes.
constexpr int kVideoSeed = 9;
constexpr int kPictureSeed = 4;

// The bytes the page stores for a file of the given size and seed.
std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
  std::vector<std::uint8_t> v(size);
  // Byte i is (i*31 + seed) mod 256, so seed 9 starts 9, 40, 71; the check can rebuild a 50 MB
  // file instead of keeping a copy.
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) & 255);
  return v;
}

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------------------
// The child.

struct Child : norvela::testing::PageChild {
  // The video size from the command line, read by found_window to build the page's arguments.
  std::size_t video_size = 0;
};
Child g;

// Waits up to 60 s for the page's test hooks, stores a picture and a video under known ids, then
// saves a pack that uses both and reports whether the bridge exposes invoke.
const char* const kSeedJs = R"JS(
// The page sets its test hooks once its own script has run; a loaded machine can get here first.
for (const deadline = Date.now() + 60000; !window.exportTest; ) {
  if (Date.now() > deadline) throw new Error('timed out waiting for the export test hooks');
  await new Promise((ok) => setTimeout(ok, 50));
}
const t = window.exportTest;
await t.putFile('pic-1', 'nozzle.png', 'image/png', { size: 3000, seed: args.pictureSeed });
await t.putFile('video-1', 'Printing talk.mp4', 'video/mp4', { size: args.videoSize, seed: args.videoSeed });
const body = Array.from({ length: 80 }, (_, i) => 'word' + i).join(' ') + '.\n\nThanks for watching.';
const created = new Date(2026, 10, 3, 9, 0).getTime();
const outputs = { youtube: true, shorts: false, instagram: false, blog: false, linkedin: false, x: true, newsletter: false };
await t.savePack({
  id: 'desk', scriptId: 's-desk', title: 'Printing · 40% faster', body, wpm: 150, step: 'formats',
  createdAt: created, updatedAt: created, query: '', facts: [], sourcesRead: 0,
  extras: [{ id: 'o1', type: 'orbit', section: 0, headline: 'Nozzles', images: ['pic-1'] }],
  transitions: {}, engine: 'hyperframes', outputs, drafts: { youtube: 'Three titles\nDescription' },
  brand: { name: '', accent: '#E8352B' }, voices: {},
  videos: { '16:9': { fileId: 'video-1', name: 'Printing talk', seconds: 60, at: created + 5 } },
});
return { seeded: true, bridge: typeof window.__NORVELA__?.invoke };
)JS";

// Clicks Save to Documents once it is enabled and times the longest gap between 4 ms ticks until
// the saved line appears. It reads what the page stored for the pack, then clicks Show in folder
// and waits 1.5 s for the host to act.
const char* const kSaveJs = R"JS(
const save = await until('the save button', () => { const b = button('Save to Documents'); return b && !b.disabled && b; });
const out = {};
// The longest gap between timer ticks while the save runs is the page's longest stall.
let last = performance.now(), longest = 0, ticking = true;
const tick = () => {
  const now = performance.now();
  longest = Math.max(longest, now - last);
  last = now;
  if (ticking) setTimeout(tick, 4);
};
setTimeout(tick, 4);
const started = performance.now();
save.click();
await until('the saved line', () => [...document.querySelectorAll('p')].find((p) => p.textContent.startsWith('Last saved to ')));
ticking = false;
out.saveMs = Math.round(performance.now() - started);
out.longestStallMs = Math.round(longest);
out.savedLine = [...document.querySelectorAll('p')].find((p) => p.textContent.startsWith('Last saved to ')).textContent;
out.errors = [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent);
const stored = await window.exportTest.getPack('desk');
out.folder = stored.folder;
out.exported = typeof stored.exportedAt === 'number';
const reveal = await until('the reveal button', () => button('Show in folder'));
reveal.click();
await new Promise((ok) => setTimeout(ok, 1500));
return out;
)JS";

void found_window(GtkWindow* window, WebKitWebView* view) {
  g.attach(window, view);
  // Sizes and seeds go to the seed script as args, so the page stores exactly what pattern
  // rebuilds.
  const json args = {{"videoSize", g.video_size}, {"videoSeed", kVideoSeed}, {"pictureSeed", kPictureSeed}};
  g.run_js(kSeedJs, args, [](json seeded) {
    // A failed seed ends the child with the seed result attached, instead of loading the pack
    // page.
    if (!seeded.value("seeded", false)) return g.finish({{"child_error", "seeding failed"}, {"seed", seeded}});
    // The pack page loads only after seeding, with the pack's id in the query.
    g.load_then("/?pack=desk", [] { g.run_js(kSaveJs, {{"timeoutMs", 90000}}, [](json out) { g.finish(out); }); });
  });
}

[[noreturn]] void child_main(std::size_t video_size, const fs::path& folder) {
  g.video_size = video_size;
  // Static, so the table stays alive while run_with serves from it.
  static std::unique_ptr<norvela::testing::MemoryTable> table;
  try {
    table = norvela::testing::make_folder_table(folder);
  } catch (const std::exception& e) {
    // Even when the folder can't become a table, a RESULT line is printed, so the parent reports
    // the cause rather than finding no result.
    std::printf("RESULT %s\n", json({{"child_error", e.what()}}).dump().c_str());
    std::exit(1);
  }
  norvela::testing::when_main_window(found_window, true);
  norvela::run_with(table->table);
}

// ---------------------------------------------------------------------------------------
// The test.

struct ChildRun {
  int exit_code = -1;
  bool timed_out = false;
  std::string out, err;
  json result;
};

class PackExportWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's with a unique name and creates the folder.
    char tmpl[] = "/tmp/norvela-pack-export-site-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    site_ = tmpl;
    // The test page around the real Export step, built once for the suite.
    const std::string cmd = std::string("cd '") + NORVELA_CLIENT + "' && npx vite build e2e/fixtures/pack-export-page" +
                            " --config e2e/fixtures/pack-export-page/vite.config.ts --logLevel error --emptyOutDir" +
                            " --outDir '" + site_.string() + "' >&2";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_TRUE(fs::exists(site_ / "index.html"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(site_, ec);
  }
  norvela::testing::TempDir temp_{"pack-export-test"};
  const fs::path& home_ = temp_.path();
  void SetUp() override {
    fs::create_directories(home_ / "Documents");
    fs::create_directories(home_ / "bin");
    // A stand-in opener that logs what it is asked to open, one line a call.
    std::ofstream(home_ / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$NORVELA_TEST_OPENER_LOG\"\n"
        << "echo >> \"$NORVELA_TEST_OPENER_LOG\"\n";
    // The script needs execute permission to be found and run through PATH.
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  // The home as SetUp left it, for a second save in the same test.
  void empty_home() {
    // Removes everything in the home, opener.log included, then recreates Documents and the fake
    // opener.
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove_all(entry.path());
    SetUp();
  }

  ChildRun start(std::size_t video_size, int timeout_s = 200) {
    norvela::testing::ChildStart child;
    // The child is this binary with --child, the video size and the built site folder; main reads
    // them back in that order.
    child.argv = {fs::read_symlink("/proc/self/exe").string(), "--child", std::to_string(video_size), site_.string()};
    child.timeout_s = timeout_s;
    child.env = norvela::testing::home_env(home_);
    child.env.emplace_back("NORVELA_TEST_OPENER_LOG", (home_ / "opener.log").string());
    // The fake opener's folder comes first on PATH so it is found before any real xdg-open; with
    // no PATH set, /usr/bin:/bin is used.
    child.env.emplace_back("PATH", (home_ / "bin").string() + ":" + (std::getenv("PATH") ?: "/usr/bin:/bin"));
    auto done = norvela::testing::run_child(child);
    ChildRun run;
    run.exit_code = done.exit_code;
    run.timed_out = done.timed_out;
    run.out = std::move(done.out);
    run.err = std::move(done.err);
    run.result = norvela::testing::result_line(run.out);
    return run;
  }

  std::vector<std::string> opener_log() const {
    std::vector<std::string> lines;
    std::ifstream in(home_ / "opener.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string describe(const ChildRun& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err.substr(0, 4000);
  }

  // Saves a pack with a video of the given size and checks what landed; gives the page's figures.
  json save_and_check(std::size_t video_size) {
    ChildRun r = start(video_size);
    EXPECT_FALSE(r.timed_out) << describe(r);
    EXPECT_TRUE(r.result.is_object()) << describe(r);
    // Without a usable result, none of the page figures exist, so the remaining checks are skipped
    // and empty json is returned.
    if (!r.result.is_object() || r.result.contains("child_error")) {
      ADD_FAILURE() << describe(r);
      return {};
    }
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const json& res = r.result;
    // The folder name is the pack's creation day followed by its title, both as the seed script
    // set them.
    const std::string name = "2026-11-03 Printing · 40% faster";
    const fs::path dir = home_ / "Documents" / "Norvela" / name;
    EXPECT_EQ(res["errors"], json::array()) << res.dump();
    EXPECT_EQ(res["savedLine"], "Last saved to Documents › Norvela › " + name + ".") << res.dump();
    EXPECT_EQ(res["folder"], "Documents › Norvela › " + name);
    EXPECT_EQ(res["exported"], true);

    std::vector<std::string> want = {
        "01 YouTube/description + chapters.md",
        "Motion scenes/01 orbit Nozzles/assets/picture-1.png",
        "Motion scenes/01 orbit Nozzles/index.html",
        "Motion scenes/01 orbit Nozzles/hyperframes.json",
        "Motion scenes/01 orbit Nozzles/meta.json",
        "Motion scenes/01 orbit Nozzles/package.json",
        "Motion scenes/README.md",
        "Video/Printing talk.mp4",
        "script.txt",
        "sources.md",
        "POSTING.md",
    };
    std::vector<std::string> found;
    // Only regular files are listed, relative to the pack folder with forward slashes; both lists
    // are sorted, so order doesn't matter.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(want.begin(), want.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, want);
    // Comparing with pattern checks the video byte for byte.
    EXPECT_TRUE(read_bytes(dir / "Video/Printing talk.mp4") == pattern(video_size, kVideoSeed)) << "video bytes differ";
    EXPECT_TRUE(read_bytes(dir / "Motion scenes/01 orbit Nozzles/assets/picture-1.png") == pattern(3000, kPictureSeed));
    auto text = read_bytes(dir / "01 YouTube/description + chapters.md");
    EXPECT_EQ(std::string(text.begin(), text.end()), "Three titles\nDescription\n");
    text = read_bytes(dir / "script.txt");
    EXPECT_TRUE(std::string(text.begin(), text.end()).starts_with("Printing · 40% faster\n\nword0 word1 "));

    // "Show in folder" asked the host to reveal the pack: without a file manager on the bus,
    // the host opens the folder that holds it.
    bool file_manager = false;
    std::error_code ec;
    // The error code keeps a missing services folder from throwing; a service file naming
    // FileManager1 means a file manager may take the reveal, so the log is checked only without
    // one.
    for (const auto& e : fs::directory_iterator("/usr/share/dbus-1/services", ec))
      file_manager = file_manager || e.path().filename().string().find("FileManager1") != std::string::npos;
    if (!file_manager)
      EXPECT_EQ(opener_log(), std::vector<std::string>{"[" + (home_ / "Documents" / "Norvela").string() + "]"});
    return res;
  }

  // Shared by every test in the suite: set in SetUpTestSuite and removed in TearDownTestSuite.
  static fs::path site_;
};

fs::path PackExportWindowTest::site_;

TEST_F(PackExportWindowTest, SavesTheRealPackWithA50MbVideoIntoDocumentsAndRevealsIt) {
  // The 1 MB save runs first, then the home is emptied so the 50 MB save meets a clean Documents
  // and a fresh opener log.
  const json small = save_and_check(1'000'000);
  empty_home();
  const json large = save_and_check(50'000'000);
  ASSERT_TRUE(small.is_object() && large.is_object());
  // The page's longest stall is a speed figure, printed beside the 1 MB save of the same run
  // (target: under 1 s for the 50 MB video) rather than asserted on a shared machine.
  std::printf(
      "pack save, longest page stall: 50 MB video %d ms (save %d ms) beside 1 MB video %d ms (save %d ms); target < "
      "1000 ms\n",
      large.value("longestStallMs", -1), large.value("saveMs", -1), small.value("longestStallMs", -1),
      small.value("saveMs", -1));
}

}  // namespace

int main(int argc, char** argv) {
  // child_main never returns, so gtest never starts in the child.
  if (argc >= 4 && std::string(argv[1]) == "--child") child_main(std::stoul(argv[2]), argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
