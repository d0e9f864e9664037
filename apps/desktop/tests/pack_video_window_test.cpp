// A pack's camera-free video made inside the real window. First on a test page served from an
// asset table: the page stores a spoken narration, runs the pack media module's video job
// through WebKitGTK's own encoders and hands the stored file back for ffprobe and ffmpeg, and
// the scene drawer's canvas is read back in the same page. Then in the embedded application:
// a researched, written and narrated pack is stored, and the real Motion, Voice and Export
// screens make its video and save the pack under the temporary Documents folder. The child
// (this binary run again) prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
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
#include "norvela/asset_table.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// The narration the test lays out: one speaker, two lines with the same-speaker pause between.
constexpr double kLine1End = 5.5;
// The second line starts 0.35 s after the first ends. This is the same-speaker pause that SetUp
// renders as a 350 ms delay.
constexpr double kLine2Start = 5.85;
// The second line lasts 1.5 s, so the narration ends at 7.35 s. That is the value passed as the
// narration's seconds.
constexpr double kLine2End = 7.35;
// 7.35 + 0.4 = 7.75 s. The tests expect this length from both the job's result and ffprobe, and
// expect 233 frames at 30 a second (7.75 × 30 = 232.5, which lround rounds up).
constexpr double kVideoSeconds = kLine2End + 0.4;

// ---------------------------------------------------------------------------------------
// The child.

struct Child : norvela::testing::PageChild {
  // The folder the video child writes the decoded video into. Only video_child sets it.
  fs::path out_dir;
  std::string narration_base64;  // the journey's narration, handed to the page
};
// One global child, because the GTK signal and the captureless run_js callbacks receive no context
// pointer. The window, view and narration all travel through it.
Child g;

// Runs in the test page. Every failure is caught into out, so the C++ side always gets an object.
// pageError marks an outer failure, and error marks only a throw from makePackVideo. The colour
// count uses the brand accent #22AA88 with a tolerance of 30 per channel. The probe's text is read
// from the markup posted to this window's message listener.
const char* const kVideoJs = R"JS(
const out = {};
try {
  const deadline = Date.now() + 60000;
  while (!window.packVideoTest) {
    if (Date.now() > deadline) throw new Error('the test page did not start');
    await new Promise((ok) => setTimeout(ok, 50));
  }
  const t = window.packVideoTest;
  out.mediaElements = document.querySelectorAll('video, audio').length;
  const wav = await (await fetch('/fixture/narration.wav')).blob();
  await t.putMachineFile({ id: 'narration:pack-w', name: 'narration.wav', type: 'audio/wav', blob: new Blob([wav], { type: 'audio/wav' }) });
  const pack = { ...args.pack, narration: { fileId: 'narration:pack-w', seconds: args.seconds, speakers: 1, lines: args.lines, at: Date.now() } };
  const [media, model, scenes, library] = await Promise.all([t.media(), t.model(), t.scenes(), t.library()]);
  out.scenes = model.narratedScenes(pack, args.lines).map((s) => ({ type: s.type, start: s.start, end: s.end }));
  out.canMakeVideo = media.canMakeVideo();
  const reports = [];
  try {
    out.result = await media.makePackVideo(pack, '16:9', { onProgress: (r) => reports.push(r) });
  } catch (e) {
    out.error = { name: e && e.name, message: String(e && e.message || e) };
  }
  out.labels = [...new Set(reports.map((r) => r.label))];
  out.framesLeft = document.querySelectorAll('iframe').length;
  const file = await t.getMachineFile('video:pack-w:16:9');
  if (file) out.video = { name: file.name, type: file.type, size: file.blob.size, base64: await t.bytesOf(file.blob) };

  // The drawer's canvas in this window: a fact page drawn onto it reads back whole.
  const fact = out.scenes.length ? model.narratedScenes(pack, args.lines).find((s) => s.type === 'fact') : null;
  const page = scenes.sceneComposition(fact, { width: 640, height: 360, brand: pack.brand, fontCss: await media.sceneFontCss(), inline: library.animationLibraryText }, '01');
  const drawer = new media.SceneFrameRenderer(640, 360);
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  try {
    await drawer.load(page);
    await drawer.draw(canvas, 1.3);
    const data = canvas.getContext('2d').getImageData(0, 0, 640, 360).data;
    let accent = 0;
    for (let i = 0; i < data.length; i += 4)
      if (Math.abs(data[i] - 0x22) < 30 && Math.abs(data[i + 1] - 0xaa) < 30 && Math.abs(data[i + 2] - 0x88) < 30) accent++;
    out.canvas = { readable: true, accentShare: accent / (640 * 360) };
  } catch (e) {
    out.canvas = { readable: false, error: String(e && e.name) + ': ' + String(e && e.message) };
  } finally {
    drawer.close();
  }

  // A page built the same way with a script of its own gets neither the window's bridge nor its page.
  const probe = "<script>(() => { let seen; try { parent.__NORVELA__.invoke('save_pack', { folder: 'From the drawer', files: [{ path: 'x.txt', bytes: [120] }] }); seen = 'called'; }" +
    " catch (e) { seen = 'blocked:' + e.name; } try { seen += ' ' + parent.document.title; } catch (e) { seen += ' no-document'; }" +
    " document.getElementById('root').setAttribute('data-probe', seen + ' ' + self.origin); })();</script>";
  const markups = [];
  const seen = (e) => typeof (e.data && e.data.markup) === 'string' && markups.push(e.data.markup);
  addEventListener('message', seen);
  const hostile = new media.SceneFrameRenderer(640, 360);
  try {
    await hostile.load(page.replace('</body>', probe + '</body>'));
    await hostile.draw(canvas, 1);
    out.bridge = typeof window.__NORVELA__;
    out.probe = (/data-probe="([^"]*)"/.exec(markups[0] || '') || [])[1] || null;
  } catch (e) {
    out.probe = String(e && e.message);
  } finally {
    hostile.close();
    removeEventListener('message', seen);
  }
} catch (e) {
  out.pageError = String(e && e.stack || e);
}
return out;
)JS";

// Stores the pack as the earlier steps leave it, straight into the machine store's database.
const char* const kSeedJs = R"JS(
const db = await new Promise((ok, bad) => {
  const r = indexedDB.open('norvela-machine', 1);
  r.onupgradeneeded = () => {
    const d = r.result;
    for (const s of ['packs', 'files']) if (!d.objectStoreNames.contains(s)) d.createObjectStore(s, { keyPath: 'id' });
    for (const s of ['handles', 'kv']) if (!d.objectStoreNames.contains(s)) d.createObjectStore(s);
  };
  r.onsuccess = () => ok(r.result);
  r.onerror = () => bad(r.error);
});
const raw = atob(args.narration);
const bytes = new Uint8Array(raw.length);
for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
const created = new Date(2026, 10, 3, 9, 0).getTime();
const pack = {
  ...args.pack, scriptId: 's-tides', step: 'motion', createdAt: created, updatedAt: created, query: 'sea level rise',
  sourcesRead: 6, engine: 'hyperframes', voices: {},
  outputs: { youtube: true, shorts: false, instagram: false, blog: false, linkedin: false, x: false, newsletter: false },
  drafts: { youtube: 'Three titles\nDescription' },
  narration: { fileId: 'narration:' + args.pack.id, seconds: args.seconds, speakers: 1, lines: args.lines, at: created + 1 },
};
await new Promise((ok, bad) => {
  const tx = db.transaction(['packs', 'files'], 'readwrite');
  tx.objectStore('packs').put(pack);
  tx.objectStore('files').put({ id: pack.narration.fileId, name: 'narration.wav', type: 'audio/wav', blob: new Blob([bytes], { type: 'audio/wav' }) });
  tx.oncomplete = () => ok();
  tx.onerror = () => bad(tx.error);
});
db.close();
return { seeded: true };
)JS";

// Motion → Voice ("Make the video") → Export ("Save to Documents"), through the screens' own controls.
const char* const kJourneyJs = R"JS(
const out = {};
const enabled = (text) => { const b = button(text); return b && !b.disabled && b; };
// The innermost element whose text passes.
const line = (pred) => [...document.querySelectorAll('body *')].find((e) => e.children.length === 0 && pred(e.textContent));
const alerts = () => [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent).filter(Boolean);
try {
  // Motion: the scene strip, and the fact scene playing in its preview frame.
  const strip = await until('the scene strip', () => document.querySelector('[aria-label="Scenes"]'));
  out.tab = document.querySelector('[role=tab][aria-selected=true]')?.textContent;
  out.scenes = [...strip.querySelectorAll('button')].map((b) => b.title);
  const fact = [...strip.querySelectorAll('button')].find((b) => b.title.startsWith('Fact'));
  if (fact) fact.click();
  out.previewFrame = !!(await until('the preview frame', () => document.querySelector('iframe[srcdoc]')));
  const clock = await until('the preview clock', () => document.querySelector('.pk-controls .mono-label'));
  await until('the preview playing', () => Number(clock.textContent.split('s /')[0]) > 0.3);
  out.previewPlayed = true;
  (await until('Add the voice', () => enabled('Add the voice →'))).click();

  // Voice: the stored narration, then the video made from it.
  await until('the narration', () => line((t) => /^NARRATION · \d+:\d\d · AI VOICE$/.test(t)));
  out.narrationLine = line((t) => t.startsWith('NARRATION · ')).textContent;
  (await until('Make the video', () => enabled('Make the video'))).click();
  const saved = await until('the saved video', () => line((t) => t.endsWith(' · SAVED WITH THE PACK')) || (alerts().length && alerts()));
  if (Array.isArray(saved)) throw new Error('the video failed: ' + saved.join(' | '));
  out.videoLine = saved.textContent;
  out.videoPlayer = !!document.querySelector('video[aria-label=Video]');

  // Export: the pack saved through the host into Documents.
  (await until('the Export tab', () => [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.endsWith('Export')))).click();
  (await until('the save button', () => enabled('Save to Documents'))).click();
  out.savedLine = (await until('the saved line', () => line((t) => t.startsWith('Last saved to ')))).textContent;
  out.errors = alerts();
} catch (e) {
  out.pageError = String(e && e.message || e);
  out.errors = alerts();
}
return out;
)JS";

// Ends the child with a child_error and the numeric termination reason, so the parent gets a
// RESULT explaining the failure rather than waiting for the timeout.
void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  g.finish({{"child_error", "the web process ended"}, {"reason", static_cast<int>(reason)}});
}

// One selected stat fact and one title extra, both in section 0. The two body paragraphs are the
// two sentences SetUp speaks. The brand accent is the colour later counted in frames and on the
// canvas.
json fixture_pack() {
  return {
      {"id", "pack-w"},
      {"title", "Rising tides"},
      {"body",
       "The sea along this stretch of coast has risen faster in the last ten years than in the fifty years before.\n\n"
       "So what do we do now?"},
      {"wpm", 150},
      {"facts",
       {{{"id", "f1"},
         {"stat", "42%"},
         {"claim", "of the coast floods at high tide"},
         {"kind", "stat"},
         {"sources", {{{"url", "https://www.noaa.gov/tides"}, {"title", "Tide report"}, {"date", "2024"}}}},
         {"selected", true},
         {"section", 0}}}},
      {"extras",
       {{{"id", "t1"},
         {"type", "title"},
         {"section", 0},
         {"headline", "Why the sea rises"},
         {"images", json::array()}}}},
      {"transitions", json::object()},
      {"brand", {{"name", "Tide Desk"}, {"accent", "#22AA88"}}},
  };
}

// Line times match the WAV that SetUp builds: 0–5.5 s and 5.85–7.35 s.
json narration_args() {
  return {
      {"seconds", kLine2End},
      {"lines", {{{"start", 0}, {"end", kLine1End}}, {{"start", kLine2Start}, {"end", kLine2End}}}},
  };
}

void found_video_window(GtkWindow* window, WebKitWebView* view) {
  g.attach(window, view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crash), nullptr);
  json args = narration_args();
  args["pack"] = fixture_pack();
  // The callback turns the page's output into the child's result. The JSON arguments are visible
  // to the script as args.
  norvela::testing::run_js(view, nullptr, kVideoJs, args, [](json out) {
    // Only when the page read the stored file back does the video get written to disk.
    if (out.contains("video") && out["video"].contains("base64")) {
      // The name's extension is kept, so video_16x9.mp4 is written as out_dir/video.mp4.
      const fs::path file =
          g.out_dir / ("video" + fs::path(out["video"]["name"].get<std::string>()).extension().string());
      // If writing fails, the path is an empty string. The parent then fails when probing an empty
      // path.
      out["video"]["file"] =
          norvela::testing::write_base64_file(out["video"]["base64"].get<std::string>(), file) ? file.string() : "";
      // The bytes are dropped before printing, so the RESULT line carries a path instead of the
      // whole video.
      out["video"].erase("base64");
    }
    g.finish(out);
  });
}

// Seeding must finish before the pack route loads, because the application reads the pack from the
// database the seed script fills.
void found_journey_window(GtkWindow* window, WebKitWebView* view) {
  g.attach(window, view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crash), nullptr);
  json args = narration_args();
  args["pack"] = fixture_pack();
  // The narration's WAV bytes as base64. The seed script decodes them with atob into the stored
  // blob.
  args["narration"] = g.narration_base64;
  // Writes the pack at its motion step, plus its narration file, into the machine store's
  // IndexedDB, all in one transaction.
  norvela::testing::run_js(view, nullptr, kSeedJs, args, [](json seeded) {
    // A failed seed ends the child with the seed script's own output attached.
    if (!seeded.value("seeded", false)) return g.finish({{"child_error", "seeding failed"}, {"seed", seeded}});
    // The pack opens on its Motion step, as the earlier steps left it.
    g.load_then("/machine/pack/pack-w", [] {
      // The screens get up to 300 s, which is below the parent's 420 s limit for this child, so a
      // stuck step is reported from inside the page.
      g.run_js(kJourneyJs, {{"timeoutMs", 300000}}, [](json out) { g.finish(out); });
    });
  });
}

// The test page's video job: the page is served from the given folder, the video written to out_dir.
[[noreturn]] void video_child(const fs::path& site, const fs::path& out_dir) {
  // Set before the window exists, because found_video_window uses it when the page returns.
  g.out_dir = out_dir;
  static std::unique_ptr<norvela::testing::MemoryTable> table;
  try {
    // Serves the built page from the folder. A missing or unreadable folder throws, and that is
    // printed as a child_error with exit code 1.
    table = norvela::testing::make_folder_table(site);
  } catch (const std::exception& e) {
    norvela::testing::print_result({{"child_error", e.what()}});
    std::exit(1);
  }
  norvela::testing::when_main_window(found_video_window, true);
  // Runs the application over the folder table, so the page's fetch of /fixture/narration.wav
  // reaches the copied WAV.
  norvela::run_with(table->table);
}

// The journey in the embedded application, with the narration read from the given file.
[[noreturn]] void journey_child(const fs::path& narration) {
  // Reads the whole file. A missing file gives no bytes, which encode to an empty string.
  std::ifstream in(narration, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  // sodium_base64_encoded_len counts the terminating NUL. For example, 3 bytes give 4 characters
  // plus 1.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL so the JSON string holds only the base64 characters.
  text.resize(text.size() - 1);
  g.narration_base64 = std::move(text);
  norvela::testing::when_main_window(found_journey_window, true);
  // Unlike the video child, this one runs the embedded application's own assets.
  norvela::run_with(norvela::asset_table());
}

// ---------------------------------------------------------------------------------------
// The test.

int run(const std::string& command) {
  // Returns the raw std::system status, which is 0 only when the command succeeded.
  return std::system(command.c_str());
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Collects a command's whole stdout in 64 KiB reads. It returns an empty string when popen fails
// and ignores the command's exit status.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 1 << 16> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// -count_frames decodes every frame to fill nb_read_frames. The third argument to parse turns off
// exceptions, so bad output reaches the is_object assertion instead of throwing.
json probe(const fs::path& file) {
  return json::parse(
      capture("ffprobe -v error -count_frames -show_streams -show_format -of json '" + file.string() + "'"), nullptr,
      false);
}

// Share of the pixels of the frame at t within tolerance of a colour.
double colour_share(const fs::path& file, double t, std::array<int, 3> rgb, int tolerance) {
  // Putting -ss before -i seeks the input, so the single frame written is the one near time t, as
  // packed 8-bit RGB.
  const std::string raw = capture("ffmpeg -v error -ss " + std::to_string(t) + " -i '" + file.string() +
                                  "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  // A 1920 × 1080 RGB frame is 6,220,800 bytes. Any other size means no frame was decoded, and the
  // -1 fails every greater-than check.
  if (raw.size() != 1920u * 1080u * 3u) return -1;
  std::size_t n = 0;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    bool near = true;
    // The cast to unsigned char keeps bytes above 127 from turning negative before the
    // subtraction.
    for (int c = 0; c < 3; ++c) near = near && std::abs(static_cast<unsigned char>(raw[i + c]) - rgb[c]) <= tolerance;
    n += near;
  }
  // The divisor is the full frame of 2,073,600 pixels.
  return static_cast<double>(n) / (1920.0 * 1080.0);
}

struct ChildRun {
  norvela::testing::ChildOutcome done;
  json result;
  // Each stream is cut to 4000 characters so a failure message stays readable.
  std::string describe() const {
    return "exit " + std::to_string(done.exit_code) + (done.timed_out ? " (timed out)" : "") + "\nstdout:\n" +
           done.out.substr(0, 4000) + "\nstderr:\n" + done.err.substr(0, 4000);
  }
};

// Each test gets its own temporary home, holding the spoken narration, the output folder and
// Documents.
class PackVideoWindowTest : public ::testing::Test {
 protected:
  norvela::testing::TempDir temp_{"pack-video-window"};
  // Declared after temp_ so that temp_ is built first. The reference is then bound to a live path.
  const fs::path& home_ = temp_.path();
  void SetUp() override {
    // The Export step saves under home/Documents, which is created here before any child starts.
    out_ = home_ / "out";
    fs::create_directories(out_);
    fs::create_directories(home_ / "Documents");
    // Two spoken lines, laid out at the measured times the pack records (24 kHz mono, as narrations are stored).
    narration_ = home_ / "narration.wav";
    const fs::path l1 = home_ / "line1.wav", l2 = home_ / "line2.wav";
    // espeak-ng -w writes the spoken sentence to a WAV file instead of playing it.
    ASSERT_EQ(run("espeak-ng -w '" + l1.string() +
                  "' 'The sea along this stretch of coast has risen faster in the last ten years than in the fifty "
                  "years before.'"),
              0);
    ASSERT_EQ(run("espeak-ng -w '" + l2.string() + "' 'So what do we do now?'"), 0);
    char filter[256];
    // With the constants, this gives atrim=0:5.50 for the first line, atrim=0:1.50 and adelay=350
    // for the second. apad pads a short clip so atrim can reach its length. The concatenation is
    // 5.5 + 0.35 + 1.5 = 7.35 s.
    std::snprintf(filter, sizeof filter,
                  "[0]aresample=24000,apad,atrim=0:%.2f[a];[1]aresample=24000,apad,atrim=0:%.2f,adelay=%d:all=1[b];"
                  "[a][b]concat=n=2:v=0:a=1",
                  kLine1End, kLine2End - kLine2Start, static_cast<int>(std::lround((kLine2Start - kLine1End) * 1000)));
    // Writes the narration as 24 kHz mono 16-bit PCM.
    ASSERT_EQ(run("ffmpeg -v error -y -i '" + l1.string() + "' -i '" + l2.string() + "' -filter_complex '" + filter +
                  "' -ac 1 -ar 24000 -c:a pcm_s16le '" + narration_.string() + "'"),
              0);
  }

  // Runs this binary again as a child with the given mode arguments, under the temporary home. Its
  // RESULT line is parsed into result.
  ChildRun start(std::vector<std::string> args, int timeout_s) {
    norvela::testing::ChildStart child;
    // The --child argument routes main to a child mode instead of the test runner.
    child.argv = {fs::read_symlink("/proc/self/exe").string(), "--child"};
    child.argv.insert(child.argv.end(), args.begin(), args.end());
    child.timeout_s = timeout_s;
    child.env = norvela::testing::home_env(home_);
    ChildRun r;
    r.done = norvela::testing::run_child(child);
    // Picks out the child's "RESULT {json}" line from stdout.
    r.result = norvela::testing::result_line(r.done.out);
    return r;
  }

  // The video as ffprobe reads it: H.264 at 1920 × 1080, 30 frames a second, AAC sound, the narration's length + 0.4 s.
  static void expect_wide_video(const fs::path& file) {
    // Unparsable ffprobe output fails here, before any stream is read.
    const json v = probe(file);
    ASSERT_TRUE(v.is_object()) << file;
    bool saw_video = false, saw_audio = false;
    for (const auto& s : v["streams"]) {
      if (s["codec_type"] == "video") {
        saw_video = true;
        EXPECT_EQ(s["codec_name"], "h264");
        EXPECT_EQ(s["width"], 1920);
        EXPECT_EQ(s["height"], 1080);
        EXPECT_EQ(s["r_frame_rate"], "30/1");
        // Compared as a string because ffprobe reports frame counts as strings: here "233".
        EXPECT_EQ(s["nb_read_frames"], std::to_string(std::lround(kVideoSeconds * 30)));
      }
      if (s["codec_type"] == "audio") {
        saw_audio = true;
        EXPECT_EQ(s["codec_name"], "aac");
        // The stored narration is 24 kHz mono, so the sound arrives converted to 48 kHz stereo.
        EXPECT_EQ(s["sample_rate"], "48000");
        EXPECT_EQ(s["channels"], 2);
      }
    }
    EXPECT_TRUE(saw_video);
    EXPECT_TRUE(saw_audio);
    // Duration within 0.1 s of 7.75.
    EXPECT_NEAR(std::stod(v["format"]["duration"].get<std::string>()), kVideoSeconds, 0.1);
  }

  fs::path out_, narration_;
};

TEST_F(PackVideoWindowTest, MakesTheVideoInsideTheWindowAndTheDrawnCanvasStaysReadable) {
  const fs::path site = home_ / "site";
  // Builds the test page from the client sources named by NORVELA_CLIENT into the temporary site
  // folder. The build's output goes to stderr.
  const std::string cmd = std::string("cd '") + NORVELA_CLIENT + "' && npx vite build e2e/fixtures/pack-video-page" +
                          " --config e2e/fixtures/pack-video-page/vite.config.ts --logLevel error --emptyOutDir" +
                          " --outDir '" + site.string() + "' >&2";
  ASSERT_EQ(run(cmd), 0) << cmd;
  fs::create_directories(site / "fixture");
  // Placed where the page fetches it as /fixture/narration.wav.
  fs::copy_file(narration_, site / "fixture" / "narration.wav");

  // The video child, given 300 s in total.
  const ChildRun r = start({"video", site.string(), out_.string()}, 300);
  const json& res = r.result;
  ASSERT_FALSE(r.done.timed_out) << r.describe();
  ASSERT_TRUE(res.is_object()) << r.describe();
  ASSERT_FALSE(res.contains("child_error")) << r.describe();
  ASSERT_FALSE(res.contains("pageError")) << r.describe();
  // Every later failure message carries the whole result.
  SCOPED_TRACE(res.dump());
  EXPECT_EQ(r.done.exit_code, 0) << r.describe();
  // The page starts with no video or audio element.
  EXPECT_EQ(res["mediaElements"], 0);
  EXPECT_EQ(res["canMakeVideo"], true);
  // makePackVideo did not throw.
  ASSERT_FALSE(res.contains("error"));
  EXPECT_EQ(res["result"]["fileId"], "video:pack-w:16:9");
  EXPECT_NEAR(res["result"]["seconds"].get<double>(), kVideoSeconds, 1e-6);
  // The labels are de-duplicated in order of first report, so these are the first and last
  // progress labels.
  EXPECT_EQ(res["labels"].front(), "Getting the sound ready…");
  EXPECT_EQ(res["labels"].back(), "Done");
  // No iframe remains after the video job.
  EXPECT_EQ(res["framesLeft"], 0);

  // WebKitGTK encodes H.264, so the video is an MP4 named after its shape, with AAC sound.
  ASSERT_TRUE(res.contains("video")) << r.describe();
  EXPECT_EQ(res["video"]["name"], "video_16x9.mp4");
  EXPECT_EQ(res["video"]["type"], "video/mp4");
  EXPECT_EQ(res["result"]["name"], "video_16x9.mp4");
  const fs::path file = res["video"]["file"].get<std::string>();
  expect_wide_video(file);

  // The fact scene 1.3 s in shows the page's dark ground and the accent figure; the closing talk part its caption
  // ground.
  double fact_start = -1;
  // The last fact scene listed gives the start time.
  for (const auto& s : res["scenes"])
    if (s["type"] == "fact") fact_start = s["start"].get<double>();
  ASSERT_GE(fact_start, 0);
  // 1.3 s into the fact scene, over half the pixels sit within 12 of the dark ground, and over 0.2
  // % within 30 of the accent.
  EXPECT_GT(colour_share(file, fact_start + 1.3, {0x0b, 0x0b, 0x0c}, 12), 0.5);
  EXPECT_GT(colour_share(file, fact_start + 1.3, {0x22, 0xaa, 0x88}, 30), 0.002);
  // At 7.55 s, in the closing talk part, the two dark grounds together cover over half the frame.
  EXPECT_GT(colour_share(file, kVideoSeconds - 0.2, {0x0b, 0x0b, 0x0c}, 30) +
                colour_share(file, kVideoSeconds - 0.2, {0x1d, 0x1d, 0x20}, 30),
            0.5);

  // The drawer's canvas reads back in the window (WebKit doesn't mark it unreadable).
  EXPECT_EQ(res["canvas"]["readable"], true);
  EXPECT_GT(res["canvas"].value("accentShare", 0.0), 0.002);

  // The drawer's frame has no origin of its own: a page's script there can't use the window's bridge.
  EXPECT_EQ(res["bridge"], "object");
  // The window does have the bridge, so the three parts of the probe show the frame's limits:
  // invoke threw SecurityError, parent.document was unreachable, and self.origin is "null".
  EXPECT_EQ(res["probe"], "blocked:SecurityError no-document null");
  // The folder that the blocked save_pack call named was never created.
  EXPECT_FALSE(fs::exists(home_ / "Documents" / "Norvela" / "From the drawer"));
}

TEST_F(PackVideoWindowTest, MotionThenVoiceVideoThenExportSavesThePackWithItsVideo) {
  // The journey child runs on the narration WAV with 420 s to finish.
  const ChildRun r = start({"journey", narration_.string()}, 420);
  const json& res = r.result;
  ASSERT_FALSE(r.done.timed_out) << r.describe();
  ASSERT_TRUE(res.is_object()) << r.describe();
  ASSERT_FALSE(res.contains("child_error")) << r.describe();
  SCOPED_TRACE(res.dump());
  ASSERT_FALSE(res.contains("pageError")) << r.describe();
  EXPECT_EQ(r.done.exit_code, 0) << r.describe();

  // Motion opened first, with the title, fact and talk scenes, and the fact scene played in its frame.
  EXPECT_EQ(res["tab"], "2Motion");
  EXPECT_EQ(res["scenes"].size(), 4u);
  EXPECT_EQ(res["previewPlayed"], true);
  // Voice: the stored narration (7.35 s), then the video saved with the pack (7.75 s).
  EXPECT_EQ(res["narrationLine"], "NARRATION · 0:07 · AI VOICE");
  // Both times match rounding to the nearest second: 7.35 s shows 0:07 and 7.75 s shows 0:08.
  EXPECT_EQ(res["videoLine"], "video_16x9.mp4 · 0:08 · SAVED WITH THE PACK");
  EXPECT_EQ(res["videoPlayer"], true);
  EXPECT_EQ(res["errors"], json::array());

  // Export: the whole pack in Documents/Norvela/<date title>/, the new video among its files.
  const std::string name = "2026-11-03 Rising tides";
  EXPECT_EQ(res["savedLine"], "Last saved to Documents › Norvela › " + name + ".");
  const fs::path dir = home_ / "Documents" / "Norvela" / name;
  ASSERT_TRUE(fs::is_directory(dir));
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(found.begin(), found.end());
  std::vector<std::string> scene_pages;
  for (const auto& f : found)
    if (f.starts_with("Motion scenes/") && f.ends_with("/index.html")) scene_pages.push_back(f);
  // The saved scene folders each hold an index.html, and two are expected.
  EXPECT_EQ(scene_pages.size(), 2u) << json(found).dump();
  for (const char* want : {"01 YouTube/description + chapters.md", "Audio/narration.wav", "Motion scenes/README.md",
                           "POSTING.md", "Video/video_16x9.mp4", "script.txt", "sources.md"})
    EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << want << " in " << json(found).dump();
  // The seeded YouTube draft is saved with a newline added at the end.
  EXPECT_EQ(read_text(dir / "01 YouTube/description + chapters.md"), "Three titles\nDescription\n");
  // The narration survives base64, IndexedDB and the export byte for byte.
  EXPECT_EQ(read_text(dir / "Audio/narration.wav"), read_text(narration_));
  expect_wide_video(dir / "Video/video_16x9.mp4");
}

}  // namespace

// With --child, it runs one child mode and never returns from it. Exit code 1 means sodium failed
// to start, and 2 means the mode or its arguments were not recognised.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") {
    if (sodium_init() < 0) return 1;
    // The video mode needs five arguments: the binary, --child, video, the site folder and the
    // output folder.
    if (argc >= 5 && std::string(argv[2]) == "video") video_child(argv[3], argv[4]);
    if (argc >= 4 && std::string(argv[2]) == "journey") journey_child(argv[3]);
    // Reached only when neither mode matched its argument count.
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
