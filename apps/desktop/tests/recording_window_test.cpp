// Recording in the real window under a display: the embedded web application records a
// take from WebKit's mock camera and microphone (switched on by this test only), and the
// stored take's bytes are a playable file; a take cut short by a killed host is recovered
// on the next start; without any camera the page says so. Each start
// runs this binary again as a child on a fresh home, so recording is the first media use of
// a fresh web process, and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// ---------------------------------------------------------------------------------------
// The child.

struct Child : norvela::testing::PageChild {
  std::string scenario;
};
Child g;

// Opens the sample script on the prompter, the way a new reader does.
const char* const kOpenSampleJs = R"JS(
const sample = await until('the sample script', () =>
  [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Three cheap upgrades')));
sample.click();
(await until('Send to prompter', () => button('Send to prompter'))).click();
await until('the prompter', () => button('Start'));
const record = await until('the Record button', () => document.querySelector('.tb-rec-btn'));
const out = { href: location.href, recorder: typeof MediaRecorder, record: record.textContent };
out.types = ['video/mp4', 'video/mp4;codecs=avc1,mp4a', 'video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'audio/webm;codecs=opus', 'audio/mp4']
  .filter((t) => typeof MediaRecorder === 'function' && MediaRecorder.isTypeSupported(t));
)JS";

// Arms Record and goes live; the live time is measured by the page itself, from the
// take's start.
const char* const kGoLiveJs = R"JS(
record.click();
await until('the camera', () => record.getAttribute('aria-pressed') === 'true' || document.querySelector('[role=alert]'));
const refused = document.querySelector('[role=alert]');
if (refused) throw new Error('camera: ' + refused.textContent);
out.preview = document.querySelector('.tb-preview .tb-rec-badge')?.textContent ?? null;
button('Start').click();
await until('live', () => !document.querySelector('.tb-count') && document.querySelector('.tb-status'));
const liveAt = Date.now();
const livePerf = performance.now();
// The take's own clock starts when the page writes its first record (it may take the
// camera a moment after the run goes live).
const firstTake = () => new Promise((ok) => {
  const r = indexedDB.open('norvela-studio');
  // Not there yet: the page makes it, not this look.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onerror = () => ok(null);
  r.onsuccess = () => {
    try {
      const q = r.result.transaction('takes').objectStore('takes').getAll();
      // This run's take: the one still recording (earlier takes in the store are ready).
      q.onsuccess = () => { r.result.close(); ok(q.result.find((t) => t.status === 'recording') ?? null); };
      q.onerror = () => { r.result.close(); ok(null); };
    } catch { r.result.close(); ok(null); }
  };
});
const started = await until('the take', firstTake);
out.startDelay = (Date.now() - started.createdAt) / 1000;
// How long after the run went live the take began.
out.takeAfterLive = (started.createdAt - liveAt) / 1000;
const liveFrom = performance.now() - (Date.now() - started.createdAt);
// The take's length counts from its start; a kill comes that long after going live.
const waitFrom = args.fromLive ? livePerf : liveFrom;
await sleep(Math.max(0, args.seconds * 1000 - (performance.now() - waitFrom)));
// What shows the camera as the take runs: no player of the live stream, whose pictures
// would come into the page's layers from another thread.
out.livePlayers = [...document.querySelectorAll('video')].filter((v) => v.srcObject).length;
const shown = document.querySelector('.tb-preview canvas');
out.previewDrawn = !!shown && shown.width > 1 && (() => {
  const d = shown.getContext('2d').getImageData(0, 0, shown.width, shown.height).data;
  for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 30) return true;
  return false;
})();
)JS";

const char* const kReadTakeJs = R"JS(
const db = await new Promise((ok, fail) => {
  const r = indexedDB.open('norvela-studio');
  // Only look: never make the database before the page does.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onsuccess = () => ok(r.result);
  r.onerror = () => fail(r.error);
});
const get = (store, key) => new Promise((ok, fail) => {
  const q = key === undefined ? db.transaction(store).objectStore(store).getAll() : db.transaction(store).objectStore(store).get(key);
  q.onsuccess = () => ok(q.result);
  q.onerror = () => fail(q.error);
});
const takes = await get('takes');
out.takes = takes.length;
const take = takes[0];
if (!take) return out;
const file = await get('files', take.id);
if (!file) return out;
const bytes = new Uint8Array(await file.blob.arrayBuffer());
let text = '';
for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
out.thumb = !!take.thumb;
if (take.thumb) {
  // The thumbnail is a JPEG 320 px wide holding a picture, not an empty or one-colour box.
  try {
    const bmp = await createImageBitmap(take.thumb);
    const c = document.createElement('canvas');
    c.width = bmp.width;
    c.height = bmp.height;
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const colours = new Set();
    for (let i = 0; i < px.length; i += 4 * 97) colours.add((px[i] >> 4) + ',' + (px[i + 1] >> 4) + ',' + (px[i + 2] >> 4));
    out.thumbInfo = { type: take.thumb.type, width: bmp.width, height: bmp.height, colours: colours.size };
  } catch (e) {
    out.thumbInfo = { type: take.thumb.type, error: String(e) };
  }
}
delete take.thumb;
out.take = take;
out.fileType = file.type;
out.bytes = btoa(text);
return out;
)JS";

const char* const kRecordJs = R"JS(
const mark = (m) => window.__trace?.('STEP ' + m);
mark('end take');
if (!button('End take')) document.querySelector('.pr').click();
(await until('End take', () => button('End take'))).click();
mark('end take pressed');
out.liveSeconds = (performance.now() - liveFrom) / 1000;
const ended = await until('the saved toast or the error', () => document.querySelector('.tb-toast'));
out.toast = ended.getAttribute('role') === 'status' ? ended.querySelector('span').textContent : null;
out.error = ended.getAttribute('role') === 'alert' ? ended.querySelector('span').textContent : null;
out.stats = globalThis.__norvelaRecordStats ?? null;
)JS";

// The host is killed while the take runs, once a slice is stored: nothing of the page gets
// to finish it. How soon the first slice lands is the benchmark's to measure; here it is
// enough that the first one stored already holds media, not the file's head alone.
const char* const kKilledJs = R"JS(
const firstSlice = () => new Promise((ok) => {
  const r = indexedDB.open('norvela-studio');
  // Only look: never make the database before the page does.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onerror = () => ok(null);
  r.onsuccess = () => {
    try {
      const q = r.result.transaction('chunks').objectStore('chunks').get([started.id, 0]);
      q.onsuccess = () => { r.result.close(); ok(q.result ?? null); };
      q.onerror = () => { r.result.close(); ok(null); };
    } catch { r.result.close(); ok(null); }
  };
});
const slice = await until('the first stored slice', firstSlice);
const head = new Uint8Array(await slice.blob.arrayBuffer());
out.firstSliceBytes = head.length;
// A WebM cluster opens with the element id 1F 43 B6 75.
out.firstSliceHasMedia = head.some((b, i) => b === 0x1f && head[i + 1] === 0x43 && head[i + 2] === 0xb6 && head[i + 3] === 0x75);
out.killed = true;
out.killedAfterLive = (performance.now() - livePerf) / 1000;
return out;
)JS";

// A fresh start after the kill: the Studio home offers the take for recovery.
const char* const kRecoverJs = R"JS(
const out = {};
const line = () => document.querySelector('.st-take-row .st-take-line')?.textContent ?? null;
const recover = await until('Recover', () => button('Recover'));
out.rowBefore = line();
recover.click();
await until('the recovered take', () => button('Edit'));
out.rowAfter = line();
)JS";

// The web process is killed while the take runs, once slices of it are stored (on a busy
// machine the first ones come late); the host is left to notice.
const char* const kKillWebJs = R"JS(
const storedSlices = () => new Promise((ok) => {
  const r = indexedDB.open('norvela-studio');
  // Only look: never make the database before the page does.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onerror = () => ok(0);
  r.onsuccess = () => {
    const q = r.result.transaction('chunks').objectStore('chunks').count();
    q.onsuccess = () => { r.result.close(); ok(q.result); };
    q.onerror = () => { r.result.close(); ok(0); };
  };
});
out.slices = await until('stored slices', async () => ((await storedSlices()) >= 3 ? await storedSlices() : 0));
out.killedAt = (performance.now() - liveFrom) / 1000;
out.killWeb = true;
return out;
)JS";

// After the page came back: what it says, and where it is.
const char* const kRestartedJs = R"JS(
const note = await until('the note', () => document.querySelector('.page-restarted'));
return { note: note.querySelector('p')?.textContent ?? note.textContent, href: location.href };
)JS";

// Out of the editor and back in as soon as its screen is up, over and over (the Studio link, then
// the edit's card), leaving at a spread of moments while its players start; then the preview
// still shows the take.
const char* const kBounceJs = R"JS(
const editor = location.pathname;
out.bounces = 0;
for (let i = 0; i < args.bounces; i++) {
  const studio = await until('the Studio link', () => document.querySelector('a.st-link[href="/studio"]'));
  mark('leave ' + i);
  studio.click();
  (await until('the edit on the Studio home', () => document.querySelector(`a.st-card-link[href="${editor}"]`))).click();
  await until('the editor again', () => location.pathname === editor && document.querySelector('.st-top'));
  await sleep((i % 6) * 50);
  out.bounces++;
}
await until('the take in the preview after the last', previewShowsTake);
out.path = location.pathname;
return out;
)JS";

// Five takes in one page, the camera armed once: each is started, filmed for a few seconds,
// ended and read back. Going live and End take are timed where they happen on the page: when
// the countdown leaves it, and as End take is pressed.
const char* const kFiveTakesJs = R"JS(
record.click();
await until('the camera', () => record.getAttribute('aria-pressed') === 'true' || document.querySelector('[role=alert]'));
if (document.querySelector('[role=alert]')) throw new Error('camera: ' + document.querySelector('[role=alert]').textContent);
const storedTakes = () => new Promise((ok, fail) => {
  const r = indexedDB.open('norvela-studio');
  r.onupgradeneeded = () => r.transaction.abort();
  r.onerror = () => fail(r.error);
  r.onsuccess = () => {
    const q = r.result.transaction('takes').objectStore('takes').getAll();
    q.onsuccess = () => { r.result.close(); ok(q.result); };
    q.onerror = () => { r.result.close(); fail(q.error); };
  };
});
const fileOf = (id) => new Promise((ok, fail) => {
  const r = indexedDB.open('norvela-studio');
  r.onsuccess = () => {
    const q = r.result.transaction('files').objectStore('files').get(id);
    q.onsuccess = () => { r.result.close(); ok(q.result); };
    q.onerror = () => { r.result.close(); fail(q.error); };
  };
  r.onerror = () => fail(r.error);
});
// What the page reports as going wrong, with each take.
const reports = [];
const sendReport = window.fetch;
window.fetch = (url, init) => {
  if (String(url).includes('/api/report')) reports.push(String(init?.body ?? '').slice(0, 400));
  return sendReport(url, init);
};
const seen = new Set();
out.takes = [];
for (let i = 0; i < args.takes; i++) {
  const start = await until('Start', () => button('Start') && !record.textContent.includes('Saving') && button('Start'));
  const live = new Promise((ok) => {
    const mo = new MutationObserver(() => {
      if (document.querySelector('.tb-count') || !document.querySelector('.tb-status')) return;
      mo.disconnect();
      ok(performance.now());
    });
    mo.observe(document.body, { childList: true, subtree: true });
  });
  start.click();
  const livePerf = await live;
  await sleep(Math.max(0, args.seconds * 1000 - (performance.now() - livePerf)));
  if (!button('End take')) document.querySelector('.pr').click();
  const end = await until('End take', () => button('End take'));
  const endPerf = performance.now();
  end.click();
  const toast = await until('the saved toast or the error', () => document.querySelector('.tb-toast'));
  const row = { span: (endPerf - livePerf) / 1000, role: toast.getAttribute('role'), toast: toast.querySelector('span').textContent };
  row.road = window.__norvelaRecordStats ?? null;
  row.reports = reports.splice(0);
  const take = (await storedTakes()).filter((t) => !seen.has(t.id)).sort((a, b) => b.createdAt - a.createdAt)[0];
  if (take) {
    seen.add(take.id);
    row.duration = take.duration;
    row.status = take.status;
    const file = await fileOf(take.id);
    const bytes = new Uint8Array(await file.blob.arrayBuffer());
    let text = '';
    for (let j = 0; j < bytes.length; j += 0x8000) text += String.fromCharCode(...bytes.subarray(j, j + 0x8000));
    row.bytes = btoa(text);
  }
  out.takes.push(row);
  toast.querySelector('button[aria-label=Dismiss]')?.click();
}
return out;
)JS";

// The page stops answering: its main thread spins until the process is ended.
const char* const kHangJs = R"JS(
setTimeout(() => {
  for (;;) {}
}, 0);
return { hanging: true };
)JS";

// End take, then the saved toast's "Edit in Studio" into the editor, as the reader does.
const char* const kEndToEditorJs = R"JS(
const mark = (m) => window.__trace?.('STEP ' + m);
mark('end take');
if (!button('End take')) document.querySelector('.pr').click();
(await until('End take', () => button('End take'))).click();
mark('end take pressed');
const ended = await until('the saved toast or the error', () => document.querySelector('.tb-toast'));
if (ended.getAttribute('role') === 'alert') throw new Error('the take: ' + ended.textContent);
out.toast = ended.querySelector('span').textContent;
// When the take's first sound reached it, after its start.
out.soundFromMs = window.__norvelaRecordStats ? window.__norvelaRecordStats.soundFromMs : null;
const edit = await until('Edit in Studio', () =>
  [...document.querySelectorAll('a')].find((a) => a.textContent.trim() === 'Edit in Studio'));
mark('edit in studio');
edit.click();
mark('edit in studio pressed');
// The editor is up with the take: its preview, and an edit long enough to export.
await until('the editor', () => {
  const exp = button('Export');
  return document.querySelector('.st-top') && document.querySelector('canvas') && exp && !exp.disabled;
});
out.path = location.pathname;
mark('editor up');
// The take's picture in the preview, as the reader sees it before going on.
const small = document.createElement('canvas');
small.width = 32;
small.height = 18;
const previewShowsTake = () => {
  const g = small.getContext('2d');
  g.drawImage(document.querySelector('canvas.st-canvas'), 0, 0, 32, 18);
  const px = g.getImageData(0, 0, 32, 18).data;
  for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 60) return true;
  return false;
};
await until('the take in the preview', previewShowsTake);
mark('preview drawn');
)JS";

const char* const kNoCameraJs = R"JS(
record.click();
const alert = await until('the error toast', () => document.querySelector('[role=alert]'));
out.error = alert.querySelector('span').textContent;
out.pressed = record.getAttribute('aria-pressed');
return out;
)JS";

// Another origin in the same window (127.0.0.1 may stay in it) asks for the same devices.
const char* const kForeignJs = R"JS(
const out = { origin: location.origin, secure: isSecureContext };
try {
  const s = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
  s.getTracks().forEach((t) => t.stop());
  out.media = 'granted';
} catch (e) {
  out.media = e.name;
}
return out;
)JS";

// Every media call the page makes, before and after, on the web process's stdout: where a
// page that hangs stopped. Only with NORVELA_MEDIA_TRACE set.
const char* const kTraceJs = R"JS(
(() => {
  const t0 = performance.now();
  const say = (m) => window.webkit.messageHandlers.trace.postMessage((performance.now() - t0).toFixed(0) + ' ' + location.pathname + ' ' + m);
  window.__trace = say;
  let n = 0;
  const name = (el) => {
    if (!el) return '?';
    if (!el.__tid) el.__tid = (el.tagName || el.constructor?.name || 'obj') + '#' + ++n;
    return el.__tid + (el.isConnected === false ? '(detached)' : '');
  };
  const wrap = (proto, key, label) => {
    const f = proto[key];
    if (typeof f !== 'function') return;
    proto[key] = function (...a) {
      say('> ' + label + ' ' + name(this));
      try {
        const r = f.apply(this, a);
        say('< ' + label + ' ' + name(this));
        return r;
      } catch (e) { say('! ' + label + ' ' + e); throw e; }
    };
  };
  const M = HTMLMediaElement.prototype, T = MediaStreamTrack.prototype, A = AudioContext.prototype;
  for (const [proto, key, label] of [
    [M, 'play', 'play'], [M, 'pause', 'pause'], [M, 'load', 'load'], [M, 'removeAttribute', 'removeAttribute'],
    [T, 'stop', 'track.stop'], [T, 'applyConstraints', 'applyConstraints'], [T, 'clone', 'track.clone'],
    [A, 'close', 'audio.close'], [A, 'createMediaStreamSource', 'audio.streamSource'],
    [A, 'createMediaElementSource', 'audio.elementSource'],
    [CanvasRenderingContext2D.prototype, 'drawImage', 'drawImage'],
    [Element.prototype, 'remove', 'remove'], [Node.prototype, 'removeChild', 'removeChild'],
  ]) wrap(proto, key, label);
  for (const k of ['srcObject', 'src', 'currentTime']) {
    const d = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, k);
    if (!d?.set) continue;
    Object.defineProperty(HTMLMediaElement.prototype, k, { ...d, set(v) {
      say('> set ' + k + ' ' + name(this) + ' ' + (v && v.getTracks ? 'stream ' + v.getTracks().map((t) => t.kind + ':' + t.readyState).join(',') : String(v).slice(0, 40)));
      d.set.call(this, v);
      say('< set ' + k + ' ' + name(this));
    } });
  }
  const gum = navigator.mediaDevices?.getUserMedia?.bind(navigator.mediaDevices);
  if (gum) navigator.mediaDevices.getUserMedia = async (c) => { say('> getUserMedia'); const s = await gum(c); say('< getUserMedia'); return s; };
  const AC = window.AudioContext;
  window.AudioContext = function (...a) { say('> new AudioContext'); const c = new AC(...a); say('< new AudioContext'); return c; };
  window.AudioContext.prototype = AC.prototype;
  const VF = window.VideoFrame;
  if (VF) { window.VideoFrame = function (src, o) { const v = src instanceof HTMLVideoElement; if (v) say('> VideoFrame(video) ' + name(src)); const f = new VF(src, o); if (v) say('< VideoFrame(video)'); return f; }; window.VideoFrame.prototype = VF.prototype; }
  for (const ev of ['pause', 'emptied', 'abort', 'ended', 'playing', 'waiting', 'stalled', 'suspend'])
    document.addEventListener(ev, (e) => say('event ' + ev + ' ' + name(e.target)), true);
  window.addEventListener('pagehide', () => say('pagehide'), true);
  say('trace on');
})();
)JS";

// ---- the window's web process, seen from the host

// The host's children that WebKit started to run pages.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      found.push_back(std::stoi(name));
  }
  return found;
}

// The threads of the window's web process by name ("queue0:src" and the like), with their total.
json thread_census() {
  json out = {{"pid", 0}, {"threads", 0}, {"names", json::object()}};
  const auto pids = web_processes();
  if (pids.empty()) return out;
  const pid_t pid = pids.back();
  out["pid"] = pid;
  std::map<std::string, int> names;
  int total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // Numbered threads of one kind count together: queue3:src is a queue thread.
    std::string kind;
    for (char c : comm)
      if (!std::isdigit(static_cast<unsigned char>(c))) kind += c;
    names[kind]++;
    total++;
  }
  out["threads"] = total;
  out["names"] = names;
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) out["rssMb"] = std::atol(line.c_str() + 6) / 1024;
  return out;
}

// Calls done with the census once the web process's thread count has held still for 2 s
// (threads of a page just let go end a moment later), or after 30 s regardless.
void when_threads_settle(std::function<void(json)> done) {
  struct Watch {
    std::function<void(json)> done;
    int last = -1, still = 0, polls = 0;
  };
  g_timeout_add(
      250,
      +[](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        json census = thread_census();
        const int now = census["threads"].get<int>();
        w->still = now == w->last ? w->still + 1 : 0;
        w->last = now;
        if (w->still < 8 && ++w->polls < 120) return G_SOURCE_CONTINUE;
        std::unique_ptr<Watch> owned(w);
        owned->done(census);
        return G_SOURCE_REMOVE;
      },
      new Watch{std::move(done)});
}

// ---- record → End take → Edit in Studio, over and over

constexpr int kCycles = 30;
// WebKit's audio worklet thread, as the census names it (the last 15 characters of its name):
// one for each take's audio context, which the take closes, until the engine collects it.
constexpr const char* kWorkletThread = "e: AudioWorklet";

// The thread check reads the census after takes 1-3 and before the last two takes; the takes
// between get a quick count, so thirty takes fit in the suite's time.
bool full_census(int row) {
  return (row >= 1 && row <= 3) || row >= kCycles - 2;
}

struct CycleRun {
  int done = 0;
  json rows = json::array();
};
CycleRun cycles;

// The census at the prompter, then again once the script engine has collected what the takes
// before it let go: the engine ends a let-go player's threads only when it collects the player.
void census_collected(std::function<void(json)> done) {
  when_threads_settle([done = std::move(done)](json raw) {
    // No page can call the collector; memory the page takes and drops at once brings it on.
    g.run_js(R"JS(
for (let round = 0; round < 8; round++) {
  for (let i = 0; i < 16; i++) new Uint8Array(4 << 20).fill(1);
  await new Promise((ok) => setTimeout(ok, 100));
}
return true;
)JS",
             json::object(), [raw, done](json collected) {
               when_threads_settle([raw, collected, done](json after) {
                 // A collection can land while the census runs: the lower count is the level.
                 json level = after["threads"].get<int>() <= raw["threads"].get<int>() ? after : raw;
                 level["uncollected"] = raw["threads"];
                 level["collected"] = collected;
                 done(level);
               });
             });
  });
}

// Back to the prompter the way a user goes, all inside the one page: the editor's own Studio
// link, then the Studio's way back. A page load between takes would tear a take's player down
// itself, which can lock WebKitGTK 2.50's page (a pipeline thread waits on the page's thread
// while that thread stops the pipeline), and would leave each loaded page's audio worklet
// thread to the engine's collection; the app does neither.
const char* const kBackToPrompterJs = R"JS(
(await until('the Studio link', () => document.querySelector('a.st-link[href="/studio"]'))).click();
await until('the Studio home', () => location.pathname === '/studio' && !document.querySelector('canvas.st-canvas'));
(await until('the way back', () => document.querySelector('a.st-back'))).click();
await until('the prompter', () => location.pathname === '/prompter' &&
  [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Three cheap upgrades')));
return true;
)JS";

void take_into_editor(json before);

// Each take starts from the prompter's list, as the app shows it.
void next_cycle() {
  if (full_census(cycles.done)) return census_collected(take_into_editor);
  json before = thread_census();
  before["uncollected"] = before["threads"];
  take_into_editor(before);
}

void take_into_editor(json before) {
  const json args = {{"timeoutMs", 90000}, {"seconds", 3}};
  g.run_js(std::string(kOpenSampleJs) + kGoLiveJs + kEndToEditorJs + "return out;", args, [before](json out) {
    const json editor = thread_census();
    json row = {{"cycle", cycles.done + 1}, {"before", before}, {"editor", editor}, {"page", out}};
    std::printf(
        "CYCLE %d: web process %d threads %d at the prompter (%d before collecting), %d in the editor; audio "
        "worklet threads %d, then %d; first sound %s ms into the take; %d MB in the editor\n",
        cycles.done + 1, editor["pid"].get<int>(), before["threads"].get<int>(), before["uncollected"].get<int>(),
        editor["threads"].get<int>(), before["names"].value(kWorkletThread, 0),
        editor["names"].value(kWorkletThread, 0), out.value("soundFromMs", json()).dump().c_str(),
        editor.value("rssMb", 0));
    std::fflush(stdout);
    cycles.rows.push_back(row);
    cycles.done++;
    if (out.contains("child_error")) return g.finish({{"rows", cycles.rows}, {"child_error", out["child_error"]}});
    g.run_js(kBackToPrompterJs, {{"timeoutMs", 60000}}, [](json left) {
      if (left.contains("child_error")) return g.finish({{"rows", cycles.rows}, {"child_error", left["child_error"]}});
      if (cycles.done < kCycles) return next_cycle();
      // Once more at the prompter: the level the next take would start from.
      census_collected([](json after) { g.finish({{"rows", cycles.rows}, {"after", after}}); });
    });
  });
}

// ---- a dead or frozen page

struct Restart {
  std::chrono::steady_clock::time_point at;
  json out = json::object();
  guint give_up = 0;
};
Restart restart;

// Beside busy processes on every core a page comes back minutes later, not seconds.
int patience() {
  return g.scenario == "killbusy" ? 6 : 1;
}

// The page that came back: its note, then the Studio's offer of the cut-short take.
void after_restart() {
  if (restart.give_up) g_source_remove(std::exchange(restart.give_up, 0));
  restart.out["reloadedAfter"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart.at).count();
  g.run_js(kRestartedJs, {{"timeoutMs", 20000 * patience()}}, [](json page) {
    restart.out["page"] = page;
    restart.out["noteAfter"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart.at).count();
    if (page.contains("child_error") || g.scenario == "hang") return g.finish(restart.out);
    g.load_then("/studio", [] {
      g.run_js(std::string(kRecoverJs) + kReadTakeJs, {{"timeoutMs", 60000 * patience()}}, [](json studio) {
        json out = restart.out;
        out.update(studio);
        g.finish(out);
      });
    });
  });
}

void expect_restart() {
  restart.at = std::chrono::steady_clock::now();
  g.on_finished = after_restart;
  // A host that doesn't bring the page back leaves a dead window: said so, not waited on.
  restart.give_up = g_timeout_add_seconds(
      30 * patience(),
      +[](gpointer) -> gboolean {
        restart.give_up = 0;
        g.on_finished = nullptr;
        restart.out["reloaded"] = false;
        g.finish(restart.out);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void kill_web_process() {
  const auto pids = web_processes();
  restart.out["killedPids"] = pids;
  for (pid_t pid : pids) kill(pid, SIGKILL);
  expect_restart();
}

// The host's offer to restart a page that stopped answering: a dialog of its own.
GtkDialog* restart_offer() {
  GtkDialog* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  g_list_free(tops);
  return found;
}

std::vector<GtkWidget*> buttons_in(GtkWidget* widget) {
  std::vector<GtkWidget*> found;
  if (GTK_IS_BUTTON(widget)) found.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return found;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* k = kids; k; k = k->next)
    for (GtkWidget* b : buttons_in(GTK_WIDGET(k->data))) found.push_back(b);
  g_list_free(kids);
  return found;
}

// Presses a key in the frozen page now and then, as a reader would, until the offer shows;
// then takes it.
void wait_for_offer() {
  restart.at = std::chrono::steady_clock::now();
  g_timeout_add(
      500,
      +[](gpointer) -> gboolean {
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart.at).count();
        if (GtkDialog* offer = restart_offer()) {
          restart.out["offerAfter"] = waited;
          restart.out["responsive"] = webkit_web_view_get_is_web_process_responsive(g.view) != FALSE;
          GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(offer));
          json texts = json::array();
          GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
          for (GList* k = kids; k; k = k->next)
            if (GTK_IS_LABEL(k->data)) texts.push_back(gtk_label_get_text(GTK_LABEL(k->data)));
          g_list_free(kids);
          restart.out["offer"] = texts;
          json buttons = json::array();
          GtkWidget* restart_button = nullptr;
          for (GtkWidget* button : buttons_in(GTK_WIDGET(offer))) {
            const char* label = gtk_button_get_label(GTK_BUTTON(button));
            buttons.push_back(label ? label : "");
            if (label && std::string(label).find("Restart") != std::string::npos) restart_button = button;
          }
          restart.out["buttons"] = buttons;
          if (!restart_button) {
            g.finish(restart.out);
            return G_SOURCE_REMOVE;
          }
          expect_restart();
          restart.at = std::chrono::steady_clock::now() - std::chrono::milliseconds(static_cast<int>(waited * 1000));
          gtk_button_clicked(GTK_BUTTON(restart_button));
          return G_SOURCE_REMOVE;
        }
        if (waited > 60) {
          restart.out["offer"] = nullptr;
          restart.out["responsive"] = webkit_web_view_get_is_web_process_responsive(g.view) != FALSE;
          g.finish(restart.out);
          return G_SOURCE_REMOVE;
        }
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(g.view))));
        key->key.keyval = GDK_KEY_Down;
        key->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(GTK_WIDGET(g.view), key);
        gdk_event_free(key);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

void start_scenario() {
  if (g.scenario == "foreign") {
    g.run_js(kForeignJs, json::object(), [](json out) { g.finish(out); });
    return;
  }
  if (g.scenario == "cycles") return next_cycle();
  if (g.scenario == "bounce") {
    const json args = {{"timeoutMs", 180000}, {"seconds", 3}, {"bounces", 30}};
    g.run_js(std::string(kOpenSampleJs) + kGoLiveJs + kEndToEditorJs + kBounceJs, args,
             [](json out) { g.finish(out); });
    return;
  }
  if (g.scenario == "fivetakes") {
    const json args = {{"timeoutMs", 600000}, {"seconds", 3}, {"takes", 5}};
    g.run_js(std::string(kOpenSampleJs) + kFiveTakesJs, args, [](json out) { g.finish(out); });
    return;
  }
  if (g.scenario == "hang") {
    g.run_js(kHangJs, json::object(), [](json) {});
    return wait_for_offer();
  }
  const bool busy = g.scenario == "busy" || g.scenario == "killbusy";
  const int seconds = g.scenario == "killmid"    ? 6
                      : g.scenario == "killweb"  ? 4
                      : g.scenario == "killbusy" ? 15
                      : g.scenario == "bench"    ? 60
                      : g.scenario == "busy"     ? 20
                                                 : 10;
  // Beside busy processes on every core the page takes minutes to get going.
  const int wait_ms = (busy ? 400000 : 60000) + seconds * 1000;
  const json args = {{"timeoutMs", wait_ms}, {"seconds", seconds}, {"fromLive", g.scenario == "killmid"}};
  std::string body;
  if (g.scenario == "record" || g.scenario == "bench" || g.scenario == "busy")
    body = std::string(kOpenSampleJs) + kGoLiveJs + kRecordJs + kReadTakeJs;
  if (g.scenario == "killmid") body = std::string(kOpenSampleJs) + kGoLiveJs + kKilledJs;
  if (g.scenario == "killweb" || g.scenario == "killbusy") body = std::string(kOpenSampleJs) + kGoLiveJs + kKillWebJs;
  if (g.scenario == "recover") body = std::string(kRecoverJs) + kReadTakeJs;
  if (g.scenario == "nocamera") body = std::string(kOpenSampleJs) + kNoCameraJs;
  g.run_js(body, args, [](json out) {
    if (out.value("killWeb", false)) {
      restart.out["live"] = out;
      return kill_web_process();
    }
    if (out.value("killed", false)) {
      std::printf("RESULT %s\n", out.dump().c_str());
      std::fflush(stdout);
      // As a crash or a kill does: no page code, no clean-up.
      raise(SIGKILL);
    }
    g.finish(out);
  });
}

gboolean find_window(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !g.view; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      g.window = GTK_WINDOW(l->data);
      g.view = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(tops);
  if (!g.view) return G_SOURCE_CONTINUE;
  // WebKit's own stand-in camera and microphone: a test-only switch the program never sets.
  if (g.scenario != "nocamera")
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(g.view), TRUE);
  if (std::getenv("NORVELA_MEDIA_TRACE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(g.view), TRUE);
    WebKitUserScript* script = webkit_user_script_new(kTraceJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(g.view);
    webkit_user_content_manager_add_script(ucm, script);
    g_signal_connect(ucm, "script-message-received::trace",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                       std::printf("TRACE %s\n", text);
                       std::fflush(stdout);
                       g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "trace");
    webkit_user_script_unref(script);
  }
  g.attach(g.window, g.view);
  g.on_finished = start_scenario;
  if (g.scenario == "foreign") {
    webkit_web_view_load_html(g.view, "<!doctype html><title>elsewhere</title>", "http://127.0.0.1:9/");
  } else {
    const char* page = g.scenario == "recover" ? "/studio" : "/prompter";
    webkit_web_view_load_uri(g.view, (std::string(norvela::testing::kAppOrigin) + page).c_str());
  }
  return G_SOURCE_REMOVE;
}

[[noreturn]] void child_main(const std::string& scenario) {
  g.scenario = scenario;
  g_timeout_add(50, find_window, nullptr);
  norvela::run_with(norvela::asset_table());
}

// ---------------------------------------------------------------------------------------
// The test.

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// The cores this test may run on: a run pinned to two cores gets the load of a two-core machine.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Busy loops beside the window, `per_core` on each core the test may use, for as long as it lives.
class BusyCores {
 public:
  explicit BusyCores(unsigned per_core) {
    const unsigned count = per_core * usable_cores();
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Ends with the test, even a test killed at its deadline.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

class RecordingWindowTest : public ::testing::Test {
 protected:
  norvela::testing::TempDir temp_{"recording-window-test"};
  const fs::path& home_ = temp_.path();

  norvela::testing::ChildOutcome start(const std::string& scenario, json& result, int timeout_s = 120) {
    norvela::testing::ChildStart child;
    child.argv = {fs::read_symlink("/proc/self/exe").string(), "--child", scenario};
    child.timeout_s = timeout_s;
    child.env = norvela::testing::home_env(home_);
    // Progress of a long run as it happens, so a hang shows where it stopped.
    child.on_out_line = [](const std::string& line) {
      if (line.starts_with("CYCLE")) std::fprintf(stderr, "%s (load %s)\n", line.c_str(), load_average().c_str());
      if (line.find("TRACE") != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    };
    auto done = norvela::testing::run_child(child);
    result = norvela::testing::result_line(done.out);
    return done;
  }
};

struct Probed {
  bool video = false, audio = false;
  double last = 0;                      // end of the last packet (s)
  double video_end = 0, audio_end = 0;  // end of the last picture, of the last sound (s)
  double video_start = -1;              // start of the first picture (s)
  int video_packets = 0;
  bool decodes = false;
  // Each sound packet later than the one before, and ffmpeg's warnings about times while reading.
  bool sound_rising = true;
  int time_warnings = 0;
  std::string first_warnings;
  std::string detail;
};

Probed probe_file(const fs::path& file) {
  Probed p;
  const std::string q = "'" + file.string() + "'";
  const std::string streams =
      run_capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + q + " 2>&1");
  p.video = streams.find("video") != std::string::npos;
  p.audio = streams.find("audio") != std::string::npos;
  const std::string decode = run_capture("ffmpeg -v error -xerror -i " + q + " -f null - 2>&1; echo exit=$?");
  p.decodes = decode.find("exit=0") != std::string::npos;
  p.detail = streams + decode;
  // A recorder's WebM often carries no duration: the media ends where its last packet does.
  std::istringstream packets(
      run_capture("ffprobe -v error -show_entries packet=codec_type,pts_time,duration_time -of csv=p=0 " + q));
  double last_sound = -1;
  for (std::string line; std::getline(packets, line);) {
    char kind[16] = {};
    double pts = 0, dur = 0;
    const int n = std::sscanf(line.c_str(), "%15[a-z],%lf,%lf", kind, &pts, &dur);
    const double end = pts + (n == 3 ? dur : 0);
    if (n >= 2) p.last = std::max(p.last, end);
    if (n >= 1 && std::string(kind) == "video") p.video_packets++;
    if (n >= 2 && std::string(kind) == "video") p.video_end = std::max(p.video_end, end);
    if (n >= 2 && std::string(kind) == "video" && (p.video_start < 0 || pts < p.video_start)) p.video_start = pts;
    if (n >= 2 && std::string(kind) == "audio") p.audio_end = std::max(p.audio_end, end);
    if (n >= 2 && std::string(kind) == "audio") {
      if (pts <= last_sound) p.sound_rising = false;
      last_sound = pts;
    }
  }
  std::istringstream warnings(run_capture("ffmpeg -v warning -i " + q + " -f null - 2>&1"));
  for (std::string line; std::getline(warnings, line);)
    if (line.find("timestamp") != std::string::npos || line.find("dts") != std::string::npos ||
        line.find("pts") != std::string::npos)
      if (++p.time_warnings <= 3) p.first_warnings += line + "\n";
  return p;
}

// Where a file's sound is heard: the first and last moments (s) of its sound above -40 dBFS, in
// 20 ms windows, decoded as a player does. The window's stand-in microphone hums steadily, so
// anything quieter is sound that was never recorded. {-1, -1} when none is heard.
std::pair<double, double> heard_span(const fs::path& file) {
  const std::string pcm =
      run_capture("ffmpeg -v error -i '" + file.string() + "' -map 0:a:0 -ac 1 -ar 8000 -f s16le - 2>/dev/null");
  const std::size_t samples = pcm.size() / 2, window = 160;
  double first = -1, last = -1;
  for (std::size_t at = 0; at + window <= samples; at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) {
      const int16_t v =
          static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | (static_cast<uint8_t>(pcm[2 * i + 1]) << 8));
      sum += (v / 32768.0) * (v / 32768.0);
    }
    if (20 * std::log10(std::sqrt(sum / window) + 1e-12) < -40) continue;
    if (first < 0) first = at / 8000.0;
    last = (at + window) / 8000.0;
  }
  return {first, last};
}

fs::path write_take(const fs::path& home, const json& res, const char* name) {
  const fs::path file = home / name;
  EXPECT_TRUE(norvela::testing::write_base64_file(res["bytes"].get<std::string>(), file));
  return file;
}

TEST_F(RecordingWindowTest, RecordsAPlayableTakeFromTheCameraAndMicrophone) {
  json res;
  auto done = start("record", res);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << (done.signalled ? " (signal)" : "") << "\n"
                               << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(done.exit_code, 0) << done.err;

  EXPECT_EQ(res["preview"], "CAMERA");
  // The camera shows in a canvas the page draws, with no player of it left in the page.
  EXPECT_EQ(res["livePlayers"], 0);
  EXPECT_EQ(res["previewDrawn"], true);
  ASSERT_EQ(res["takes"], 1) << res["error"] << " recorder types " << res["types"];
  ASSERT_TRUE(res["error"].is_null()) << res["error"];
  const json& take = res["take"];
  EXPECT_EQ(take["status"], "ready");
  EXPECT_TRUE(res["thumb"].get<bool>());
  std::printf("figures: thumbnail %s\n", res["thumbInfo"].dump().c_str());
  EXPECT_EQ(res["thumbInfo"]["type"], "image/jpeg") << res["thumbInfo"];
  EXPECT_EQ(res["thumbInfo"]["width"], 320) << res["thumbInfo"];
  EXPECT_EQ(res["thumbInfo"]["height"], 180) << res["thumbInfo"];
  EXPECT_GE(res["thumbInfo"]["colours"].get<int>(), 4) << res["thumbInfo"];
  const double live = res["liveSeconds"].get<double>();
  const double duration = take["duration"].get<double>();
  // The take's clock runs from its start to the end of the run.
  EXPECT_NEAR(duration, live, 0.5);
  const std::string saved =
      "Take saved · 00:" + std::string(duration < 10 ? "0" : "") + std::to_string(static_cast<int>(duration));
  // A machine too busy to keep every picture the camera gave says so after the length.
  const std::string toast = res["toast"].get<std::string>();
  EXPECT_TRUE(toast == saved || toast == saved + " · the computer was busy, so some pictures were left out") << toast;
  EXPECT_GT(take["timeline"]["levels"]["rms"].size(), static_cast<std::size_t>(duration * 10 - 5));

  const fs::path file = write_take(home_, res, "take.bin");
  EXPECT_EQ(take["size"].get<std::size_t>(), fs::file_size(file));
  const Probed p = probe_file(file);
  EXPECT_TRUE(p.video) << p.detail;
  EXPECT_TRUE(p.audio) << p.detail;
  EXPECT_TRUE(p.decodes) << p.detail;
  // Players read the sound's times as they are: one after another, nothing out of order.
  EXPECT_TRUE(p.sound_rising);
  EXPECT_EQ(p.time_warnings, 0) << p.first_warnings;
  // The media ends where the take does.
  EXPECT_NEAR(p.last, duration, 1.0) << "type " << res["fileType"];
  // Pictures all through the take, not one held at the start (frames over time are a
  // benchmark figure: this machine's load decides them).
  EXPECT_GE(p.video_packets, static_cast<int>(duration * 2)) << "type " << res["fileType"];
  std::fprintf(stderr, "figures: live %.2f s, take %.2f s, media %.2f s, %d pictures (%.0f%% of 30 a second)\n", live,
               duration, p.last, p.video_packets, 100.0 * p.video_packets / (live * 30));
  std::fprintf(stderr, "figures: take began %.2f s after going live\n", res.value("takeAfterLive", 0.0));
  // The window's road is known without trying its recorder (which says nothing for a picture):
  // a take held back for a trial loses what was filmed meanwhile.
  EXPECT_LT(res.value("takeAfterLive", 99.0), 5.0);
  ASSERT_TRUE(res["stats"].is_object()) << "the take didn't go by the WebCodecs road";
  std::fprintf(stderr, "figures: road %s\n", res["stats"].dump().c_str());
  // The camera's frames are read in the recording worker, none taken from the page's player,
  // so a busy page doesn't hold them up.
  EXPECT_EQ(res["stats"]["grab"]["n"], 0) << res["stats"];
  EXPECT_GT(res["stats"]["slots"].get<int>(), 0) << res["stats"];
  EXPECT_GT(res["stats"]["sent"].get<int>(), static_cast<int>(duration * 2)) << res["stats"];
}

TEST_F(RecordingWindowTest, ATakeCutShortByAKilledHostIsRecoveredAsAPlayableFile) {
  json res;
  auto done = start("killmid", res);
  ASSERT_FALSE(done.timed_out) << "the host never got to its kill\n" << done.out << done.err;
  ASSERT_TRUE(done.signalled) << "the host should have been killed mid-take\n" << res << "\n" << done.err;
  ASSERT_TRUE(res.is_object() && res.value("killed", false)) << res << "\n" << done.err;

  json back;
  auto again = start("recover", back);
  ASSERT_FALSE(again.timed_out) << again.err;
  ASSERT_TRUE(back.is_object()) << "no result; exit " << again.exit_code << "\n" << again.err;
  ASSERT_FALSE(back.contains("child_error")) << back["child_error"] << "\n" << again.err;
  ASSERT_EQ(back["takes"], 1);
  EXPECT_EQ(back["take"]["status"], "ready");
  const std::string title = back["take"]["title"].get<std::string>();
  EXPECT_NE(title.find(" (recovered)"), std::string::npos) << title;
  const fs::path file = write_take(home_, back, "recovered.bin");
  EXPECT_EQ(back["take"]["size"].get<std::size_t>(), fs::file_size(file));
  ASSERT_GT(fs::file_size(file), 0u);
  const Probed p = probe_file(file);
  // The first slice stored is never the file's head alone, so whatever was stored before the
  // kill plays: picture and sound from the start.
  const double killed = res.value("killedAfterLive", 0.0);
  EXPECT_TRUE(res.value("firstSliceHasMedia", false)) << "first slice " << res.value("firstSliceBytes", 0) << " bytes";
  EXPECT_TRUE(p.audio) << p.detail;
  EXPECT_TRUE(p.video) << p.detail;
  EXPECT_TRUE(p.decodes) << p.detail;
  EXPECT_GT(p.last, 0.5) << "killed " << killed << " s after going live; " << fs::file_size(file) << " bytes recovered";
  // A thumbnail made before the kill still reads back as a picture once recovered.
  if (back.value("thumb", false)) {
    EXPECT_FALSE(back["thumbInfo"].contains("error")) << back["thumbInfo"];
    EXPECT_EQ(back["thumbInfo"]["width"], 320) << back["thumbInfo"];
  }
  std::fprintf(stderr, "figures: killed %.2f s after going live, recovered %.2f s of media (%d pictures), decodes %s\n",
               killed, p.last, p.video_packets, p.decodes ? "yes" : "no");
}

// Takes one after another into the editor on a busy machine: the page keeps answering, and
// what a take and the editor started in the web process ends with them (once the engine has
// collected them: it ends a let-go player's threads only then).
TEST_F(RecordingWindowTest, TakeAfterTakeIntoTheEditorLeavesTheWebProcessAsItWas) {
  BusyCores busy(1);
  std::fprintf(stderr, "figures: %zu busy processes beside the window, load %s\n", busy.size(), load_average().c_str());
  json res;
  const auto began = std::chrono::steady_clock::now();
  auto done = start("cycles", res, 900);
  std::fprintf(stderr, "figures: %d takes into the editor in %.0f s\n", kCycles,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  ASSERT_FALSE(done.timed_out) << "the page stopped answering\n" << done.err << done.out;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.out << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << res["rows"] << "\n" << done.err;
  const json& rows = res["rows"];
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCycles)) << rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    EXPECT_TRUE(row["page"]["path"].get<std::string>().starts_with("/studio/")) << row["page"];
    EXPECT_TRUE(row["page"]["toast"].get<std::string>().starts_with("Take saved")) << row["page"];
    if (full_census(static_cast<int>(i))) EXPECT_EQ(row["before"]["collected"], true) << "take " << i + 1;
  }
  // The level the prompter starts from once the process has done one take: the first take
  // starts helpers the process keeps for its life (the script engine's collector threads, the
  // compositor's and GL's). The engine collects let-go players when it chooses, so a census may
  // still hold a take or so of them (a dozen threads each); takes piling up show as a rise from
  // the early takes' levels to the late ones' of a take's worth each.
  // Media is counted without the engine's crypto queue: it starts one for each page that uses the
  // page's crypto, and ends it with the page's collection, which a page still holding a worker
  // never gets; those are counted on their own.
  // Nor are the audio worklet threads of the takes' closed audio contexts, which the engine ends
  // when it collects each context, in its own time: counted on their own, one a take at most.
  const auto crypto = [](const json& census) { return census["names"].value("CryptoQueue", 0); };
  const auto worklets = [](const json& census) { return census["names"].value(kWorkletThread, 0); };
  const auto media = [&](const json& census) {
    return census["threads"].get<int>() - crypto(census) - worklets(census);
  };
  const auto level = [&](std::size_t i) { return rows[i]["before"]["threads"].get<int>(); };
  const double early = (media(rows[1]["before"]) + media(rows[2]["before"]) + media(rows[3]["before"])) / 3.0;
  const double late =
      (media(rows[kCycles - 2]["before"]) + media(rows[kCycles - 1]["before"]) + media(res["after"])) / 3.0;
  std::string levels;
  for (std::size_t i = 0; i < rows.size(); ++i) levels += std::to_string(level(i)) + " ";
  std::fprintf(
      stderr, "figures: web process threads at the prompter before each take: %sthen %d; before the engine collected: ",
      levels.c_str(), res["after"]["threads"].get<int>());
  for (const json& row : rows) std::fprintf(stderr, "%d ", row["before"]["uncollected"].get<int>());
  std::fprintf(stderr, "then %d (load %s)\n", res["after"]["uncollected"].get<int>(), load_average().c_str());
  std::fprintf(stderr,
               "figures: mean without the crypto queues and audio worklets after takes 1-3 %.1f, after the last "
               "three %.1f; audio worklets after the last %d\n",
               early, late, worklets(res["after"]));
  std::fprintf(stderr, "figures: crypto queues after the first take %d, after the last %d\n", crypto(rows[1]["before"]),
               crypto(res["after"]));
  std::fprintf(stderr, "figures: threads by name after the first take %s\nafter the last %s\n",
               rows[1]["before"]["names"].dump().c_str(), res["after"]["names"].dump().c_str());
  std::fprintf(stderr, "figures: first sound into each take, ms after its start: ");
  for (const json& row : rows) std::fprintf(stderr, "%s ", row["page"].value("soundFromMs", json()).dump().c_str());
  std::fprintf(stderr, "\n");
  EXPECT_LE(late, early + 15) << "after " << res["after"] << "\nafter the first take " << rows[1]["before"];
  // Pages left behind are let go: no crypto queue piles up take after take.
  EXPECT_LE(crypto(res["after"]), crypto(rows[1]["before"]) + 2) << res["after"]["names"];
  EXPECT_LE(worklets(res["after"]), kCycles) << res["after"]["names"];
}

// Five takes in one page beside busy processes, the page's first included: each
// file's sound is heard from the moment the take went live to End take, it has its picture, and
// it lasts no longer than it was filmed.
TEST_F(RecordingWindowTest, EveryTakeIsHeardFromGoingLiveToEndTakeOnABusyMachine) {
  // One busy process per core; NORVELA_BUSY_PER_CORE sets more.
  const char* per_core = std::getenv("NORVELA_BUSY_PER_CORE");
  BusyCores busy(per_core ? std::max(1u, static_cast<unsigned>(std::atoi(per_core))) : 1u);
  json res;
  auto done = start("fivetakes", res, 700);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  ASSERT_EQ(res["takes"].size(), 5u);
  std::string line;
  int n = 0;
  for (const json& take : res["takes"]) {
    ++n;
    json shown = take;
    shown.erase("bytes");
    EXPECT_EQ(take["role"], "status") << "take " << n << ": " << shown;
    if (take["role"] != "status" || !take.contains("bytes")) continue;
    const fs::path file = write_take(home_, take, ("five" + std::to_string(n) + ".bin").c_str());
    const Probed p = probe_file(file);
    const auto [from, to] = heard_span(file);
    const double span = take["span"].get<double>();
    char figure[160];
    std::snprintf(figure, sizeof figure, " take %d: live %.2f s, sound %.2f-%.2f s, picture from %.2f s, file %.2f s;",
                  n, span, from, to, p.video_start, p.last);
    line += figure;
    EXPECT_TRUE(p.video && p.audio && p.decodes) << "take " << n << " " << p.detail;
    EXPECT_GE(from, 0) << "take " << n << ": no sound";
    EXPECT_LE(from, 0.3) << "take " << n;
    EXPECT_GE(to, span - 0.3) << "take " << n;
    EXPECT_LE(p.last, span + 0.3) << "take " << n;
    EXPECT_NEAR(take["duration"].get<double>(), span, 0.3) << "take " << n;
  }
  std::fprintf(stderr, "figures: %zu busy processes (load %s);%s\n", busy.size(), load_average().c_str(), line.c_str());
}

// Leaving the editor while its players are still starting, over and over on a busy machine: the
// page keeps answering and the editor still plays its take.
TEST_F(RecordingWindowTest, LeavingTheEditorAsItOpensKeepsThePageAnswering) {
  BusyCores busy(1);
  json res;
  auto done = start("bounce", res, 400);
  ASSERT_FALSE(done.timed_out) << "the page stopped answering\n" << done.err << done.out;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.out << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["bounces"], 30);
  EXPECT_TRUE(res["path"].get<std::string>().starts_with("/studio/")) << res;
}

// The page's process killed mid-take: the host loads the app again, the page says what
// happened, and the Studio offers the take with the length it was recorded for.
TEST_F(RecordingWindowTest, AKilledPageComesBackAndOffersItsTakeWithItsLength) {
  json res;
  auto done = start("killweb", res, 240);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  ASSERT_FALSE(res["killedPids"].empty()) << res;
  ASSERT_NE(res.value("reloaded", true), false) << "the window kept its dead page\n" << res << "\n" << done.err;
  ASSERT_FALSE(res["page"].contains("child_error")) << res["page"] << "\n" << done.err;
  EXPECT_EQ(res["page"]["note"], "The page stopped and was reopened; your takes are safe.");
  EXPECT_LE(res["noteAfter"].get<double>(), 15.0);
  std::fprintf(stderr, "figures: page loaded again %.1f s after the kill, its note up after %.1f s (load %s)\n",
               res["reloadedAfter"].get<double>(), res["noteAfter"].get<double>(), load_average().c_str());

  ASSERT_EQ(res["takes"], 1) << res;
  const json& take = res["take"];
  EXPECT_EQ(take["status"], "ready");
  EXPECT_NE(take["title"].get<std::string>().find(" (recovered)"), std::string::npos) << take["title"];
  const fs::path file = write_take(home_, res, "recovered.bin");
  const Probed p = probe_file(file);
  const double duration = take["duration"].get<double>();
  std::fprintf(stderr, "figures: recovered take %.2f s, its media %.2f s; row before %s, after %s\n", duration, p.last,
               res["rowBefore"].dump().c_str(), res["rowAfter"].dump().c_str());
  // Killed with three or more slices stored: the take holds what they hold, and says how long that is.
  std::fprintf(stderr, "figures: killed %.1f s into the take with %d slices stored\n",
               res["live"]["killedAt"].get<double>(), res["live"]["slices"].get<int>());
  EXPECT_GE(duration, 1.0);
  EXPECT_NEAR(duration, p.last, 1.0);
  const int whole = static_cast<int>(duration);
  const std::string shown = (whole < 10 ? " · 00:0" : " · 00:") + std::to_string(whole) + " · ";
  EXPECT_NE(res["rowAfter"].get<std::string>().find(shown), std::string::npos) << res["rowAfter"];
}

// The same beside three busy processes per core, killed 15 s into the take: what is stored
// trails what was filmed by a few seconds at most, and the row, the file and the recovered take
// give one length. A benchmark's load, like the busy take's: runs only with NORVELA_RECORD_BENCH=1.
TEST_F(RecordingWindowTest, OnABusyMachineAPageKilledMidTakeGivesBackWhatWasFilmed) {
  if (!std::getenv("NORVELA_RECORD_BENCH")) GTEST_SKIP() << "set NORVELA_RECORD_BENCH=1 to run";
  BusyCores busy(3);
  std::fprintf(stderr, "figures: %zu busy processes beside the window, load %s\n", busy.size(), load_average().c_str());
  json res;
  auto done = start("killbusy", res, 900);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  ASSERT_NE(res.value("reloaded", true), false) << "the window kept its dead page\n" << res << "\n" << done.err;
  ASSERT_EQ(res["takes"], 1) << res;
  const json& take = res["take"];
  const Probed p = probe_file(write_take(home_, res, "killed-busy.bin"));
  const double duration = take["duration"].get<double>();
  const double killed_at = res["live"]["killedAt"].get<double>();
  std::fprintf(stderr,
               "figures: killed %.1f s into the take; recovered take %.2f s, its media %.2f s (%d pictures); row "
               "before %s, after %s (load %s)\n",
               killed_at, duration, p.last, p.video_packets, res["rowBefore"].dump().c_str(),
               res["rowAfter"].dump().c_str(), load_average().c_str());
  EXPECT_TRUE(p.decodes) << p.detail;
  EXPECT_GE(duration, killed_at - 3.0);
  EXPECT_NEAR(duration, p.last, 1.0);
  const int whole = static_cast<int>(duration);
  const std::string shown = (whole < 10 ? " · 00:0" : " · 00:") + std::to_string(whole) + " · ";
  EXPECT_NE(res["rowBefore"].get<std::string>().find(shown), std::string::npos) << res["rowBefore"];
  EXPECT_NE(res["rowAfter"].get<std::string>().find(shown), std::string::npos) << res["rowAfter"];
}

// A page that stops answering: after about ten seconds the window offers to restart it, and
// the restarted page says what happened.
TEST_F(RecordingWindowTest, APageThatStopsAnsweringIsOfferedARestart) {
  json res;
  auto done = start("hang", res, 180);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res["offer"].is_null()) << "no offer to restart the page\n" << res << "\n" << done.err;
  EXPECT_EQ(res["offer"], json({"The page isn’t responding.", "Restart it to carry on; your takes are safe."}));
  EXPECT_EQ(res["buttons"], json({"Wait", "Restart the page"}));
  EXPECT_FALSE(res["responsive"].get<bool>());
  EXPECT_GE(res["offerAfter"].get<double>(), 9.0);
  ASSERT_NE(res.value("reloaded", true), false) << res;
  EXPECT_EQ(res["page"]["note"], "The page stopped and was reopened; your takes are safe.") << res;
  std::fprintf(stderr, "figures: restart offered %.1f s after the page stopped (load %s)\n",
               res["offerAfter"].get<double>(), load_average().c_str());
}

// Three busy processes per core beside the window (the page gets about a quarter of a core): a
// 20 s take still has pictures to its end, not only to where the encoder had got when the take
// ended, at an even rate of at least 4 a second, and the file decodes without an error.
// A benchmark's load, not a test's: beside the suite's other windows it starves them too, and how
// many pictures WebKit hands over then depends on the machine. Runs only with NORVELA_RECORD_BENCH=1.
TEST_F(RecordingWindowTest, OnABusyMachineTheTakeKeepsItsPictureToItsEnd) {
  if (!std::getenv("NORVELA_RECORD_BENCH")) GTEST_SKIP() << "set NORVELA_RECORD_BENCH=1 to run";
  BusyCores busy(3);
  std::fprintf(stderr, "figures: %zu busy processes beside the window, load %s\n", busy.size(), load_average().c_str());
  json res;
  auto done = start("busy", res, 900);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  ASSERT_EQ(res["takes"], 1) << res["error"];
  ASSERT_TRUE(res["error"].is_null()) << res["error"];
  const fs::path file = write_take(home_, res, "busy.bin");
  const Probed p = probe_file(file);
  const double duration = res["take"]["duration"].get<double>();
  std::fprintf(stderr,
               "figures: take %.2f s (live %.2f s), %d pictures (%.1f a second), last picture ends %.2f s, sound "
               "ends %.2f s, toast \"%s\" (load %s)\nfigures: road %s\n",
               duration, res["liveSeconds"].get<double>(), p.video_packets, p.video_packets / std::max(duration, 0.1),
               p.video_end, p.audio_end, res["toast"].dump().c_str(), load_average().c_str(),
               res["stats"].dump().c_str());
  EXPECT_TRUE(p.video && p.audio) << p.detail;
  EXPECT_TRUE(p.decodes) << p.detail;
  EXPECT_EQ(p.time_warnings, 0) << p.first_warnings;
  // The picture runs to the take's end, with its sound.
  EXPECT_NEAR(p.video_end, p.audio_end, 1.5);
  EXPECT_GE(p.video_packets, 4 * duration);
  // A take that let pictures go says so when it is saved: its pace stepped down, more than one in 20 of
  // the camera's pictures were let go, or fewer than half its slots got one. Slots the camera itself
  // left empty (its own rate) are not the take's losses.
  const json& road = res["stats"];
  const int sent = road["sent"].get<int>();
  const int dropped = road["dropped"].get<int>();
  const bool lost =
      road["slowest"].get<double>() > 1 || dropped > 0.05 * (sent + dropped) || sent < 0.5 * road["slots"].get<int>();
  EXPECT_EQ(res["toast"].get<std::string>().find("some pictures were left out") != std::string::npos, lost)
      << res["toast"] << " " << road;
}

// A benchmark, not a test: a minute at 720p30 on the WebCodecs road, with the road's
// figures. Runs only with NORVELA_RECORD_BENCH=1.
TEST_F(RecordingWindowTest, BenchmarkAMinuteOnTheCodecRoad) {
  if (!std::getenv("NORVELA_RECORD_BENCH")) GTEST_SKIP() << "set NORVELA_RECORD_BENCH=1 to run";
  json res;
  auto done = start("bench", res);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object() && !res.contains("child_error")) << res << "\n" << done.err;
  ASSERT_TRUE(res["stats"].is_object()) << "the take didn't use the WebCodecs road";
  const json& s = res["stats"];
  const Probed p = probe_file(write_take(home_, res, "bench.bin"));
  const double live = res["liveSeconds"].get<double>();
  const auto mean = [&](const char* k) {
    return s[k]["n"] > 0 ? s[k]["sumMs"].get<double>() / s[k]["n"].get<double>() : 0;
  };
  std::fprintf(stderr,
               "bench: %s %dx%d, live %.1f s, %d pictures (%.0f%% of 30 a second; baseline 100%%), "
               "%d of %d frame slots dropped (%d by a late timer, %d by the encoder's backlog), "
               "longest stall of the page %.0f ms (baseline %.0f ms, one frame slot), "
               "mean ms: copy %.1f, convert %.1f, encode %.1f (largest backlog %d)\n",
               s["mime"].get<std::string>().c_str(), s["width"].get<int>(), s["height"].get<int>(), live,
               p.video_packets, 100.0 * p.video_packets / (live * 30), s["dropped"].get<int>(), s["slots"].get<int>(),
               s["late"].get<int>(), s["skipped"].get<int>(), s["longestTickGapMs"].get<double>(), 1000.0 / 30,
               mean("copy"), mean("convert"), mean("encode"), s["queueMax"].get<int>());
}

TEST_F(RecordingWindowTest, SaysSoWhenThereIsNoCamera) {
  json res;
  auto done = start("nocamera", res);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["error"], "No camera found on this device.");
  EXPECT_EQ(res["pressed"], "false");
}

TEST_F(RecordingWindowTest, GrantsTheDevicesToTheAppOriginOnly) {
  json res;
  auto done = start("foreign", res);
  ASSERT_FALSE(done.timed_out) << done.err;
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["origin"], "http://127.0.0.1:9");
  EXPECT_EQ(res["secure"], true);
  EXPECT_EQ(res["media"], "NotAllowedError");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
