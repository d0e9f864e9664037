// The real window under a display. Each test starts this binary again as a child that runs
// the host's own start-up (run_with) on a small page table, drives the page from outside
// (JavaScript, GTK dialogs), prints one "RESULT {json}" line and closes the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "host.hpp"
#include "memory_table.hpp"
#include "norvela/shell/bridge.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// ---------------------------------------------------------------------------------------
// Shared between the test and its child.

const char* const kIndex =
    "<!doctype html><html><head><title>Norvela test page</title></head>"
    "<body><div id=\"root\">root</div></body></html>";
// Five links for the links scenario, found by their ids: three new-window links, a plain link that
// is clicked with Ctrl held, and a file: link.
const char* const kLinks =
    "<!doctype html><html><head><title>links</title></head><body>"
    "<a id=\"blank-mail\" href=\"mailto:team@example.com\" target=\"_blank\">mail</a>"
    "<a id=\"blank-web\" href=\"https://example.org/blank\" target=\"_blank\">web</a>"
    "<a id=\"alt-web\" href=\"https://example.org/alt\" target=\"_blank\">alt</a>"
    "<a id=\"plain\" href=\"https://example.org/ctrl\">ctrl</a>"
    "<a id=\"file\" href=\"file:///etc/hosts\" target=\"_blank\">file</a>"
    "</body></html>";
// Served as /worklet.js; the features probe loads it into an OfflineAudioContext and builds a node
// under the name it registers.
const char* const kWorklet =
    "class Probe extends AudioWorkletProcessor { process() { return true; } }\n"
    "registerProcessor('norvela-probe', Probe);\n";

struct NavCase {
  std::string url;  // "{port}" is the child's local server
  bool allowed;
  bool handed_on;
};

const std::vector<NavCase> kNavCases = {
    {"http://127.0.0.1:{port}/page.html", true, false},
    {"http://localhost:{port}/page.html", true, false},
    {"http://norvela.localhost/app/elsewhere", true, false},
    {"http://studio.localhost/", true, false},
    {"about:blank", true, false},
    {"https://example.com/page", false, true},
    {"http://localhost.example.com/", false, true},
    {"http://[::1]:{port}/page.html", false, true},
    {"mailto:hello@example.com", false, true},
    {"https://example.com/a;b&c=$(touch%20x)", false, true},
    {"file:///etc/hosts", false, false},
    {"zoommtg://join?id=1", false, false},
};

std::string with_port(std::string s, int port) {
  auto at = s.find("{port}");
  if (at != std::string::npos) s.replace(at, 6, std::to_string(port));
  return s;
}

// ---------------------------------------------------------------------------------------
// The child.

struct Child {
  std::string scenario;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  // The port of the local server start_local_server opened, set before any scenario runs.
  int port = 0;  // local server
  json result = json::object();
  // Answers for the coming message dialogs, taken from the front; once it is empty every dialog
  // gets "ok".
  std::vector<std::string> dialog_plan;
  // One entry per dialog answered, in order, with its text, title, modality, owner and answer.
  json dialogs_seen = json::array();
  std::function<void()> on_finished;  // next step after a page load
  // Set by each committed load and cleared by navigation_step before each case, so it tells
  // whether that case's navigation committed.
  bool committed = false;
  std::string committed_uri;
  // This process's resident memory before the abandoned-uploads script, in kB.
  long rss_start_kb = 0;
};

// The child's only state; GLib callbacks reach it without user data.
Child g;

// The host's resident memory, from the process's own status.
long resident_kb() {
  // VmRSS is given in kB; stol skips the spaces after the label and stops at " kB". -1 when there
  // is no such line.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Prints the RESULT line before the window goes, so it is out before the process ends.
void finish() {
  norvela::testing::print_result(g.result);
  // Closing the window must end the process by itself.
  gtk_widget_destroy(GTK_WIDGET(g.window));
}

void fail(const std::string& why) {
  // Keeps whatever the scenario had stored and adds child_error, which EXPECT_CLEAN_EXIT refuses.
  g.result["child_error"] = why;
  finish();
}

// Runs body as an async function in the page's world, or in the named script world.
void run_js_in(const char* world, const std::string& body, const json& args, std::function<void(json)> done) {
  norvela::testing::run_js(g.view, world, body, args, std::move(done));
}

void run_js(const std::string& body, const json& args, std::function<void(json)> done) {
  run_js_in(nullptr, body, args, std::move(done));
}

// The bridge's script world, where its message handler is; scripts run there see what the page's
// own scripts can't.
const std::string kWorld(norvela::shell::kBridgeWorld);

// The step is set before the load starts so the finish can't pass unseen; uri is used whole, not
// under the app origin.
void load_then(const std::string& uri, std::function<void()> next) {
  g.on_finished = std::move(next);
  webkit_web_view_load_uri(g.view, uri.c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Every commit is recorded, including loads started by page script; navigation_step reads it to
  // tell whether a navigation was let through.
  if (event == WEBKIT_LOAD_COMMITTED) {
    g.committed = true;
    // The GNU ?: gives an empty string while the view has no URI.
    g.committed_uri = webkit_web_view_get_uri(view) ?: "";
  }
  // The step is moved out and cleared before it runs, so it can queue the next with load_then.
  if (event == WEBKIT_LOAD_FINISHED && g.on_finished) {
    auto next = std::move(g.on_finished);
    g.on_finished = nullptr;
    next();
  }
}

std::vector<std::string> opener_log() {
  std::vector<std::string> lines;
  const char* path = std::getenv("NORVELA_TEST_OPENER_LOG");
  if (!path) return lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Calls fn every 100 ms until it returns true or the time is up (then calls it with timeout=true).
void poll_until(int timeout_ms, std::function<bool(bool timed_out)> fn) {
  struct Poll {
    std::function<bool(bool)> fn;
    gint64 deadline;
  };
  // GLib's monotonic clock counts microseconds, hence the milliseconds times 1000.
  auto* p = new Poll{std::move(fn), g_get_monotonic_time() + gint64{timeout_ms} * 1000};
  g_timeout_add(
      100,
      [](gpointer d) -> gboolean {
        auto* p = static_cast<Poll*>(d);
        // fn runs at every tick, and at the deadline once more with timed_out true; the source
        // ends and frees p when fn returns true or time is up, so a 1500 ms wait makes about 15
        // calls.
        bool timed_out = g_get_monotonic_time() >= p->deadline;
        if (p->fn(timed_out) || timed_out) {
          delete p;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      p);
}

// Answers the host's message dialogs by the plan ("ok", "cancel", "close"), noting each one.
gboolean answer_dialogs(gpointer) {
  // Runs every 50 ms for the rest of the process; it never removes itself.
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    // Only visible message dialogs; other top-level windows, the main one included, are passed
    // over.
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    auto* dialog = GTK_DIALOG(l->data);
    // The mark is kept on the dialog itself, so one still open at the next tick is neither
    // answered again nor counted twice.
    if (g_object_get_data(G_OBJECT(dialog), "answered")) continue;
    g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    // The plan's front answers this dialog; once the plan is empty, each later dialog gets "ok".
    std::string plan = g.dialog_plan.empty() ? "ok" : g.dialog_plan.front();
    if (!g.dialog_plan.empty()) g.dialog_plan.erase(g.dialog_plan.begin());
    // over_main records whether the dialog is transient for the main window, which the test
    // expects of all four.
    g.dialogs_seen.push_back({{"text", text ? text : ""},
                              {"title", gtk_window_get_title(GTK_WINDOW(dialog)) ?: ""},
                              {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)))},
                              {"over_main", gtk_window_get_transient_for(GTK_WINDOW(dialog)) == g.window},
                              {"answer", plan}});
    g_free(text);
    // "ok" and "cancel" map to their responses; any other plan, such as "close", is sent as a
    // delete event, as when the dialog is closed from its title bar.
    gtk_dialog_response(dialog, plan == "ok"       ? GTK_RESPONSE_OK
                                : plan == "cancel" ? GTK_RESPONSE_CANCEL
                                                   : GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free(tops);
  return G_SOURCE_CONTINUE;
}

// ---- scenarios ----

const char* const kFeaturesJs = R"JS(
const out = {};
out.secure = window.isSecureContext;
out.origin = location.origin;
out.href = location.href;
localStorage.setItem('norvela.probe', 'yes');
out.localStorage = localStorage.getItem('norvela.probe') === 'yes';
out.indexedDB = await new Promise((res) => {
  const r = indexedDB.open('norvela-probe', 1);
  r.onupgradeneeded = () => r.result.createObjectStore('s');
  r.onerror = () => res('error: ' + r.error);
  r.onsuccess = () => {
    const db = r.result;
    const tx = db.transaction('s', 'readwrite');
    tx.objectStore('s').put({ a: 1 }, 'k');
    tx.onerror = () => res('tx error');
    tx.oncomplete = () => {
      const get = db.transaction('s').objectStore('s').get('k');
      get.onsuccess = () => res(!!get.result && get.result.a === 1);
      get.onerror = () => res('get error');
    };
  };
});
try {
  const cache = await caches.open('norvela-probe');
  await cache.put('/voice/packs/probe/manifest.json', await fetch('/hello.json'));
  const hit = await cache.match(new URL('/voice/packs/probe/manifest.json', location.href).href);
  out.cacheStorage = hit ? (await hit.json()).hello : null;
} catch (e) { out.cacheStorage = 'error: ' + e; }
out.uuid = crypto.randomUUID();
out.wakeLock = 'wakeLock' in navigator && typeof navigator.wakeLock.request === 'function';
out.webgpu = 'gpu' in navigator;
try {
  const ac = new OfflineAudioContext(1, 128, 16000);
  await ac.audioWorklet.addModule('/worklet.js');
  out.audioWorklet = new AudioWorkletNode(ac, 'norvela-probe') instanceof AudioWorkletNode;
} catch (e) { out.audioWorklet = 'error: ' + e; }
try {
  const r = await fetch(args.server + '/hello');
  out.fetch = (await r.json()).hello;
} catch (e) { out.fetch = 'error: ' + e; }
out.websocket = await new Promise((res) => {
  const ws = new WebSocket(args.server.replace('http:', 'ws:') + '/ws');
  const t = setTimeout(() => res('timeout'), 20000);
  ws.onopen = () => ws.send('ping');
  ws.onmessage = (e) => { clearTimeout(t); res(e.data); ws.close(); };
  ws.onerror = () => { clearTimeout(t); res('error'); };
});
out.bridge = typeof (window.__NORVELA__ && window.__NORVELA__.invoke);
out.name = await window.__NORVELA__.invoke('plugin:app|name');
return out;
)JS";

// In the bridge's world: the key the bridge sends with each command.
const char* const kKeyJs = R"JS(
const orig = JSON.stringify;
let key = null;
JSON.stringify = function (v, ...rest) { if (v && typeof v === 'object' && 'key' in v) key = v.key; return orig.call(JSON, v, ...rest); };
try { await window.__NORVELA__.invoke('plugin:app|name'); } finally { JSON.stringify = orig; }
return key;
)JS";

// failure turns a rejection into its message and a success into null. big gets its 256 only after
// the good save, so only the later save is refused. wide.subarray(5) is a view starting five bytes
// into its buffer: 9 MiB + 10 - 5 bytes.
const char* const kBridgeJs = R"JS(
const out = {};
const failure = async (p) => { try { await p; return null; } catch (e) { return String(e); } };
const N = window.__NORVELA__;
out.saved = await N.invoke('save_pack', { folder: 'Bridge pack', files: [{ path: 'notes/a.txt', bytes: [104, 105] }] });
out.version = await N.invoke('plugin:app|version');
out.dialog = await failure(N.invoke('plugin:dialog|message', { message: 'x' }));
out.updater = await failure(N.invoke('plugin:updater|check'));
out.unknown = await failure(N.invoke('nope'));
out.badArgs = await failure(N.invoke('save_pack', { folder: 'Bytes', files: [{ path: 'x', bytes: [256] }] }));
out.reveal = await N.invoke('reveal_pack', { path: out.saved });
const big = Array.from({ length: 5000 }, (_, i) => i % 251);
// Over two pieces' worth, as a view into a larger buffer, and an empty file.
const wide = new Uint8Array(9 * 1048576 + 10);
for (let i = 0; i < wide.length; i++) wide[i] = (i * 13 + (i >> 20)) & 255;
out.big = await N.invoke('save_pack', { folder: 'Big pack', files: [{ path: 'big.bin', bytes: big }, { path: 'typed.bin', bytes: new Uint8Array([0, 255, 7]) },
  { path: 'wide.bin', bytes: wide.subarray(5) }, { path: 'empty.bin', bytes: new Uint8Array(0) }] });
big[4999] = 256;
out.bigBad = await failure(N.invoke('save_pack', { folder: 'Big bad', files: [{ path: 'x', bytes: big }] }));
// The page's own scripts can't reach the handler.
out.pageHandler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvela);
return out;
)JS";

// In the bridge's world, where the handler is: messages without this start's key.
const char* const kBridgeWorldJs = R"JS(
const out = {};
const h = window.webkit.messageHandlers.norvela;
out.nokey = JSON.parse(await h.postMessage(JSON.stringify({ cmd: 'save_pack', args: { folder: 'No key', files: [{ path: 'x', bytes: [1] }] } })));
out.badkey = JSON.parse(await h.postMessage(JSON.stringify({ key: 'AAAAAAAAAAAAAAAAAAAA', cmd: 'save_pack', args: { folder: 'Bad key', files: [{ path: 'x', bytes: [1] }] } })));
return out;
)JS";

// Runs on the other-origin page, once in the page's world and once in the bridge's world, with the
// real key in args.key; the handler is only sent messages where it exists.
const char* const kForeignJs = R"JS(
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvela;
const out = { bridge: typeof window.__NORVELA__, handler: !!h };
if (h) out.reply = JSON.parse(await h.postMessage(JSON.stringify({ key: args.key, cmd: 'save_pack', args: { folder: 'Evil', files: [{ path: 'x.txt', bytes: [1] }] } })));
// Nor by sending the bytes ahead in pieces and then the command that names them.
const B = '\u0000norvela-bytes';
if (h) out.piece = JSON.parse(await h.postMessage(JSON.stringify({ key: args.key, upload: 'p1', seq: 0, part: 0, chunk: { [B]: 'AQI=' } })));
if (h) out.uploaded = JSON.parse(await h.postMessage(JSON.stringify({ key: args.key, upload: 'p1', command: JSON.stringify({ key: args.key, cmd: 'save_pack', args: { folder: 'Evil upload', files: [{ path: 'x.bin', bytes: { [B]: 0 } }] } }) })));
return out;
)JS";

// A page script talking to the bridge's world as the page's half does, but giving up on its
// uploads: pieces of 50 uploads of 21 MB sent halfway, never followed by their commands.
const char* const kAbandonedUploadsJs = R"JS(
const CALL = 'norvela:bridge-call', REPLY = 'norvela:bridge-reply';
const waiting = new Map();
addEventListener(REPLY, (e) => {
  const { id, raw } = JSON.parse(e.detail);
  const done = waiting.get(id);
  if (done) { waiting.delete(id); done(JSON.parse(raw)); }
});
const call = (detail) => new Promise((done) => { waiting.set(detail.id, done); dispatchEvent(new CustomEvent(CALL, { detail })); });
const base64 = (n, v) => {
  const u = new Uint8Array(n).fill(v);
  let s = '';
  for (let i = 0; i < n; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(s);
};
const out = {};
// One piece sent twice, then its command: saved once or refused, never doubled.
const id = 900000;
out.first = await call({ id, seq: 0, part: 0, piece: 'AQID' });
out.again = await call({ id, seq: 0, part: 0, piece: 'AQID' });
out.twice = await call({ id, cmd: 'save_pack', args: JSON.stringify({ folder: 'Twice', files: [{ path: 'a.bin', bytes: { '\u0000norvela-bytes': 0 } }] }), parts: 1 });
const PIECE = 4 << 20, SIZE = 21000000, piece = base64(PIECE, 7);
const began = performance.now();
const errors = {};
let accepted = 0;
for (let u = 0; u < 50; u++) {
  for (let seq = 0; seq * PIECE < SIZE / 2; seq++) {
    const reply = await call({ id: 1000 + u, seq, part: 0, piece });
    if (reply.ok) {
      accepted++;
    } else {
      // As the page's own half does: a refused piece ends its upload.
      errors[reply.error] = (errors[reply.error] || 0) + 1;
      break;
    }
  }
}
out.seconds = (performance.now() - began) / 1000;
out.accepted = accepted;
out.errors = errors;
try {
  out.save = await window.__NORVELA__.invoke('save_pack', { folder: 'After', files: [{ path: 'b.bin', bytes: new Uint8Array(9 << 20) }] });
} catch (e) {
  out.save = { error: e };
}
return out;
)JS";

// The Studio's two tool buttons: where their emoji icons and the glyph of a code point that
// no font has are drawn, in the same look, once fonts are in.
const char* const kEmojiJs = R"JS(
const until = async (find) => {
  for (;;) {
    const found = find();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
};
const tools = await until(() => {
  const t = [...document.querySelectorAll('.st-home-tools .st-tool')];
  return t.length >= 2 ? t : null;
});
// Beside them, a copy of the first whose icon is a code point no font has.
const missing = tools[0].cloneNode(false);
missing.textContent = '\u{10FFFD} Narrate a script or make a podcast';
missing.removeAttribute('href');
tools[1].after(missing);
await document.fonts.ready;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const icon = (el) => {
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let node = walk.nextNode();
  while (node && !node.data.trim()) node = walk.nextNode();
  const at = node.data.search(/\S/);
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + 2);
  const b = range.getBoundingClientRect();
  return { text: node.data.slice(at).split(' ')[0], label: el.textContent.trim(), x: b.left, y: b.top, w: b.width, h: b.height };
};
return { icons: tools.map(icon), missing: icon(missing), scale: devicePixelRatio };
)JS";

// The app's page adds frames of every kind; none may start the opener, the app's own
// frames load, and a frame of another origin can't reach the bridge.
const char* const kFramesJs = R"JS(
const seen = [];
addEventListener('message', (e) => seen.push(e.data));
const add = (src, attrs) => {
  const f = document.createElement('iframe');
  if (src !== null) f.src = src;
  Object.assign(f, attrs || {});
  document.body.appendChild(f);
  return f;
};
add('https://example.org/embed');
add('mailto:team@example.com');
add('tel:+15550100');
add(args.server + '/probe');
const bf = add(URL.createObjectURL(new Blob(['<p>blob frame</p>'], { type: 'text/html' })));
add('data:text/html,<script>parent.postMessage("data-loaded","*")<\/script>');
const sd = add(null, { srcdoc: '<p>about frame</p>' });
const deadline = Date.now() + 8000;
while (Date.now() < deadline && seen.length < 2) await new Promise((ok) => setTimeout(ok, 50));
await new Promise((ok) => setTimeout(ok, 1500));
const out = { seen, href: location.href };
out.blob = bf.contentDocument && bf.contentDocument.body ? bf.contentDocument.body.textContent : null;
out.srcdoc = sd.contentDocument && sd.contentDocument.body ? sd.contentDocument.body.textContent : null;
out.saved = await window.__NORVELA__.invoke('save_pack', { folder: 'Framed', files: [{ path: 'a.txt', bytes: [97] }] });
return out;
)JS";

// Four dialogs in a row; with the plan ok, cancel, ok, close only the first confirm deletes: the
// alert takes the second "ok" and the last confirm's close counts as no. The log shows each answer
// came before the next line ran.
const char* const kDialogsJs = R"JS(
const log = [];
let deleted = 0;
log.push('start');
if (confirm('Delete “Intro”?')) deleted++;
log.push('after1:' + deleted);
confirm('Delete “Outro”?') && deleted++;
log.push('after2:' + deleted);
alert('Saved.');
log.push('after3');
confirm('Remove the key?') && deleted++;
log.push('after4:' + deleted);
return { log, deleted };
)JS";

// click is true when a listener called preventDefault on the click, since dispatchEvent then
// returns false; a plain left click unless init adds a modifier.
const char* const kLinksJs = R"JS(
const click = (id, init) => {
  const ev = new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init || {}));
  return !document.getElementById(id).dispatchEvent(ev);
};
return {
  mail: click('blank-mail'),
  web: click('blank-web'),
  alt: click('alt-web', { altKey: true }),
  ctrl: click('plain', { ctrlKey: true }),
  file: click('file'),
  href: location.href,
};
)JS";

// One case per call: reload the app page, start the navigation from page script, then wait for a
// commit or a new opener line. Cases expected to do neither wait the full 1.5 s; the others get up
// to 15 s.
void navigation_step(std::size_t i) {
  // Past the last case, the collected cases are printed.
  if (i == kNavCases.size()) {
    finish();
    return;
  }
  load_then("http://norvela.localhost/", [i] {
    const NavCase& c = kNavCases[i];
    const std::string url = with_port(c.url, g.port);
    // Opener lines from earlier cases are skipped, so each case reports only what it started.
    const std::size_t before = opener_log().size();
    // Cleared after the reload has finished, so the reload's own commit doesn't count for this
    // case.
    g.committed = false;
    // The reply is ignored: navigating away can end the script before it answers.
    run_js("location.href = args.url; return true;", {{"url", url}}, [](json) {});
    const bool expect_event = c.allowed || c.handed_on;
    poll_until(expect_event ? 15000 : 1500, [i, url, before](bool timed_out) {
      auto log = opener_log();
      bool opened = log.size() > before;
      // Keeps waiting while nothing has happened; stops at the first commit or opener line, or at
      // the deadline, so a case meant to be blocked is recorded after 1.5 s of quiet.
      if (!g.committed && !opened && !timed_out) return false;
      json entry = {{"url", url}, {"committed", g.committed}, {"committed_uri", g.committed_uri}};
      entry["opened"] = json::array();
      for (std::size_t k = before; k < log.size(); ++k) entry["opened"].push_back(log[k]);
      g.result["cases"].push_back(entry);
      // The next case starts from an idle callback, after this poll has returned true and freed
      // its state.
      g_idle_add(
          [](gpointer d) -> gboolean {
            // i travels as a pointer-sized integer; the next step gets i + 1.
            navigation_step(GPOINTER_TO_SIZE(d) + 1);
            return G_SOURCE_REMOVE;
          },
          GSIZE_TO_POINTER(i));
      return true;
    });
  });
}

// Ink in one rectangle of a snapshot: pixels that differ from the rectangle's commonest colour.
json ink_in(cairo_surface_t* shot, const json& rect, double scale) {
  // Pending drawing is flushed before the pixels are read directly.
  cairo_surface_flush(shot);
  const int stride = cairo_image_surface_get_stride(shot);
  const int width = cairo_image_surface_get_width(shot), height = cairo_image_surface_get_height(shot);
  const unsigned char* data = cairo_image_surface_get_data(shot);
  // The rectangle is in CSS pixels; scale takes it to device pixels, rounding the start down and
  // the end up (the +0.999), both clipped to the image. Example: x 10.4, w 20 at scale 2 gives
  // columns 20 to 61.
  const int x0 = std::max(0, static_cast<int>(rect["x"].get<double>() * scale));
  const int y0 = std::max(0, static_cast<int>(rect["y"].get<double>() * scale));
  const int x1 = std::min(width, static_cast<int>((rect["x"].get<double>() + rect["w"].get<double>()) * scale + 0.999));
  const int y1 =
      std::min(height, static_cast<int>((rect["y"].get<double>() + rect["h"].get<double>()) * scale + 0.999));
  // Four bytes per pixel, as cairo's 32-bit formats store it, with the top byte masked off so
  // alpha plays no part.
  auto pixel = [&](int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, data + y * stride + x * 4, 4);
    return v & 0xFFFFFFu;
  };
  std::map<std::uint32_t, int> seen;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) ++seen[pixel(x, y)];
  // The background is the commonest colour; on a tie the lowest colour value wins, since the map
  // is ordered and only a larger count replaces the one held.
  std::uint32_t ground = 0;
  int most = -1;
  for (const auto& [colour, n] : seen)
    if (n > most) std::tie(ground, most) = std::tie(colour, n);
  int ink = 0;
  std::string mask;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t v = pixel(x, y);
      int far = 0;
      // A pixel is ink when any channel differs from the background by more than 48 of 255; a
      // channel at 200 against 255 differs by 55 and counts.
      for (int shift : {0, 8, 16})
        far = std::max(far, std::abs(static_cast<int>((v >> shift) & 255) - static_cast<int>((ground >> shift) & 255)));
      const bool is_ink = far > 48;
      ink += is_ink;
      // One '#' or '.' per pixel, a newline per row: the emoji test compares masks, so an icon
      // with the missing glyph's mask was drawn as the same box.
      mask += is_ink ? '#' : '.';
    }
    mask += '\n';
  }
  return {{"w", x1 - x0}, {"h", y1 - y0}, {"ink", ink}, {"mask", mask}};
}

// Runs the scenario named on the command line; every branch ends in finish or fail, at once or
// from a later callback.
void start_scenario() {
  const std::string s = g.scenario;
  const json server = {{"server", "http://127.0.0.1:" + std::to_string(g.port)}};
  // WINDOW UP reaches the test through on_out_line; then every 100 ms, for up to ten minutes, the
  // stop file is looked for.
  if (s == "stay") {
    // Says it is up, then stays until the test leaves the file it names.
    std::printf("WINDOW UP\n");
    std::fflush(stdout);
    poll_until(600000, [](bool) {
      // Only the stop file's existence matters; what it holds is never read.
      if (!fs::exists(std::getenv("NORVELA_TEST_STOP_FILE") ?: "")) return false;
      g.result["stayed"] = true;
      finish();
      return true;
    });
  } else if (s == "window") {
    // Position, size and icon come from GTK; the monitor's geometry lets the test check the
    // centring.
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(g.window, &x, &y);
    gtk_window_get_size(g.window, &w, &h);
    g.result["title"] = gtk_window_get_title(g.window) ?: "";
    g.result["size"] = {w, h};
    g.result["position"] = {x, y};
    g.result["icon"] = gtk_window_get_icon(g.window) != nullptr;
    GdkScreen* screen = gtk_window_get_screen(g.window);
    GdkRectangle area{};
    gdk_monitor_get_geometry(
        gdk_display_get_monitor_at_window(gdk_screen_get_display(screen), gtk_widget_get_window(GTK_WIDGET(g.window))),
        &area);
    g.result["screen"] = {area.width, area.height};
    run_js("return { title: document.title, root: !!document.getElementById('root'), href: location.href };", {},
           [](json page) {
             g.result["page"] = page;
             // Asks for 400 × 300; the resize lands later, so the poll waits for the width to
             // leave 1280, the starting width, and still records the size if time runs out.
             gtk_window_resize(g.window, 400, 300);
             poll_until(3000, [](bool timed_out) {
               int w = 0, h = 0;
               gtk_window_get_size(g.window, &w, &h);
               if (!timed_out && w == 1280) return false;  // not yet applied
               g.result["after_shrink"] = {w, h};
               finish();
               return true;
             });
           });
  } else if (s == "features") {
    // The page's probes come first; then kKeyJs reads the key in the bridge's world, into the same
    // result.
    run_js(kFeaturesJs, server, [](json out) {
      g.result = out;
      run_js_in(kWorld.c_str(), kKeyJs, {}, [](json key) {
        g.result["key"] = key;
        finish();
      });
    });
  } else if (s == "storage-write") {
    // The value comes from NORVELA_TEST_VALUE, empty when unset, and is read back in the same
    // script to show the write took.
    run_js("localStorage.setItem('norvela.restart', args.value); return localStorage.getItem('norvela.restart');",
           {{"value", std::getenv("NORVELA_TEST_VALUE") ?: ""}}, [](json out) {
             g.result["written"] = out;
             finish();
           });
  } else if (s == "storage-read") {
    // A new child on the same home reads what storage-write left, so this passes only when storage
    // outlived the process.
    run_js("return localStorage.getItem('norvela.restart');", {}, [](json out) {
      g.result["read"] = out;
      finish();
    });
  } else if (s == "dialogs") {
    // The plan and the answering source are in place before the script opens its first dialog.
    g.dialog_plan = {"ok", "cancel", "ok", "close"};
    g_timeout_add(50, answer_dialogs, nullptr);
    run_js(kDialogsJs, {}, [](json out) {
      g.result = out;
      g.result["dialogs"] = g.dialogs_seen;
      finish();
    });
  } else if (s == "bridge") {
    // Step by step: the page's own calls, then keyless and wrong-key messages in the bridge's
    // world, then the real key, then a page of another origin where both worlds try that key.
    run_js(kBridgeJs, {}, [](json out) {
      g.result = out;
      run_js_in(kWorld.c_str(), kBridgeWorldJs, {}, [](json world) {
        g.result["nokey"] = world.value("nokey", json());
        g.result["badkey"] = world.value("badkey", json());
        run_js_in(kWorld.c_str(), kKeyJs, {}, [](json key_value) {
          g.result["key"] = key_value;
          json key = {{"key", key_value}};
          // The local server answers any path it doesn't know, evil.html included, with its plain
          // page, so this is a page of another origin.
          load_then("http://127.0.0.1:" + std::to_string(g.port) + "/evil.html", [key] {
            // A page of another origin: neither its own scripts nor the bridge's world
            // (where the handler is) gets a command through, even with the right key.
            run_js(kForeignJs, key, [key](json foreign) {
              g.result["foreign"] = foreign;
              run_js_in(kWorld.c_str(), kForeignJs, key, [](json foreign_world) {
                g.result["foreign_world"] = foreign_world;
                finish();
              });
            });
          });
        });
      });
    });
  } else if (s == "abandoned-uploads") {
    // Measured in this, the host's, process; the web processes are not counted.
    g.rss_start_kb = resident_kb();
    run_js(kAbandonedUploadsJs, {}, [](json out) {
      // A reply that isn't an object goes under child_error, so the memory keys below still have
      // an object to go in.
      g.result = out.is_object() ? out : json{{"child_error", out}};
      g.result["rss_start_kb"] = g.rss_start_kb;
      g.result["rss_after_kb"] = resident_kb();
      finish();
    });
  } else if (s == "emoji") {
    // Loads the app's own /studio page, which child_main serves for this scenario from the
    // embedded table.
    load_then("http://norvela.localhost/studio", [] {
      run_js(kEmojiJs, {}, [](json page) {
        // A failed script comes back as an object with child_error and ends the child through
        // fail.
        if (!page.is_object() || page.contains("child_error")) return fail("page: " + page.dump());
        g.result = page;
        // Only the visible region; the script has already waited for fonts and two frames, so the
        // rectangles it measured match what is painted.
        webkit_web_view_get_snapshot(
            g.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* view, GAsyncResult* res, gpointer) {
              GError* err = nullptr;
              cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
              // fail goes through finish, so the child still ends with a RESULT line.
              if (!shot) return fail(std::string("snapshot: ") + (err ? err->message : "?"));
              // The page's devicePixelRatio turns its CSS rectangles into snapshot pixels.
              const double scale = g.result["scale"].get<double>();
              for (auto& icon : g.result["icons"]) icon["drawn"] = ink_in(shot, icon, scale);
              g.result["missing"]["drawn"] = ink_in(shot, g.result["missing"], scale);
              cairo_surface_destroy(shot);
              finish();
            },
            nullptr);
      });
    });
  } else if (s == "frames") {
    // The opener log and the view's URI are read after the script's waits, giving a frame that
    // tried to navigate or hand off time to do it.
    run_js(kFramesJs, server, [](json out) {
      g.result = out;
      g.result["opened"] = opener_log();
      g.result["href_after"] = webkit_web_view_get_uri(g.view) ?: "";
      finish();
    });
  } else if (s == "navigation") {
    // cases starts empty so a run that records none still has the key.
    g.result["cases"] = json::array();
    navigation_step(0);
  } else if (s == "links") {
    load_then("http://norvela.localhost/links.html", [] {
      run_js(kLinksJs, {}, [](json out) {
        g.result = out;
        // The three handed-on clicks reach the stand-in opener.
        poll_until(15000, [](bool) {
          auto log = opener_log();
          // Waits for three lines; with fewer after 15 s the poll ends without calling finish, and
          // the child runs on until the test's deadline.
          if (log.size() < 3) return false;
          g.result["opened"] = log;
          g.result["href_after"] = webkit_web_view_get_uri(g.view) ?: "";
          finish();
          return true;
        });
      });
    });
  } else if (s == "reveal") {
    // Saves and reveals in one script, so the test can compare what was shown with the saved path.
    run_js(
        "const saved = await window.__NORVELA__.invoke('save_pack', { folder: 'Shown pack', files: [{ path: 'a.txt', "
        "bytes: [97] }] });"
        "return { saved, revealed: await window.__NORVELA__.invoke('reveal_pack', { path: saved }) };",
        {}, [](json out) {
          g.result = out;
          finish();
        });
  } else if (s == "eval") {  // for poking at the page by hand
    // Runs NORVELA_TEST_JS with args.server, or returns null when it is unset.
    run_js(std::getenv("NORVELA_TEST_JS") ?: "return null;", server, [](json out) {
      g.result["value"] = out;
      finish();
    });
  } else {
    // An unknown name ends the child at once with child_error.
    fail("unknown scenario " + s);
  }
}

// The window "main", once its first page is in.
void found_window(GtkWindow* window, WebKitWebView* view) {
  // Called once the first page has finished loading, so the load signals connected here never see
  // that first load.
  g.window = window;
  g.view = view;
  g_signal_connect(g.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Failed loads are only logged to stderr; returning FALSE leaves WebKit's own handling in place.
  g_signal_connect(g.view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer) {
                     std::fprintf(stderr, "load failed: %s: %s\n", uri, e ? e->message : "?");
                     return FALSE;
                   }),
                   nullptr);
  start_scenario();
}

void start_local_server() {
  // A libsoup server in this process, answered from the same main loop that runs the window.
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
        auto* headers = soup_server_message_get_response_headers(msg);
        // Lets any origin read its replies, as the app page's fetch from its own origin needs.
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
        std::string p = path;
        // The probe page fires the bridge's event from inside its frame and posts back what it
        // could see; a throw on reaching parent is recorded as blocked.
        if (p == "/probe") {
          const char* body =
              "<!doctype html><script>let call = 'sent';"
              "try { parent.dispatchEvent(new CustomEvent('norvela:bridge-call', { detail: { id: 1, part: 0, piece: "
              "'AQI=' } })); }"
              " catch (e) { call = 'blocked'; }"
              "parent.postMessage({ probe: location.origin, handler: typeof (window.webkit && "
              "window.webkit.messageHandlers && window.webkit.messageHandlers.norvela), bridge: typeof "
              "window.__NORVELA__, call }, '*');</script>";
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body, std::strlen(body));
        } else if (p == "/hello") {
          const char* body = "{\"hello\":\"local\"}";
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body, std::strlen(body));
        } else {
          const char* body = "<!doctype html><title>local</title><p>local page</p>";
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body, std::strlen(body));
        }
      },
      nullptr, nullptr);
  soup_server_add_websocket_handler(
      server, "/ws", nullptr, nullptr,
      [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer) {
        // A reference of its own keeps the connection alive after this handler returns.
        g_object_ref(conn);
        g_signal_connect(conn, "message",
                         G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* data, gpointer) {
                           // Text frames come back with an "echo:" prefix, which the features
                           // probe expects as echo:ping.
                           if (type == SOUP_WEBSOCKET_DATA_TEXT) {
                             gsize n = 0;
                             const char* p = static_cast<const char*>(g_bytes_get_data(data, &n));
                             std::string text(p, n);
                             soup_websocket_connection_send_text(c, ("echo:" + text).c_str());
                           }
                         }),
                         nullptr);
      },
      nullptr, nullptr);
  GError* err = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    std::fprintf(stderr, "local server: %s\n", err->message);
    std::exit(3);
  }
  GSList* uris = soup_server_get_uris(server);
  // The first listening URI gives the chosen port.
  g.port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

[[noreturn]] void child_main(const std::string& scenario) {
  g.scenario = scenario;
  // static keeps the table alive for as long as the host runs from here.
  static auto table = norvela::testing::make_test_table({
      {"/index.html", kIndex},
      {"/links.html", kLinks},
      {"/worklet.js", kWorklet},
      {"/hello.json", "{\"hello\":\"cached\"}"},
  });
  start_local_server();
  // Registered before the host starts, so the search is waiting when the main loop turns.
  norvela::testing::when_main_window(found_window, true);
  // window and emoji run on the embedded app pages; every other scenario gets the small table
  // below.
  if (scenario == "window" || scenario == "emoji") norvela::run_with(norvela::asset_table());
  norvela::run_with(table->table);
}

// ---------------------------------------------------------------------------------------
// The tests.

struct ChildRun {
  int exit_code = -1;
  bool signalled = false;
  bool timed_out = false;
  std::string out, err;
  // The JSON of the RESULT line, null when the child printed none.
  json result;
};

class WindowTest : public ::testing::Test {
 protected:
  norvela::testing::TempDir temp_{"window-test"};
  // Refers into temp_, which is declared first and so is built before this binds.
  const fs::path& home_ = temp_.path();
  void SetUp() override {
    fs::create_directories(home_ / "bin");
    // A stand-in opener that logs its argument vector, one bracketed argument each.
    std::ofstream(home_ / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$NORVELA_TEST_OPENER_LOG\"\n"
        << "echo >> \"$NORVELA_TEST_OPENER_LOG\"\n";
    // owner_all makes the script executable, which the PATH lookup needs.
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  // Where saved packs are expected: Documents/Norvela under the temporary home.
  fs::path documents() const { return home_ / "Documents" / "Norvela"; }
  // The same file the child reads through NORVELA_TEST_OPENER_LOG.
  std::vector<std::string> opener_log() const {
    std::vector<std::string> lines;
    std::ifstream in(home_ / "opener.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ChildRun start(const std::string& scenario, std::map<std::string, std::string> env = {}, int timeout_s = 150) {
    // Runs this binary again in child mode inside the test's home; 150 s unless the test asks for
    // more.
    return spawn({"/proc/self/exe", "--child", scenario}, std::move(env), timeout_s, true);
  }

  ChildRun spawn(std::vector<std::string> argv, std::map<std::string, std::string> env, int timeout_s, bool in_home) {
    norvela::testing::ChildStart child;
    // "/proc/self/exe" leaves exe empty, so run_child finds this binary itself.
    if (argv[0] != "/proc/self/exe") child.exe = argv[0];
    child.argv = std::move(argv);
    child.timeout_s = timeout_s;
    // The home, opener log and PATH go in first, and later entries win, so the test's own env can
    // override them.
    if (in_home) {
      child.env = norvela::testing::home_env(home_);
      child.env.emplace_back("NORVELA_TEST_OPENER_LOG", (home_ / "opener.log").string());
      child.env.emplace_back("PATH", (home_ / "bin").string() + ":" + (std::getenv("PATH") ?: "/usr/bin:/bin"));
    }
    // An empty value takes the name out of the child's environment.
    for (const auto& [k, v] : env) child.env.emplace_back(k, v.empty() ? std::nullopt : std::optional<std::string>(v));
    auto done = norvela::testing::run_child(child);
    ChildRun run;
    run.exit_code = done.exit_code;
    run.signalled = done.signalled;
    run.timed_out = done.timed_out;
    run.out = std::move(done.out);
    run.err = std::move(done.err);
    // Read from the whole output, so the line may come after other output.
    run.result = norvela::testing::result_line(run.out);
    return run;
  }

  static std::string describe(const ChildRun& r) {
    // Stderr is cut to 4000 characters so failure messages stay readable; stdout goes in whole.
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err.substr(0, 4000);
  }
};

// A timeout, a result that isn't an object or a child_error ends the test at once, so later lines
// never index into a bad result; a non-zero exit is only an EXPECT.
#define EXPECT_CLEAN_EXIT(run)                                           \
  do {                                                                   \
    ASSERT_FALSE((run).timed_out) << describe(run);                      \
    EXPECT_EQ((run).exit_code, 0) << describe(run);                      \
    ASSERT_TRUE((run).result.is_object()) << describe(run);              \
    ASSERT_FALSE((run).result.contains("child_error")) << describe(run); \
  } while (0)

TEST_F(WindowTest, OpensTheEmbeddedPageAtItsSizeCentredWithAMinimum) {
  ChildRun r = start("window");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  EXPECT_EQ(res["title"], "Norvela");
  EXPECT_EQ(res["size"], json({1280, 820}));
  EXPECT_TRUE(res["icon"].get<bool>());
  int sw = res["screen"][0], sh = res["screen"][1];
  int x = res["position"][0], y = res["position"][1];
  // Centred: (screen width - 1280) / 2, so a 1920-wide monitor gives 320, give or take 40.
  EXPECT_NEAR(x, (sw - 1280) / 2, 40) << res.dump();
  EXPECT_NEAR(y, (sh - 820) / 2, 40) << res.dump();
  EXPECT_EQ(res["page"]["href"], "http://norvela.localhost/");
  EXPECT_TRUE(res["page"]["root"].get<bool>()) << res.dump();
  // Asked for 400 × 300, the window stops at its minimum.
  EXPECT_EQ(res["after_shrink"], json({900, 600})) << res.dump();
}

TEST_F(WindowTest, PageIsASecureContextWithStorageWorkletsAndLocalNetwork) {
  ChildRun r = start("features");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  EXPECT_EQ(res["secure"], true) << res.dump();
  EXPECT_EQ(res["origin"], "http://norvela.localhost");
  EXPECT_EQ(res["localStorage"], true);
  EXPECT_EQ(res["indexedDB"], true) << res.dump();
  EXPECT_EQ(res["cacheStorage"], "cached") << res.dump();
  EXPECT_EQ(res["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(res["wakeLock"], true) << res.dump();
  EXPECT_EQ(res["webgpu"], true) << res.dump();
  EXPECT_EQ(res["audioWorklet"], true) << res.dump();
  EXPECT_EQ(res["fetch"], "local") << res.dump();
  EXPECT_EQ(res["websocket"], "echo:ping") << res.dump();
  EXPECT_EQ(res["bridge"], "function");
  // The key is 20 characters here.
  EXPECT_EQ(res["key"].get<std::string>().size(), 20u);

  // A second start has a key of its own.
  ChildRun again = start("features");
  EXPECT_CLEAN_EXIT(again);
  // Same home, second process: the key changes with each start, not with each home.
  EXPECT_NE(again.result["key"], res["key"]);
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  ChildRun write = start("storage-write", {{"NORVELA_TEST_VALUE", "kept-across-starts"}});
  EXPECT_CLEAN_EXIT(write);
  EXPECT_EQ(write.result["written"], "kept-across-starts");
  ChildRun read = start("storage-read");
  EXPECT_CLEAN_EXIT(read);
  EXPECT_EQ(read.result["read"], "kept-across-starts") << describe(read);
}

TEST_F(WindowTest, ConfirmAnswersBeforeTheNextStepAndActsOnlyOnOk) {
  ChildRun r = start("dialogs");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  EXPECT_EQ(res["deleted"], 1) << res.dump();
  // after2:1 shows that the cancelled confirm added nothing, after4:1 that the closed one counted
  // as no.
  EXPECT_EQ(res["log"], json({"start", "after1:1", "after2:1", "after3", "after4:1"}));
  ASSERT_EQ(res["dialogs"].size(), 4u) << res.dump();
  const std::vector<std::string> texts = {"Delete “Intro”?", "Delete “Outro”?", "Saved.", "Remove the key?"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(res["dialogs"][i]["text"], texts[i]);
    EXPECT_EQ(res["dialogs"][i]["modal"], true);
    EXPECT_EQ(res["dialogs"][i]["over_main"], true);
  }
}

TEST_F(WindowTest, BridgeTakesOnlyKeyedCommandsFromTheAppOrigin) {
  ChildRun r = start("bridge");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  const std::string saved = (documents() / "Bridge pack").string();
  EXPECT_EQ(res["saved"], saved) << res.dump();
  std::ifstream in(documents() / "Bridge pack" / "notes" / "a.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bytes [104, 105] saved as notes/a.txt read back as "hi".
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(res["version"], "0.1.7");
  EXPECT_EQ(res["dialog"], "plugin:dialog|message not allowed");
  EXPECT_EQ(res["updater"], "plugin:updater|check not allowed");
  EXPECT_EQ(res["unknown"], "Command nope not found");
  EXPECT_EQ(res["badArgs"], "invalid args `files` for command `save_pack`: invalid value: integer `256`, expected u8");
  EXPECT_TRUE(res["reveal"].is_null()) << res.dump();
  // Long byte lists and typed arrays arrive whole.
  EXPECT_EQ(res["big"], (documents() / "Big pack").string());
  std::ifstream big(documents() / "Big pack" / "big.bin", std::ios::binary);
  std::string big_bytes((std::istreambuf_iterator<char>(big)), std::istreambuf_iterator<char>());
  ASSERT_EQ(big_bytes.size(), 5000u);
  // Byte i of big.bin is i mod 251, so byte 251 is 0 again.
  for (std::size_t i = 0; i < big_bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(big_bytes[i]), i % 251) << i;
  std::ifstream typed(documents() / "Big pack" / "typed.bin", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(typed)), std::istreambuf_iterator<char>()),
            std::string("\0\xff\x07", 3));
  std::ifstream wide(documents() / "Big pack" / "wide.bin", std::ios::binary);
  std::string wide_bytes((std::istreambuf_iterator<char>(wide)), std::istreambuf_iterator<char>());
  // 9 MiB + 10 bytes, less the 5 that subarray(5) skipped.
  ASSERT_EQ(wide_bytes.size(), 9'437'184u + 5u);
  for (std::size_t k = 0; k < wide_bytes.size(); ++k) {
    const std::size_t i = k + 5;
    // Byte k of the file is byte k + 5 of the page's buffer, so the pattern is checked with that
    // offset.
    ASSERT_EQ(static_cast<unsigned char>(wide_bytes[k]), (i * 13 + (i >> 20)) & 255) << k;
  }
  EXPECT_TRUE(fs::exists(documents() / "Big pack" / "empty.bin"));
  EXPECT_EQ(fs::file_size(documents() / "Big pack" / "empty.bin"), 0u);
  EXPECT_EQ(res["bigBad"], "invalid args `files` for command `save_pack`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(res["nokey"]["ok"], false);
  EXPECT_EQ(res["badkey"]["ok"], false);
  EXPECT_EQ(res["key"].get<std::string>().size(), 20u);
  // A page of another origin gets no bridge, and even with the right key is refused.
  EXPECT_EQ(res["pageHandler"], "undefined") << res.dump();
  EXPECT_EQ(res["foreign"]["bridge"], "undefined") << res.dump();
  EXPECT_EQ(res["foreign"]["handler"], false) << res.dump();
  EXPECT_EQ(res["foreign_world"]["reply"]["ok"], false) << res.dump();
  EXPECT_EQ(res["foreign_world"]["reply"]["error"], "Commands are only taken from Norvela’s own pages.") << res.dump();
  for (const char* step : {"piece", "uploaded"}) {
    EXPECT_EQ(res["foreign_world"][step]["ok"], false) << step << ": " << res.dump();
    EXPECT_EQ(res["foreign_world"][step]["error"], "Commands are only taken from Norvela’s own pages.") << step;
  }
  // None of the refused commands may have made a folder.
  for (const char* folder : {"No key", "Bad key", "Evil", "Evil upload", "Bytes", "Big bad"})
    EXPECT_FALSE(fs::exists(documents() / folder)) << folder;
  // Without a file manager on the bus, the folder holding the pack is opened.
  bool file_manager = false;
  std::error_code ec;
  // A D-Bus service file naming FileManager1 means the reveal may go there instead, so the opener
  // check is skipped.
  for (const auto& e : fs::directory_iterator("/usr/share/dbus-1/services", ec))
    file_manager = file_manager || e.path().filename().string().find("FileManager1") != std::string::npos;
  if (file_manager) GTEST_SKIP() << "a file manager answers on the session bus here";
  auto log = opener_log();
  ASSERT_EQ(log.size(), 1u);
  // The opener gets one argument, the folder holding the pack.
  EXPECT_EQ(log[0], "[" + documents().string() + "]");
}

// A file manager on the session bus that notes what it was asked to show.
class FileManagerStandIn {
 public:
  // Runs a main context of its own on a thread, so it answers D-Bus calls while the test's thread
  // is blocked in run_child.
  bool start() {
    thread_ = std::thread([this] {
      GMainContext* ctx = g_main_context_new();
      // Pushed as this thread's default, so the object's calls and the name callbacks are
      // dispatched by this thread's loop.
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus) {
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
            "</method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* call, gpointer self) {
              auto* me = static_cast<FileManagerStandIn*>(self);
              GVariantIter* it = nullptr;
              const gchar* startup = nullptr;
              // &s borrows the startup string; the URIs are copied into uris_ under the lock,
              // since the test reads them from its own thread.
              g_variant_get(params, "(as&s)", &it, &startup);
              const gchar* uri = nullptr;
              {
                std::lock_guard lock(me->mutex_);
                while (g_variant_iter_next(it, "&s", &uri)) me->uris_.push_back(uri);
              }
              g_variant_iter_free(it);
              // An empty reply, as ShowItems returns nothing.
              g_dbus_method_invocation_return_value(call, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Acquiring or losing the name decides what start returns; with no flags an existing owner
        // isn't replaced, so a running file manager makes it false.
        owner_ = g_bus_own_name_on_connection(
            bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FileManagerStandIn*>(self)->ready(true); },
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FileManagerStandIn*>(self)->ready(false); },
            this, nullptr);
      } else {
        ready(false);
      }
      g_main_loop_run(loop_);
      if (owner_) g_bus_unown_name(owner_);
      if (bus) g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    std::unique_lock lock(mutex_);
    // Waits up to 20 s for the bus's answer; with none, owned_ is still false and the test is
    // skipped.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return decided_; });
    return owned_;
  }
  void stop() {
    // Nothing to stop when start never ran.
    if (!thread_.joinable()) return;
    // Quits the loop from the test's thread; the thread then gives up the name and frees its loop
    // and context.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  ~FileManagerStandIn() { stop(); }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  // Only the first answer counts; losing the name later doesn't change what start returned.
  void ready(bool owned) {
    std::lock_guard lock(mutex_);
    if (decided_) return;
    decided_ = true;
    owned_ = owned;
    cv_.notify_all();
  }
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  guint owner_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool decided_ = false, owned_ = false;
  std::vector<std::string> uris_;
};

TEST_F(WindowTest, RevealShowsThePackInTheDesktopsFileManager) {
  FileManagerStandIn file_manager;
  if (!file_manager.start()) GTEST_SKIP() << "no session bus, or a file manager already owns the name";
  ChildRun r = start("reveal");
  EXPECT_CLEAN_EXIT(r);
  const std::string saved = (documents() / "Shown pack").string();
  EXPECT_EQ(r.result["saved"], saved);
  EXPECT_TRUE(r.result["revealed"].is_null()) << r.result.dump();
  gchar* uri = g_filename_to_uri(saved.c_str(), nullptr, nullptr);
  // The file manager receives the pack's own file URI, not its parent folder.
  EXPECT_EQ(file_manager.uris(), std::vector<std::string>{uri});
  g_free(uri);
  // With a file manager there, the opener is never started.
  EXPECT_TRUE(opener_log().empty());
}

TEST_F(WindowTest, NavigationStaysOnOwnPagesAndHandsTheRestToTheSystem) {
  // 200 s for twelve cases, each reloading the page and waiting up to 15 s.
  ChildRun r = start("navigation", {}, 200);
  EXPECT_CLEAN_EXIT(r);
  const json& cases = r.result["cases"];
  ASSERT_EQ(cases.size(), kNavCases.size()) << r.result.dump();
  for (std::size_t i = 0; i < kNavCases.size(); ++i) {
    const auto& c = kNavCases[i];
    const json& got = cases[i];
    SCOPED_TRACE(got.dump());
    // committed must equal allowed exactly, so a blocked case that commits fails too.
    EXPECT_EQ(got["committed"].get<bool>(), c.allowed) << c.url;
    if (c.handed_on) {
      // Each case expected to be handed on must log exactly one line of its own.
      ASSERT_EQ(got["opened"].size(), 1u) << c.url;
      const std::string line = got["opened"][0];
      // One argument, exactly the address (as the web view spells it).
      EXPECT_EQ(line.front(), '[');
      EXPECT_EQ(line.find("]["), std::string::npos);
      std::string url = got["url"];
      // Only the first 20 characters are compared, since the view may spell the rest of the
      // address otherwise.
      EXPECT_EQ(line.substr(1, std::min<std::size_t>(url.size(), 20)), url.substr(0, 20)) << line;
    } else {
      EXPECT_TRUE(got["opened"].empty()) << c.url;
    }
  }
}

TEST_F(WindowTest, FramesOfThePageNeverStartTheOpenerAndCantReachTheBridge) {
  ChildRun r = start("frames");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  SCOPED_TRACE(res.dump());
  // Outside frames are refused quietly: nothing was handed to the system, and the page stayed.
  EXPECT_EQ(res["opened"], json::array());
  EXPECT_EQ(res["href_after"], "http://norvela.localhost/");
  // The app's own blob:, data: and about: frames load.
  EXPECT_EQ(res["blob"], "blob frame");
  EXPECT_EQ(res["srcdoc"], "about frame");
  bool data_loaded = false, probed = false;
  for (const auto& m : res["seen"]) {
    data_loaded = data_loaded || m == "data-loaded";
    if (m.is_object() && m.contains("probe")) {
      probed = true;
      // A frame of another origin that the rule lets load sees no handler and no bridge, and
      // can't hand the page's bridge a call or a piece of bytes.
      EXPECT_EQ(m["handler"], "undefined");
      EXPECT_EQ(m["bridge"], "undefined");
      EXPECT_EQ(m["call"], "blocked");
    }
  }
  EXPECT_TRUE(data_loaded);
  EXPECT_TRUE(probed);
  // The page's own calls still go through.
  EXPECT_EQ(res["saved"], (documents() / "Framed").string());
  EXPECT_TRUE(opener_log().empty());
}

TEST_F(WindowTest, UploadsThePageGivesUpOnStayWithinTheirBound) {
  // Some 650 MB cross from the page to the host: on a busy machine that takes minutes.
  ChildRun r = start("abandoned-uploads", {}, 420);
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  SCOPED_TRACE(res.dump());
  const long start_kb = res["rss_start_kb"], after_kb = res["rss_after_kb"];
  std::printf("host memory: %ld MB at start, %ld MB after 50 abandoned uploads of 21 MB sent halfway (%.0f s)\n",
              start_kb / 1024, after_kb / 1024, res["seconds"].get<double>());
  // A piece sent twice is refused, and the upload with it: nothing is saved twice.
  EXPECT_EQ(res["first"]["ok"], true);
  EXPECT_EQ(res["again"]["ok"], false);
  EXPECT_EQ(res["twice"]["ok"], false);
  EXPECT_FALSE(fs::exists(documents() / "Twice"));
  // The window keeps 256 MiB of pieces: 64 of 4 MiB, the 22nd upload's first among them. Its
  // second piece is refused with a save error the page shows, which drops that upload and
  // frees one piece's room, so each later upload gets one piece in before the same refusal.
  // A save of the page's own is refused in the same way.
  const std::string too_large(norvela::shell::kUploadTooLarge);
  // A run quicker than kUploadIdle dropped no upload as idle, so the counts are exact. Each upload
  // sends 3 pieces (3 × 4 MiB reaches past 10.5 MB): 21 uploads give 63, the 22nd's first makes
  // 64, its second is refused, and each of the 28 after gets one in before its refusal: 92
  // accepted, 29 refused.
  if (res["seconds"].get<double>() < norvela::shell::kUploadIdle.count()) {
    EXPECT_EQ(res["accepted"], 64 + 28);
    EXPECT_EQ(res["errors"], json({{too_large, 29}}));
    EXPECT_EQ(res["save"]["error"], too_large);
  } else {
    // So slow a machine that the first uploads went idle and were dropped: room came back.
    EXPECT_GE(res["accepted"].get<int>(), 64 + 28);
    ASSERT_EQ(res["errors"].size(), 1u);
    EXPECT_TRUE(res["errors"].contains(too_large));
  }
  // What the host keeps is bounded, whatever the page sent: 256 MiB staged, and messages in flight.
  EXPECT_LT(after_kb - start_kb, 640L * 1024);
}

TEST_F(WindowTest, StudioToolIconsDrawTheirEmojiNotAnEmptyBox) {
  ChildRun r = start("emoji");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  const json& missing = res["missing"]["drawn"];
  ASSERT_EQ(res["icons"].size(), 2u) << res.dump();
  EXPECT_EQ(res["icons"][0]["label"], "🎧 Narrate a script or make a podcast");
  EXPECT_EQ(res["icons"][1]["label"], "🎙 Set up my voice");
  for (const auto& icon : res["icons"]) {
    const json& drawn = icon["drawn"];
    SCOPED_TRACE(icon["text"].get<std::string>() + "\n" + drawn["mask"].get<std::string>() + "\nmissing glyph:\n" +
                 missing["mask"].get<std::string>());
    // The glyph itself: ink, and not the box that a code point without a font gets.
    EXPECT_GT(drawn["ink"].get<int>(), 30);
    EXPECT_NE(drawn["mask"], missing["mask"]);
  }
}

TEST_F(WindowTest, NewWindowLinksGoToTheSystemUnlessAltIsHeld) {
  ChildRun r = start("links");
  EXPECT_CLEAN_EXIT(r);
  const json& res = r.result;
  EXPECT_EQ(res["mail"], true);
  EXPECT_EQ(res["web"], true);
  EXPECT_EQ(res["ctrl"], true);
  EXPECT_EQ(res["alt"], false);   // the script leaves it alone
  EXPECT_EQ(res["file"], false);  // not one of the opener's schemes
  EXPECT_EQ(res["href_after"], "http://norvela.localhost/links.html");
  auto log = res["opened"].get<std::vector<std::string>>();
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has("[mailto:team@example.com]")) << res.dump();
  EXPECT_TRUE(has("[https://example.org/blank]")) << res.dump();
  EXPECT_TRUE(has("[https://example.org/ctrl]")) << res.dump();
  // No logged line may hold a file: address.
  for (const auto& line : log) EXPECT_EQ(line.find("file:"), std::string::npos) << line;
}

// A second start on the data folder of a running window opens no window of its own: it brings
// the first one forward and ends. A start on another data folder opens its window meanwhile.
TEST_F(WindowTest, ASecondStartOnOneDataFolderBringsTheFirstWindowForward) {
  std::mutex mutex;
  std::condition_variable changed;
  bool up = false, ended = false;
  std::string first_err;
  norvela::testing::ChildStart first;
  first.argv = {"window_test", "--child", "stay"};
  first.env = norvela::testing::home_env(home_);
  first.env.emplace_back("NORVELA_TEST_STOP_FILE", (home_ / "stop").string());
  first.timeout_s = 240;
  // Called on run_child's thread, so flags and text change under the mutex and the waiting test is
  // woken.
  first.on_out_line = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    up = up || line == "WINDOW UP";
    changed.notify_all();
  };
  first.on_err_chunk = [&](const std::string& chunk) {
    std::lock_guard lock(mutex);
    first_err += chunk;
    changed.notify_all();
  };
  norvela::testing::ChildOutcome first_done;
  // run_child blocks until the first child ends, so it runs on a thread of its own while the test
  // starts the others.
  std::thread running([&] {
    auto done = norvela::testing::run_child(first);
    std::lock_guard lock(mutex);
    first_done = std::move(done);
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // Waits until the first window says it is up, or has ended early.
    changed.wait(lock, [&] { return up || ended; });
  }

  // The program as the user starts it, on the same data folder.
  ChildRun second = spawn({NORVELA_EXE}, {}, 60, true);
  {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(ended) << "the first window went away: " << first_err;
    // The first window has been told; it says so before it answers.
    changed.wait(lock, [&] { return ended || first_err.find("bringing it to the front") != std::string::npos; });
  }
  EXPECT_FALSE(second.timed_out) << "the second start kept running: " << describe(second);
  EXPECT_EQ(second.exit_code, 0) << describe(second);
  EXPECT_NE(second.err.find("Norvela is already running; its window was brought to the front."), std::string::npos)
      << describe(second);

  // Another data folder is another window, beside the first.
  const fs::path other = home_ / "other";
  fs::create_directories(other);
  // The stop file exists before this child starts, so it ends at its first poll; a RESULT with
  // stayed shows it opened a window of its own.
  std::ofstream(other / "stop") << "";
  norvela::testing::ChildStart beside;
  beside.argv = {"window_test", "--child", "stay"};
  beside.env = norvela::testing::home_env(other);
  beside.env.emplace_back("NORVELA_TEST_STOP_FILE", (other / "stop").string());
  beside.timeout_s = 120;
  const auto beside_done = norvela::testing::run_child(beside);
  EXPECT_EQ(beside_done.exit_code, 0) << beside_done.out << beside_done.err;
  EXPECT_EQ(norvela::testing::result_line(beside_done.out)["stayed"], true) << beside_done.out << beside_done.err;

  // Now the first window may end; join collects its outcome.
  std::ofstream(home_ / "stop") << "";
  running.join();
  EXPECT_EQ(first_done.exit_code, 0) << first_done.out << first_done.err;
  EXPECT_EQ(norvela::testing::result_line(first_done.out)["stayed"], true) << first_done.out << first_done.err;
}

TEST_F(WindowTest, WithoutADisplayTheProgramSaysSoAndStops) {
  // Empty values take DISPLAY and WAYLAND_DISPLAY out of the child's environment.
  ChildRun r = spawn({NORVELA_EXE}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 60, true);
  ASSERT_FALSE(r.timed_out);
  EXPECT_FALSE(r.signalled) << describe(r);
  EXPECT_NE(r.exit_code, 0);
  // Exactly one line on stderr.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("error while running Norvela: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
}

}  // namespace

int main(int argc, char** argv) {
  // With --child and a scenario this binary is a window child and never reaches gtest; otherwise
  // it runs the tests.
  if (argc >= 3 && std::string(argv[1]) == "--child") child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
