// The Studio exporter inside the real window under a display. A test page embedded in the
// asset table stores a coloured fixture take, and the page exports it as MP4 and as M4A
// through WebKitGTK's own encoders before anything else on the page touched media. Then the
// real application: a take recorded from WebKit's stand-in camera and microphone, opened in
// the Studio editor from the prompter's toast and exported there, beside the editor's live
// preview. The child (this binary run again) runs the host's start-up, writes the exported
// files where it is told and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "asset_builder.hpp"
#include "host.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// The origin every page here is loaded from; the first test checks that the page's href is this
// origin plus "/".
constexpr const char* kOrigin = norvela::testing::kAppOrigin;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
// than an error.
std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------------------
// The child.

struct FolderTable {
  // Asset paths in the order collect_files returned them; blobs and the sizes in table_from_folder
  // use the same index.
  std::vector<std::string> paths;
  // Owns the compressed bytes. Entries point into these buffers through data(), so no blob may be
  // replaced or resized once the entries are built.
  std::vector<std::vector<std::uint8_t>> blobs;
  // Entries by hash slot, not by file index: slot s holds the file that index.order[s] names.
  std::vector<norvela::AssetEntry> entries;
  norvela::assetgen::HashIndex index;
  // Built last, from the index's key and displacements and from the entries above, so it must not
  // outlive this struct.
  norvela::AssetTable table{};
};

// Builds an asset table from a folder on disk. Each file is read and compressed, and its
// uncompressed size is kept. A hash index is then built over the paths, and each file is placed in
// the slot the index assigns. For example, order {2, 0, 1} puts file 2 in slot 0, file 0 in slot 1
// and file 1 in slot 2.
std::unique_ptr<FolderTable> table_from_folder(const fs::path& root) {
  namespace ag = norvela::assetgen;
  // Held on the heap so the struct keeps one address for as long as the returned pointer lives,
  // even though the table refers into it.
  auto t = std::make_unique<FolderTable>();
  const auto files = ag::collect_files(root);
  // Uncompressed sizes, in the same file order as paths and blobs.
  std::vector<std::size_t> expanded;
  for (const auto& f : files) {
    t->paths.push_back(f.path);
    const auto raw = read_bytes(f.file);
    expanded.push_back(raw.size());
    t->blobs.push_back(ag::compress(raw, 1));
  }
  t->index = ag::build_index(t->paths);
  // Sized first so that every slot can be assigned by its own number in the loop below.
  t->entries.resize(files.size());
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const std::size_t i = t->index.order[slot];
    // Each entry is the path, a pointer to and the length of the compressed bytes, and the
    // expanded length.
    t->entries[slot] = {t->paths[i], t->blobs[i].data(), t->blobs[i].size(), expanded[i]};
  }
  t->table = {t->index.key, t->index.disps, t->entries};
  return t;
}

// State of the "--child" run. out_dir is where exported files are written. started makes sure the
// export script is started only once, even if the view reports more than one finished load.
struct Child : norvela::testing::PageChild {
  fs::path out_dir;
  bool started = false;
};
// Global, because the GLib callbacks and the captureless lambda given to WebKit cannot carry state
// of their own.
Child g;

// Writes the file a script handed back as out[kind].base64 into dir, named by its kind and
// its own extension, and puts its path in out[kind].file ("" when it wasn't base64).
void write_file_of(json& out, const char* kind, const fs::path& dir) {
  // An export that failed holds only "error" and no base64, so it is left as it is. The test's
  // check for "file" then fails and shows the error.
  if (!out.contains(kind) || !out[kind].contains("base64")) return;
  // For example, kind "video" with the name "Window export.mp4" is written as out_dir/video.mp4.
  const fs::path file = dir / (std::string(kind) + fs::path(out[kind]["name"].get<std::string>()).extension().string());
  // Set to "" when writing fails, so the test sees a "file" key that leads nowhere instead of a
  // missing key.
  out[kind]["file"] =
      norvela::testing::write_base64_file(out[kind]["base64"].get<std::string>(), file) ? file.string() : "";
  // Dropped so that the printed RESULT line and the test's trace carry only the path, not the
  // whole file.
  out[kind].erase("base64");
}

// Runs as the body of an async function, with args declared in front of it by start_export. It
// polls every 50 ms, up to args.timeoutMs, for window.exportTest. It counts media elements before
// anything else, then stores the fixture take and exports three kinds in turn. A failure in one
// kind is recorded under that kind and the others still run. Any other failure returns pageError
// together with the steps it reached. "staged" sets tuning.indexAlongsideSeconds to 1 and restores
// it in finally, even when that export throws.
const char* const kExportJs = R"JS(
const steps = [];
try {
const deadline = Date.now() + args.timeoutMs;
while (!window.exportTest) {
  if (Date.now() > deadline) throw new Error('the test page did not start');
  await new Promise((ok) => setTimeout(ok, 50));
}
const t = window.exportTest;
const out = { href: location.href, mediaElements: document.querySelectorAll('video, audio').length };
const blob = await (await fetch('/fixture/take.webm')).blob();
const take = {
  id: 'take-1', scriptId: 's', title: 'Colours', scriptBody: '', createdAt: 0, duration: 3,
  mime: 'video/webm', width: 320, height: 240, size: blob.size, status: 'ready',
  timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
};
await t.db.putTake(take);
await t.db.putStudioFile({ id: take.id, name: 'take', type: 'video/webm', blob });
const project = {
  id: 'p-1', title: 'Window export', createdAt: 0, updatedAt: 0, aspect: '16:9',
  clips: [{ id: 'c-1', takeId: take.id, manualCuts: [], restored: [] }],
  overlays: [], music: null, captions: { on: true, style: 'bar' },
  cleanup: { fillers: false, pauses: false, retakes: false },
  audio: { preset: 'natural', denoise: false, normalize: true }, voiceovers: [],
};
steps.push('seeded');
window.seeded = { take, project };
const { ex, tuning } = await t.seededExport();
steps.push('loaded');
out.canExport = ex.canExport();
const plan = t.buildEditPlan(project, { 'take-1': take });
// "staged": the video the way a long edit goes, in fragments first.
for (const kind of ['video', 'staged', 'audio']) {
  try {
    const before = tuning.indexAlongsideSeconds;
    if (kind === 'staged') tuning.indexAlongsideSeconds = 1;
    const res = await (kind === 'audio' ? ex.exportAudio(plan, project, {}) : ex.exportEdit(plan, project, { quality: 720 }))
      .finally(() => { tuning.indexAlongsideSeconds = before; });
    out[kind] = { name: res.name, type: res.blob.type, size: res.blob.size, base64: await t.bytesOf(res.blob) };
    await res.discard?.();
  } catch (e) {
    out[kind] = { error: String(e && e.message || e) };
  }
}
return out;
} catch (e) {
  return { pageError: String(e && e.stack || e), steps };
}
)JS";

// Sends the export script to the view. When it completes, the script's result is turned into the
// child's RESULT, with the exported files written out first.
void start_export() {
  const json args = {{"timeoutMs", 60000}};
  // With timeoutMs 60000, the script waits up to 60 s for the test page, well inside the 200 s the
  // test gives the child.
  const std::string code = "const args = " + args.dump() + ";\n" + kExportJs;
  webkit_web_view_call_async_javascript_function(
      g.view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        // A null value means the call itself failed. This is reported as child_error, so the test
        // stops with that message instead of an empty result.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          g.finish({{"child_error", std::string("script failed: ") + (err ? err->message : "unknown")}});
          g_clear_error(&err);
          return;
        }
        char* text = jsc_value_to_json(v, 0);
        // Parsing without exceptions gives a discarded value on bad JSON, and a null value when
        // there is no text. Neither is an object, so run_window reports "no result".
        json out = text ? json::parse(text, nullptr, false) : json();
        g_free(text);
        g_object_unref(v);
        // Done before finish so that the result carries file paths instead of base64.
        for (const char* kind : {"video", "staged", "audio"}) write_file_of(out, kind, g.out_dir);
        g.finish(out);
      },
      nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Only the first finished load starts the export, and only once find_window has found the view.
  if (event == WEBKIT_LOAD_FINISHED && !g.started && g.view) {
    // Set before starting, so a later load-changed cannot start a second export.
    g.started = true;
    start_export();
  }
}

void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  // Turns a dead web process into a result at once, instead of waiting for the test's timeout.
  g.finish({{"child_error", "the web process ended"}, {"reason", static_cast<int>(reason)}});
}

// Polled every 50 ms until the host has a top-level window whose direct child is a web view. It
// takes the first such window.
gboolean find_window(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  // The loop stops as soon as a view is found, so later windows are not looked at.
  for (GList* l = tops; l && !g.view; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      g.window = GTK_WINDOW(l->data);
      g.view = WEBKIT_WEB_VIEW(child);
    }
  }
  // Frees only the list; the windows in it are not released here.
  g_list_free(tops);
  // No such window yet: keep the timer and look again.
  if (!g.view) return G_SOURCE_CONTINUE;
  // The handlers are connected before the load starts, so its LOAD_FINISHED cannot be missed.
  g_signal_connect(g.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(g.view, "web-process-terminated", G_CALLBACK(on_crash), nullptr);
  // A fresh load of the test page: nothing on it has touched media yet.
  webkit_web_view_load_uri(g.view, (std::string(kOrigin) + "/").c_str());
  // Removes the timer now that the view is set up.
  return G_SOURCE_REMOVE;
}

// The "--child" entry point. It is declared noreturn, so main never goes on to run the tests
// inside the child.
[[noreturn]] void child_main(const fs::path& folder, const fs::path& out_dir) {
  g.out_dir = out_dir;
  // If libsodium cannot start, the child exits with 1 and prints no RESULT line, which the test
  // reports as "no result".
  if (sodium_init() < 0) std::exit(1);
  // A static, so the table handed to run_with lives for the rest of the process.
  static std::unique_ptr<FolderTable> table;
  try {
    table = table_from_folder(folder);
  } catch (const std::exception& e) {
    // No window exists yet, so a failure to build the table is printed directly as the RESULT
    // line.
    std::printf("RESULT %s\n", json({{"child_error", e.what()}}).dump().c_str());
    std::exit(1);
  }
  // The poll fires only once the host's main loop is running inside run_with.
  g_timeout_add(50, find_window, nullptr);
  norvela::run_with(table->table);
}

// ---------------------------------------------------------------------------------------
// The child in the real application: record, open the take in the editor, export there.

// Records a take of args.seconds from the prompter, opens it in the editor from the toast,
// then exports from the editor's own dialog: a video export
// cancelled once it is under way, the 1080p video, and the sound. The files come back as base64.
const char* const kEditorExportJs = R"JS(
const out = { steps: [] };
// Each step is also written to the child's output, so a run stopped at its deadline shows where it was.
const step = (s) => {
  out.steps.push(s);
  console.log('STEP ' + s);
};
try {
const startsWith = (text, root) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(text));

// A take, the way a new user makes one.
(await until('the sample script', () =>
  [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Three cheap upgrades')))).click();
(await until('Send to prompter', () => button('Send to prompter'))).click();
await until('the prompter', () => button('Start'));

// From the prompter: record a take of `seconds`, end it, and press the saved toast's "Edit in Studio".
async function recordAndEdit(again, seconds) {
  const record = await until('the Record button' + again, () => document.querySelector('.tb-rec-btn'));
  record.click();
  await until('the camera' + again, () => record.getAttribute('aria-pressed') === 'true' || document.querySelector('[role=alert]'));
  const refused = document.querySelector('[role=alert]');
  if (refused) throw new Error('camera' + again + ': ' + refused.textContent);
  (await until('Start' + again, () => button('Start'))).click();
  await until('live' + again, () => !document.querySelector('.tb-count') && document.querySelector('.tb-status'));
  step('live' + again);
  await sleep(seconds * 1000);
  if (!button('End take')) document.querySelector('.pr').click();
  (await until('End take' + again, () => button('End take'))).click();
  const toast = await until('the saved toast' + again, () => document.querySelector('.tb-toast'));
  const edit = await until('Edit in Studio' + again, () =>
    [...toast.querySelectorAll('a')].find((a) => a.textContent.trim() === 'Edit in Studio') ||
    (toast.getAttribute('role') === 'alert' && toast));
  if (edit === toast) throw new Error('the take' + again + ': ' + toast.textContent);
  edit.click();
}

await recordAndEdit('', args.seconds);
await until('the editor', () => /^\/studio\/[0-9a-f-]{36}$/.test(location.pathname) && document.querySelector('.st-primary'));
out.path = location.pathname;
step('editor');

// The preview has the take in hand (its recording loaded) when Export is pressed.
await until('the edit ready', () => !document.querySelector('.st-primary').disabled);
out.duration = document.querySelector('[data-testid=clock]').textContent.split(' / ')[1];

const openExport = async () => {
  document.querySelector('.st-primary').click();
  return until('the export dialog', () => document.querySelector('[role=dialog][aria-label=Export]'));
};
const closeDialog = async (dialog) => {
  button('Close', dialog).click();
  await until('the dialog closed', () => !dialog.isConnected);
};
const progressOf = (dialog) => {
  const bar = dialog.querySelector('[role=progressbar]');
  return bar ? Number(bar.getAttribute('aria-valuenow')) : null;
};
// Where the page has no private file system (the window's), exports are held in memory.
const exportFiles = async () => {
  const names = [];
  const root = await navigator.storage?.getDirectory?.();
  if (!root) return names;
  try {
    const dir = await root.getDirectoryHandle('norvela-export');
    for await (const name of dir.keys()) names.push(name);
  } catch {
    // no export has run yet
  }
  return names;
};
const base64 = (blob) => new Promise((ok, fail) => {
  const r = new FileReader();
  r.onload = () => ok(String(r.result).split(',')[1] ?? '');
  r.onerror = () => fail(r.error);
  r.readAsDataURL(blob);
});
// Follows the export to its file, noting every progress figure shown on the way.
const finish = async (dialog) => {
  const seen = [];
  const link = await until('the export to finish', () => {
    const p = progressOf(dialog);
    if (p !== null && seen[seen.length - 1] !== p) seen.push(p);
    const err = dialog.querySelector('[role=alert]');
    if (err) throw new Error('export: ' + err.textContent);
    return [...dialog.querySelectorAll('a')].find((a) => a.textContent.startsWith('Download '));
  });
  const blob = await (await fetch(link.href)).blob();
  return { progress: seen, link: link.textContent, name: link.getAttribute('download'), type: blob.type,
    size: blob.size, base64: await base64(blob) };
};

// Cancel, once the frames are under way, goes back to the choices and leaves no file behind.
let dialog = await openExport();
button('Export video', dialog).click();
step('cancel: export started');
await until('the frames under way', () => (progressOf(dialog) ?? 0) >= 4);
button('Cancel', dialog).click();
await until('the choices again', () => button('Export video', dialog));
out.cancelled = { error: !!dialog.querySelector('[role=alert]'), files: (await until('no export file', async () => {
  const f = await exportFiles();
  return f.length === 0 && f;
})).length };
step('cancelled');

out.quality = startsWith('1080p', dialog)?.getAttribute('aria-pressed');
button('Export video', dialog).click();
out.video = await finish(dialog);
step('video');
await closeDialog(dialog);

dialog = await openExport();
startsWith('Sound only', dialog).click();
(await until('Export sound', () => button('Export sound', dialog))).click();
out.audio = await finish(dialog);
step('audio');
await closeDialog(dialog);

// Back to the prompter, as the reader goes back for the next take, and record again.
history.back();
await recordAndEdit(' again', 2);
await until('the second take in the editor', () =>
  /^\/studio\/[0-9a-f-]{36}$/.test(location.pathname) && location.pathname !== out.path &&
  document.querySelector('.st-primary') && !document.querySelector('.st-primary').disabled);
out.secondPath = location.pathname;
step('recorded again');

return out;
} catch (e) {
  out.pageError = String((e && e.message) || e) + (e && e.stack ? ' at ' + e.stack : '');
  return out;
}
)JS";

// State of the "--editor" run. loaded holds the load-changed handler's id, so the handler can
// disconnect itself after its first finished load.
struct EditorChild {
  fs::path out_dir;
  GtkWindow* window = nullptr;
  gulong loaded = 0;
};
// Global for the same reason as g: the C callbacks and captureless lambdas reach it by name.
EditorChild editor;

void editor_finish(const json& result) {
  // The result is printed before the window goes away, so it is in the child's stdout whatever the
  // teardown does.
  norvela::testing::print_result(result);
  gtk_widget_destroy(GTK_WIDGET(editor.window));
}

void on_editor_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  // As with on_crash, a dead web process becomes a result instead of a timeout.
  editor_finish({{"child_error", "the web process ended"}, {"reason", static_cast<int>(reason)}});
}

void on_editor_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Disconnected first, so later loads of the view cannot run the script again.
  g_signal_handler_disconnect(view, editor.loaded);
  // Six minutes for the script's waits, under the 420 s the test gives the child. The first take
  // lasts 4 s.
  const json args = {{"timeoutMs", 360000}, {"seconds", 4}};
  norvela::testing::run_js(view, nullptr, std::string(norvela::testing::kPageHelpersJs) + kEditorExportJs, args,
                           [](json out) {
                             // Only video and audio: this script returns no staged export.
                             for (const char* kind : {"video", "audio"}) write_file_of(out, kind, editor.out_dir);
                             editor_finish(out);
                           });
}

// The "--editor" entry point. It runs the real application from its built-in asset table, not from
// a folder built by the test.
[[noreturn]] void editor_child_main(const fs::path& out_dir) {
  editor.out_dir = out_dir;
  norvela::testing::when_main_window(
      [](GtkWindow* window, WebKitWebView* view) {
        editor.window = window;
        // WebKit's own stand-in camera and microphone: a test-only switch the program never sets.
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
        // Sends the script's "STEP" lines to stdout, where the test's description shows the first
        // 4000 characters.
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_editor_crash), nullptr);
        // The id is kept so on_editor_loaded can disconnect this handler.
        editor.loaded = g_signal_connect(view, "load-changed", G_CALLBACK(on_editor_loaded), nullptr);
        webkit_web_view_load_uri(view, (std::string(kOrigin) + "/prompter").c_str());
      },
      true);
  norvela::run_with(norvela::asset_table());
}

// ---------------------------------------------------------------------------------------
// The test.

int run(const std::string& command) {
  // Returns the raw status from system, not the decoded exit code; 0 means success either way.
  return std::system(command.c_str());
}

// Reads a command's stdout in 4 KiB chunks until fread returns 0. The result is an empty string
// when popen fails. stderr is included only if the command redirects it, as decode does.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// -count_frames makes ffprobe decode the streams, so nb_read_frames is filled in. Output that is
// not JSON parses to a discarded value, which the callers catch with is_object.
json probe(const fs::path& file) {
  return json::parse(
      capture("ffprobe -v error -count_frames -show_streams -show_format -of json '" + file.string() + "'"), nullptr,
      false);
}

/** The file's top-level box types in order, without padding ("free"). */
std::vector<std::string> top_boxes(const fs::path& file) {
  // Reads the whole file into a string so boxes can be read at any offset.
  std::ifstream in(file, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads a big-endian number of the given byte count starting at at.
  auto be = [&](std::size_t at, int bytes) {
    std::uint64_t x = 0;
    for (int i = 0; i < bytes; ++i) x = (x << 8) | static_cast<unsigned char>(b[at + i]);
    return x;
  };
  std::vector<std::string> types;
  // Each box header needs 8 bytes: a 4-byte size, then a 4-byte type.
  for (std::size_t at = 0; at + 8 <= b.size();) {
    // For example, an ftyp box of 32 bytes at offset 0 moves at to 32, where the next header is
    // read.
    std::uint64_t size = be(at, 4);
    const std::string type = b.substr(at + 4, 4);
    // A size of 1 means the real 64-bit size follows in the next 8 bytes.
    if (size == 1 && at + 16 <= b.size()) size = be(at + 8, 8);
    // A size of 0 means the box runs to the end of the file.
    if (size == 0) size = b.size() - at;
    // A size under 8 could not hold its own header and would not move past it, so the scan stops
    // there.
    if (size < 8) break;
    if (type != "free") types.push_back(type);
    at += size;
  }
  return types;
}

/** A child's run: its outcome, its result and, when it didn't finish cleanly, why. */
struct ChildRun {
  // Exit code, timeout flag and captured stdout and stderr, as returned by run_child.
  norvela::testing::ChildOutcome done;
  json res;
  // Text for failure messages: the exit status, the start of stdout and the end of stderr.
  std::string describe;
  // Empty only when the child finished cleanly with a result.
  std::string problem;
};

// Runs a child and reads its RESULT line. The problem is chosen in order: timeout, then no result,
// child_error, pageError, and a nonzero exit.
ChildRun run_window(const norvela::testing::ChildStart& child) {
  ChildRun r;
  r.done = norvela::testing::run_child(child);
  r.res = norvela::testing::result_line(r.done.out);
  // Keeps the last 4000 characters of stderr; a 10000-character stderr is cut from offset 6000.
  r.describe = "exit " + std::to_string(r.done.exit_code) + (r.done.timed_out ? " (timed out)" : "") + "\nstdout:\n" +
               r.done.out.substr(0, 4000) + "\nstderr (its end):\n" +
               r.done.err.substr(r.done.err.size() > 4000 ? r.done.err.size() - 4000 : 0);
  if (r.done.timed_out)
    r.problem = "timed out";
  else if (!r.res.is_object())
    r.problem = "no result";
  else if (r.res.contains("child_error"))
    r.problem = r.res["child_error"].dump();
  else if (r.res.contains("pageError"))
    r.problem = r.res["pageError"].dump();
  else if (r.done.exit_code != 0)
    r.problem = "exit " + std::to_string(r.done.exit_code);
  return r;
}

/** A test folder of its own for the child's home, with the folder the exported files go to. */
class WindowHomeTest : public ::testing::Test {
 protected:
  // Declared before home_, so it is built before home_ refers to its path.
  norvela::testing::TempDir temp_{"export-window-test"};
  // A reference into temp_, valid as long as the fixture is.
  const fs::path& home_ = temp_.path();
  void SetUp() override {
    // Set in SetUp, after temp_ exists, and created before the child needs it.
    out_ = home_ / "out";
    fs::create_directories(out_);
  }

  fs::path out_;
};

class ExportWindowTest : public WindowHomeTest {
 protected:
  void SetUp() override {
    WindowHomeTest::SetUp();
    site_ = home_ / "site";
    // The client's source folder, given when the test is built.
    const fs::path client = NORVELA_CLIENT_DIR;
    // The exporter's test page, built the way the browser tests build it.
    ASSERT_EQ(run("cd '" + client.string() + "' && npx vite build e2e/fixtures/export-page --outDir '" +
                  site_.string() + "' --emptyOutDir --logLevel error"),
              0);
    // The worklet is copied to the same relative path it has under the client's static folder.
    fs::create_directories(site_ / "voice");
    fs::copy_file(client / "static" / "voice" / "fx-worklet.js", site_ / "voice" / "fx-worklet.js");
    // The script fetches its fixture from /fixture/take.webm on this site.
    fs::create_directories(site_ / "fixture");
    // Three seconds: red, green, blue, with a tone, as a recorder leaves them (VP8 + Opus in WebM).
    ASSERT_EQ(
        run("ffmpeg -v error -y -f lavfi -i color=c=red:s=320x240:r=30:d=1 -f lavfi -i color=c=lime:s=320x240:r=30:d=1"
            " -f lavfi -i color=c=blue:s=320x240:r=30:d=1 -f lavfi -i sine=f=440:d=3:sample_rate=48000"
            " -filter_complex '[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]' -map '[v]' -map 3:a"
            " -c:v libvpx -b:v 1M -c:a libopus -ac 2 -avoid_negative_ts disabled '" +
            (site_ / "fixture" / "take.webm").string() + "'"),
        0);
  }
  fs::path site_;
};

TEST_F(ExportWindowTest, ExportsMp4AndM4aInsideTheWindowBeforeAnythingTouchedMedia) {
  norvela::testing::ChildStart child;
  // Runs this same binary again with "--child"; main sends it to child_main before gtest starts.
  child.argv = {fs::read_symlink("/proc/self/exe").string(), "--child", site_.string(), out_.string()};
  child.timeout_s = 200;
  // The child runs with the test's own temporary folder as its home.
  child.env = norvela::testing::home_env(home_);
  const ChildRun run = run_window(child);
  const json& res = run.res;
  const std::string& describe = run.describe;
  // Any problem stops the test here, showing the child's exit and output.
  ASSERT_EQ(run.problem, "") << describe;
  SCOPED_TRACE(res.dump());
  EXPECT_EQ(res["href"], std::string(kOrigin) + "/");
  // Zero media elements shows the export ran before the page had created any video or audio
  // element.
  EXPECT_EQ(res["mediaElements"], 0);
  EXPECT_EQ(res["canExport"], true);

  // The video: MP4 with H.264 at 1280 × 720, 30 frames a second, 3 s, and its sound.
  ASSERT_TRUE(res["video"].contains("file")) << describe;
  // The name comes from the project's title, "Window export".
  EXPECT_EQ(res["video"]["name"], "Window export.mp4");
  EXPECT_EQ(res["video"]["type"], "video/mp4");
  const json v = probe(res["video"]["file"].get<std::string>());
  ASSERT_TRUE(v.is_object());
  bool saw_video = false, saw_audio = false;
  for (const auto& s : v["streams"]) {
    if (s["codec_type"] == "video") {
      saw_video = true;
      EXPECT_EQ(s["codec_name"], "h264");
      // 1280 × 720 follows the quality of 720 asked for, although the fixture is 320 × 240.
      EXPECT_EQ(s["width"], 1280);
      EXPECT_EQ(s["height"], 720);
      EXPECT_EQ(s["r_frame_rate"], "30/1");
      // 90 frames is 3 s at 30 frames a second.
      EXPECT_EQ(s["nb_read_frames"], "90");
    }
    if (s["codec_type"] == "audio") saw_audio = true;
  }
  EXPECT_TRUE(saw_video);
  EXPECT_TRUE(saw_audio);
  EXPECT_NEAR(std::stod(v["format"]["duration"].get<std::string>()), 3.0, 0.1);

  // The same video the long way: written in fragments, then copied into one with its index first.
  ASSERT_TRUE(res["staged"].contains("file")) << describe;
  EXPECT_EQ(res["staged"]["name"], "Window export.mp4");
  const json staged = probe(res["staged"]["file"].get<std::string>());
  ASSERT_TRUE(staged.is_object());
  // The fragmented export must keep the same number of streams as the direct one.
  EXPECT_EQ(staged["streams"].size(), v["streams"].size());
  for (const auto& s : staged["streams"]) {
    if (s["codec_type"] != "video") continue;
    EXPECT_EQ(s["codec_name"], "h264");
    EXPECT_EQ(s["r_frame_rate"], "30/1");
    EXPECT_EQ(s["nb_read_frames"], "90");
  }
  EXPECT_NEAR(std::stod(staged["format"]["duration"].get<std::string>()), 3.0, 0.1);
  // The index (moov) must come before the data; free boxes are already left out by top_boxes.
  EXPECT_EQ(top_boxes(res["staged"]["file"].get<std::string>()), (std::vector<std::string>{"ftyp", "moov", "mdat"}));

  // The sound: M4A with AAC, 3 s long.
  ASSERT_TRUE(res["audio"].contains("file")) << describe;
  EXPECT_EQ(res["audio"]["name"], "Window export.m4a");
  EXPECT_EQ(res["audio"]["type"], "audio/mp4");
  const json a = probe(res["audio"]["file"].get<std::string>());
  ASSERT_TRUE(a.is_object());
  ASSERT_EQ(a["streams"].size(), 1u);
  EXPECT_EQ(a["streams"][0]["codec_name"], "aac");
  // 48000 is the fixture tone's own sample rate.
  EXPECT_EQ(a["streams"][0]["sample_rate"], "48000");
  EXPECT_NEAR(std::stod(a["format"]["duration"].get<std::string>()), 3.0, 0.1);
}

/** The streams of a file and whether ffmpeg decodes all of it without an error. */
struct Decoded {
  // The ffprobe result; not an object when ffprobe's output failed to parse.
  json probe;
  // True only when ffmpeg decoded the file to the end with exit status 0.
  bool whole = false;
  std::string errors;
};

// -xerror makes ffmpeg stop at its first decoding error. The appended "echo exit=$?" adds ffmpeg's
// status to the captured text, and 2>&1 brings its error lines along.
Decoded decode(const fs::path& file) {
  Decoded d;
  d.probe = probe(file);
  d.errors = capture("ffmpeg -v error -xerror -i '" + file.string() + "' -f null - 2>&1; echo exit=$?");
  d.whole = d.errors.find("exit=0") != std::string::npos;
  return d;
}

/**
 * Where a file's sound packets part from their own times: each should start where the one
 * before it ended. Empty when they all do.
 */
std::string sound_packets_out_of_step(const fs::path& file) {
  // One CSV line per sound packet: its pts, then its duration.
  const std::string lines = capture(
      "ffprobe -v error -select_streams a -show_entries packet=pts,duration -of csv=p=0 '" + file.string() + "'");
  // -1 means there is nothing to compare the next packet against.
  long long expected = -1;
  int k = 0;
  // k counts every line, including lines that are skipped, so the packet numbers in the message
  // match ffprobe's order.
  for (std::size_t at = 0; at < lines.size(); ++k) {
    const std::size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    // A last line without a newline still ends the loop.
    at = end == std::string::npos ? lines.size() : end + 1;
    long long pts = 0, duration = 0;
    // A packet without a duration (ffprobe's "N/A") leaves the next one unchecked.
    if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &duration) < 1) continue;
    // For example, packets "0,1024" and "1024,1024" followed by one at 2000 give "packet 2 at
    // 2000, expected 2048".
    if (expected >= 0 && pts != expected)
      return "packet " + std::to_string(k) + " at " + std::to_string(pts) + ", expected " + std::to_string(expected);
    expected = duration > 0 ? pts + duration : -1;
  }
  // Output with no lines means the file has no sound stream to check.
  return k == 0 ? "no sound packets" : "";
}

using EditorExportWindowTest = WindowHomeTest;

TEST_F(EditorExportWindowTest, ATakeRecordedInTheWindowExportsFromTheStudioEditor) {
  norvela::testing::ChildStart child;
  // Runs this binary again with "--editor" and the folder the exports go to.
  child.argv = {fs::read_symlink("/proc/self/exe").string(), "--editor", out_.string()};
  // More than the script's own 360 s, so its deadline is reached before this one.
  child.timeout_s = 420;
  child.env = norvela::testing::home_env(home_);
  const ChildRun run = run_window(child);
  const json& res = run.res;
  const std::string& describe = run.describe;
  ASSERT_EQ(run.problem, "") << describe;
  SCOPED_TRACE(res.dump());

  // After both exports the reader went back to the prompter, recorded a second take and opened it.
  EXPECT_EQ(res["steps"].back(), "recorded again");
  // The second take opened under its own /studio/ path.
  EXPECT_NE(res.value("secondPath", ""), res.value("path", ""));

  // Cancel went back to the choices without an error and left no file behind.
  EXPECT_EQ(res["cancelled"]["error"], false);
  EXPECT_EQ(res["cancelled"]["files"], 0);
  // aria-pressed is a string, so the 1080p choice being selected reads as "true".
  EXPECT_EQ(res["quality"], "true");

  // The video: an MP4 with H.264 at 1920 × 1080, 30 pictures a second all through, with its
  // AAC sound, decoding whole; progress shown on the way.
  const json& video = res["video"];
  ASSERT_TRUE(video.contains("file")) << describe;
  EXPECT_EQ(video["link"], "Download MP4");
  EXPECT_EQ(video["type"], "video/mp4");
  // At least three different progress figures must have been seen.
  EXPECT_GE(video["progress"].size(), 3u) << video["progress"];
  const Decoded v = decode(video["file"].get<std::string>());
  EXPECT_TRUE(v.whole) << v.errors;
  ASSERT_TRUE(v.probe.is_object());
  // The exported video's length is the reference for the frame count and for the sound's length.
  const double length = std::stod(v.probe["format"]["duration"].get<std::string>());
  // The take lasts the recorded seconds (its long pauses may be shortened by the clean-up).
  EXPECT_GT(length, 2.0);
  bool saw_video = false, saw_audio = false;
  for (const auto& s : v.probe["streams"]) {
    if (s["codec_type"] == "video") {
      saw_video = true;
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["width"], 1920);
      EXPECT_EQ(s["height"], 1080);
      EXPECT_EQ(s["r_frame_rate"], "30/1");
      // For example, 4.0 s needs 120 frames, give or take 2.
      EXPECT_NEAR(std::stod(s["nb_read_frames"].get<std::string>()), length * 30, 2);
    }
    if (s["codec_type"] == "audio") {
      saw_audio = true;
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "48000");
      EXPECT_EQ(s["channels"], 2);
    }
  }
  EXPECT_TRUE(saw_video);
  EXPECT_TRUE(saw_audio);
  EXPECT_EQ(sound_packets_out_of_step(video["file"].get<std::string>()), "");

  // The sound: M4A with AAC (or WAV where there is no AAC encoder) as long as the video, decoding whole.
  const json& audio = res["audio"];
  ASSERT_TRUE(audio.contains("file")) << describe;
  EXPECT_TRUE(audio["type"] == "audio/mp4" || audio["type"] == "audio/wav") << audio["type"];
  const Decoded a = decode(audio["file"].get<std::string>());
  EXPECT_TRUE(a.whole) << a.errors;
  ASSERT_TRUE(a.probe.is_object());
  ASSERT_EQ(a.probe["streams"].size(), 1u);
  EXPECT_EQ(a.probe["streams"][0]["codec_name"], audio["type"] == "audio/mp4" ? "aac" : "pcm_s16le");
  EXPECT_EQ(a.probe["streams"][0]["sample_rate"], "48000");
  // The sound export must be within 0.1 s of the video's length.
  EXPECT_NEAR(std::stod(a.probe["format"]["duration"].get<std::string>()), length, 0.1);
  // Packet timing is checked only for M4A, not for WAV.
  if (audio["type"] == "audio/mp4") EXPECT_EQ(sound_packets_out_of_step(audio["file"].get<std::string>()), "");

  // Printed for information only; nothing here is checked.
  std::fprintf(stderr, "figures: %.2f s edit, video %s progress %s, sound %s progress %s\n", length,
               video["size"].dump().c_str(), video["progress"].dump().c_str(), audio["size"].dump().c_str(),
               audio["progress"].dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are checked before gtest starts, so gtest never sees their arguments; each
  // mode's function does not return.
  if (argc >= 4 && std::string(argv[1]) == "--child") child_main(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "--editor") editor_child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
