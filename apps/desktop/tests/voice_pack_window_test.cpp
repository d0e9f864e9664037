// The voice road in the real window under a display: the real web application, embedded
// with a small generated voice pack beside it, installs the pack from the host's own origin
// through the reader's settings card, and the capture worklet loads on a 16 kHz context.
// Each start runs this binary again as a child that builds the asset table from the folder
// it is given, runs the host's start-up on it, drives the page and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host.hpp"
#include "memory_table.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// Pack id shared by the test and the child: it names the pack folder under voice/packs, the
// manifest id, and the cache path prefix the page reads back, so all three agree.
constexpr const char* kPackId = "en-kroko-2025-08-06";
// Origin the page is served from; the expected href and every cache key the test accepts must
// start with it.
constexpr const char* kOrigin = norvela::testing::kAppOrigin;

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------------------
// The child.

struct Child : norvela::testing::PageChild {
  // Chosen on the command line: "install" runs the install script, and any other value runs the
  // status script.
  std::string scenario;
};
// Kept at namespace scope because found_window and start_scenario are handed over as plain
// function pointers with no context, so the child's state has to be reachable from them directly.
Child g;

// Shared by both scenarios: waits (on conditions, with one deadline) for the settings card.
const char* const kHelpersJs = R"JS(
const card = () => document.querySelector('.tb-voice-pack');
const statusText = () => card()?.querySelector('.tb-voice-pack-status')?.textContent ?? null;
const note = () => card()?.querySelector('.tb-voice-pack-note')?.textContent ?? null;
const buttons = () => [...(card()?.querySelectorAll('button') ?? [])].map((b) => b.textContent);
await until('the voice pack card', () => { const s = statusText(); return s && s !== '…'; });
const out = { href: location.href };
)JS";

// Appended after kHelpersJs, so it relies on card, statusText, note, buttons and out declared
// there. The MutationObserver records each status change as it happens, so short-lived progress
// texts show up even between polls, and a repeat of the last text is not recorded twice. Without a
// Download button it returns early with only "before", and the test's later checks then fail. The
// cached parts are joined and hashed in manifest order, so the test can compare them against the
// hashes of the bytes write_pack wrote.
const char* const kInstallJs = R"JS(
out.before = { status: statusText(), note: note(), buttons: buttons() };
// Every status text the card shows, progress included.
out.seen = [statusText()];
const watch = new MutationObserver(() => {
  const s = statusText();
  if (s !== out.seen[out.seen.length - 1]) out.seen.push(s);
});
watch.observe(card(), { subtree: true, childList: true, characterData: true });
const download = [...card().querySelectorAll('button')].find((b) => b.textContent === 'Download');
if (!download) return out;
download.click();
await until('the download to end', () => {
  const s = statusText();
  return s.startsWith('INSTALLED') || s === 'DOWNLOAD STOPPED';
});
watch.disconnect();
out.after = { status: statusText(), note: note(), buttons: buttons() };

const base = '/voice/packs/' + args.packId + '/';
const cache = await caches.open('norvela-voice-v1');
out.keys = (await cache.keys()).map((r) => r.url).sort();
const marker = await cache.match(base + 'installed');
if (marker) {
  out.marker = { type: marker.headers.get('content-type'), manifest: await marker.json() };
  // The cached parts, joined per file, as the host served them.
  out.files = [];
  for (const f of out.marker.manifest.files) {
    const chunks = [];
    for (const part of f.parts) {
      const hit = await cache.match(base + part);
      chunks.push(hit ? new Uint8Array(await hit.arrayBuffer()) : new Uint8Array());
    }
    const joined = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) { joined.set(c, at); at += c.length; }
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', joined));
    out.files.push({ name: f.name, size: joined.length, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') });
  }
}

const withTimeout = (p, what) => Promise.race([p, new Promise((_, no) => setTimeout(() => no(new Error(what + ' timed out')), 20000))]);
try {
  const ac = new AudioContext({ sampleRate: 16000 });
  out.rate = ac.sampleRate;
  await withTimeout(ac.audioWorklet.addModule('/voice/capture-worklet.js'), 'addModule');
  out.worklet = new AudioWorkletNode(ac, 'norvela-capture') instanceof AudioWorkletNode;
  // A name the worklet does not register is refused, so the check above means something.
  try { new AudioWorkletNode(ac, 'norvela-nothing'); out.unknownNode = 'created'; } catch (e) { out.unknownNode = e.name; }
  await ac.close();
} catch (e) { out.worklet = 'error: ' + e; }
return out;
)JS";

// Used on the second start: it only reads the settled card, with no clicks.
const char* const kStatusJs = R"JS(
out.status = statusText();
out.note = note();
out.buttons = buttons();
return out;
)JS";

// Helpers go first because they declare the card accessors and out that both scenario bodies use.
void start_scenario() {
  const json args = {{"packId", kPackId}, {"timeoutMs", 60000}};
  const std::string body = std::string(kHelpersJs) + (g.scenario == "install" ? kInstallJs : kStatusJs);
  g.run_js(body, args, [](json out) { g.finish(out); });
}

// Once the window "main" has its first page, opens the reader's settings page in it.
void found_window(GtkWindow* window, WebKitWebView* view) {
  // The view is attached before load_then so the settings page loads in this window's view.
  g.attach(window, view);
  g.load_then("/prompter/settings", start_scenario);
}

// Marked noreturn so main never falls through into the gtest run once it has dispatched a child.
[[noreturn]] void child_main(const std::string& scenario, const fs::path& folder) {
  g.scenario = scenario;
  // Static so the table outlives this frame and stays alive for the whole of run_with and the
  // callbacks it drives.
  static std::unique_ptr<norvela::testing::MemoryTable> table;
  try {
    table = norvela::testing::make_folder_table(folder);
  } catch (const std::exception& e) {
    // A folder that cannot become a table still yields exactly one RESULT line, carrying
    // child_error, which ASSERT_CLEAN_EXIT rejects with the message shown.
    std::printf("RESULT %s\n", json({{"child_error", e.what()}}).dump().c_str());
    std::exit(1);
  }
  // Registered before run_with starts the host, so the first main window is caught as soon as it
  // has its page.
  norvela::testing::when_main_window(found_window, true);
  norvela::run_with(table->table);
}

// ---------------------------------------------------------------------------------------
// The test.

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  // The 32-byte digest is written as 64 lowercase hex characters, the same format the page builds
  // with padStart(2, '0'), so the two strings compare equal.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  std::string hex;
  for (unsigned char b : digest) {
    char buf[3];
    // Three bytes hold two hex digits plus the terminating NUL.
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

// exit_code stays -1 and timed_out false until start copies in the child's outcome.
struct ChildRun {
  int exit_code = -1;
  bool timed_out = false;
  std::string out, err;
  json result;
};

class VoicePackWindowTest : public ::testing::Test {
 protected:
  norvela::testing::TempDir temp_{"voice-window-test"};
  // Declared after temp_, so temp_ is constructed first and this reference binds to a live path.
  const fs::path& home_ = temp_.path();
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The real web application, built as a build that ships a pack (whether or not this
    // machine could fetch the real one), with a pack of our own in the pack folder.
    site_ = home_ / "site";
    // Builds the client with NORVELA_VOICE_PACK_IN_BUILD=1 into site_, and sends build output to
    // stderr.
    const std::string cmd =
        std::string("cd '") + NORVELA_CLIENT +
        "' && NORVELA_VOICE_PACK_IN_BUILD=1 npx vite build --logLevel error --emptyOutDir --outDir '" + site_.string() +
        "' >&2";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_TRUE(fs::exists(site_ / "index.html"));
    const fs::path pack = site_ / "voice" / "packs" / kPackId;
    // Clearing the folder removes whatever the build placed under this id, so the pack holds only
    // the parts written below and the manifest lists all of them.
    fs::remove_all(pack);
    fs::create_directories(pack);
    write_pack(pack);
  }

  // About 1.2 MB: the encoder in three parts, the rest in one part each.
  void write_pack(const fs::path& dir) {
    // A fixed seed makes the noise, and so every hash in the manifest, the same on every run.
    std::mt19937 rng(20260806);
    auto noise = [&](std::size_t n) {
      std::vector<std::uint8_t> v(n);
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
      return v;
    };
    const std::string tokens =
        "<blk> 0\n<sos/eos> 1\n\xe2\x96\x81"
        "the 2\n\xe2\x96\x81"
        "a 3\n";
    struct File {
      std::string name;
      std::vector<std::uint8_t> bytes;
      std::size_t part_size;
    };
    // Encoder 1,000,000 bytes in 400,000-byte parts. Decoder 150,000 and joiner 80,000 bytes, each
    // under the 1,048,576-byte part size. Total just over 1.23 million bytes.
    const std::vector<File> files = {
        {"encoder.onnx", noise(1'000'000), 400'000},
        {"decoder.onnx", noise(150'000), 1u << 20},
        {"joiner.onnx", noise(80'000), 1u << 20},
        {"tokens.txt", std::vector<std::uint8_t>(tokens.begin(), tokens.end()), 1u << 20},
    };
    json entries = json::array();
    std::size_t total = 0;
    for (const auto& f : files) {
      // Ceiling division. Encoder: (1,000,000 + 399,999) / 400,000 = 3 parts. The other files: 1
      // part each. An empty file would get 0 parts.
      const std::size_t count = (f.bytes.size() + f.part_size - 1) / f.part_size;
      json parts = json::array();
      for (std::size_t i = 0; i < count; ++i) {
        char suffix[8];
        // The suffix comes out as ".000", ".001", ".002". The buffer fits the dot, three digits
        // and the NUL.
        std::snprintf(suffix, sizeof suffix, ".%03zu", i);
        // A file in one part keeps its bare name, so decoder.onnx is served and cached without a
        // suffix.
        const std::string name = count == 1 ? f.name : f.name + suffix;
        // For the encoder's last part: from = 800,000, and to = min(1,000,000, 1,200,000) =
        // 1,000,000, which gives 200,000 bytes.
        const std::size_t from = i * f.part_size, to = std::min(f.bytes.size(), from + f.part_size);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.bytes.data() + from), static_cast<std::streamsize>(to - from));
        parts.push_back(name);
      }
      // The hash covers the whole file, not a single part; the page must join the parts in order
      // to match it.
      entries.push_back(
          {{"name", f.name}, {"size", f.bytes.size()}, {"sha256", sha256_hex(f.bytes)}, {"parts", parts}});
      total += f.bytes.size();
    }
    // Kept on the fixture so the test can compare the page's cached marker and per-file hashes
    // against exactly this manifest.
    manifest_ = {{"id", kPackId}, {"language", "en"}, {"label", "English"}, {"totalBytes", total}, {"files", entries}};
    std::ofstream(dir / "manifest.json") << manifest_.dump();
  }

  ChildRun start(const std::string& scenario, int timeout_s = 100) {
    norvela::testing::ChildStart child;
    // Re-runs this same binary with --child, the scenario and the site folder, which is the shape
    // main checks for (argc >= 4).
    child.argv = {fs::read_symlink("/proc/self/exe").string(), "--child", scenario, site_.string()};
    child.timeout_s = timeout_s;
    // Both starts in a test get the same home_, which lets the second start find what the first
    // one installed.
    child.env = norvela::testing::home_env(home_);
    auto done = norvela::testing::run_child(child);
    ChildRun run;
    run.exit_code = done.exit_code;
    run.timed_out = done.timed_out;
    run.out = std::move(done.out);
    run.err = std::move(done.err);
    // Pulls the JSON from the child's "RESULT" line on stdout.
    run.result = norvela::testing::result_line(run.out);
    return run;
  }

  // stderr is cut to 4,000 characters so failure messages stay readable; stdout is shown whole.
  static std::string describe(const ChildRun& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err.substr(0, 4000);
  }

  fs::path site_;
  json manifest_;
};

// do/while(0) lets the macro act as one statement. The ASSERTs stop the test at the first failure;
// the exit code is only an EXPECT, so a nonzero exit is reported but the checks on the result
// still run.
#define ASSERT_CLEAN_EXIT(run)                                           \
  do {                                                                   \
    ASSERT_FALSE((run).timed_out) << describe(run);                      \
    ASSERT_TRUE((run).result.is_object()) << describe(run);              \
    ASSERT_FALSE((run).result.contains("child_error")) << describe(run); \
    EXPECT_EQ((run).exit_code, 0) << describe(run);                      \
  } while (0)

TEST_F(VoicePackWindowTest, PackInstallsFromTheHostsOwnOriginAndTheCaptureWorkletLoads) {
  ChildRun r = start("install");
  ASSERT_CLEAN_EXIT(r);
  const json& res = r.result;
  SCOPED_TRACE(res.dump());
  EXPECT_EQ(res["href"], std::string(kOrigin) + "/prompter/settings");

  // Before: the host serves the manifest, so the card knows the size and offers the download.
  EXPECT_EQ(res["before"]["status"], "1 MB");
  EXPECT_EQ(res["before"]["buttons"], json({"Download"}));
  EXPECT_EQ(res["before"]["note"],
            "Voice tracking listens on this device itself, so it needs this one-time download. Free. Keep Norvela "
            "open until it finishes.");

  // After: installed, with the installed texts and the way to remove it.
  EXPECT_EQ(res["after"]["status"], "INSTALLED · 1 MB");
  EXPECT_EQ(res["after"]["note"],
            "Voice tracking runs on this device, with no internet at all. Nothing you say leaves it.");
  EXPECT_EQ(res["after"]["buttons"], json({"Remove from this device"}));
  // At least two entries are required, since the first and last checked below must be different
  // texts.
  ASSERT_GE(res["seen"].size(), 2u);
  EXPECT_EQ(res["seen"].front(), "1 MB");
  EXPECT_EQ(res["seen"].back(), "INSTALLED · 1 MB");
  // Progress showed on the way ("0 of 1 MB", …), and nothing stopped it.
  bool progress = false;
  for (const auto& s : res["seen"]) {
    EXPECT_NE(s, "DOWNLOAD STOPPED");
    // Progress texts end in " of 1 MB", for example "0 of 1 MB".
    progress = progress || s.get<std::string>().ends_with(" of 1 MB");
  }
  EXPECT_TRUE(progress);

  // The cache holds every part, fetched from the host's origin, and the marker holding the manifest,
  // beside the engine's own files kept so voice follow runs with no network.
  const std::string base = std::string(kOrigin) + "/voice/packs/" + kPackId + "/";
  // The marker plus every part: 3 encoder parts + 3 single-part files + "installed" = 7 keys.
  std::vector<std::string> expected_keys = {base + "installed"};
  for (const auto& f : manifest_["files"])
    for (const auto& p : f["parts"]) expected_keys.push_back(base + p.get<std::string>());
  std::sort(expected_keys.begin(), expected_keys.end());
  std::vector<std::string> pack_keys;
  std::vector<std::string> engine_keys;
  for (const auto& k : res["keys"]) {
    const auto key = k.get<std::string>();
    (key.starts_with(base) ? pack_keys : engine_keys).push_back(key);
  }
  EXPECT_EQ(json(pack_keys), json(expected_keys));
  const std::string origin(kOrigin);
  for (const std::string want :
       {origin + "/voice/capture-worklet.js", origin + "/voice/engine/sherpa-onnx-asr.js",
        origin + "/voice/engine/sherpa-onnx-wasm-main-asr.js", origin + "/voice/engine/sherpa-onnx-wasm-main-asr.wasm"})
    EXPECT_NE(std::find(engine_keys.begin(), engine_keys.end(), want), engine_keys.end()) << want;
  EXPECT_NE(std::find_if(engine_keys.begin(), engine_keys.end(),
                         [&](const std::string& k) { return k.starts_with(origin + "/assets/voice-worker-"); }),
            engine_keys.end());
  // Every engine file must also come from the host's origin, not from any other origin.
  for (const auto& k : engine_keys) EXPECT_TRUE(k.starts_with(origin + "/")) << k;
  ASSERT_TRUE(res.contains("marker"));
  EXPECT_EQ(res["marker"]["type"], "application/json");
  EXPECT_EQ(res["marker"]["manifest"], manifest_);
  // The page hashed files in manifest order, so index i lines up on both sides.
  ASSERT_EQ(res["files"].size(), manifest_["files"].size());
  for (std::size_t i = 0; i < manifest_["files"].size(); ++i) {
    EXPECT_EQ(res["files"][i]["name"], manifest_["files"][i]["name"]);
    EXPECT_EQ(res["files"][i]["size"], manifest_["files"][i]["size"]);
    EXPECT_EQ(res["files"][i]["sha256"], manifest_["files"][i]["sha256"]);
  }

  // The capture worklet on the speech engine's 16 kHz context.
  EXPECT_EQ(res["rate"], 16000);
  EXPECT_EQ(res["worklet"], true);
  // The unknown name must have thrown an error whose name is recorded; that shows worklet == true
  // is a real check.
  EXPECT_TRUE(res["unknownNode"].is_string());
  EXPECT_NE(res["unknownNode"], "created");

  // The next start finds it installed, with nothing downloaded.
  ChildRun again = start("status");
  ASSERT_CLEAN_EXIT(again);
  EXPECT_EQ(again.result["status"], "INSTALLED · 1 MB") << again.result.dump();
  EXPECT_EQ(again.result["buttons"], json({"Remove from this device"})) << again.result.dump();
}

}  // namespace

int main(int argc, char** argv) {
  // Dispatched before InitGoogleTest so gtest never parses the child's arguments; child_main does
  // not return.
  if (argc >= 4 && std::string(argv[1]) == "--child") child_main(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
