// Recording a take at 720p30 in the real desktop window (its WebKit mock camera, its own
// encoding road) beside Chromium's media recorder on its fake camera at 720p30, in the same
// run, once on the machine as it is and once with busy processes on half its cores: pictures
// kept against the 30 a second the camera gives, the longest gap between two pictures in the
// file, how soon after going live the first slice is stored, the timestamp warnings ffmpeg
// gives reading the file, and the longest stall of each page's main thread. Then the window
// killed 6 s after going live, and what its next start recovers. Last, 20 s takes beside three
// busy processes per core (the page then gets about a quarter of a core): where the picture
// ends against the sound, and how many pictures a second it kept. First of all, five short takes
// in one page, quiet and busy: for each, the seconds from going live to its first sound and
// picture in the file, in the window and in Chromium on both its roads (its microphone a steady
// tone). RECORDING_BENCH_ONLY=start runs only that part.
// Run: scripts/bench recording-window (builds the page and the host first).
// Not part of the test run. Prints every row with the machine's load beside it and the goal;
// fails only when a take isn't made at all.
import { spawnSync, execFileSync } from "node:child_process";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { startHostWindow, type HostWindow } from "./fixtures/hostWindow";
import { takesInARow } from "./fixtures/takesInARow";
import { busyLoops } from "./fixtures/busy";

const TAKE_S = Number(process.env.RECORDING_BENCH_SECONDS ?? 60);
const FPS = 30;
const KILL_AFTER_S = 6;
const CORES = availableParallelism();
const BUSY = Math.max(1, Math.floor(CORES / 2));
const HEAVY = 3 * CORES;
const HEAVY_TAKE_S = 20;
const GOAL = {
  quietKept: 0.95,
  quietGapMs: 100,
  busyGapMs: 250,
  recoveredS: 4,
  heavyEndS: 1.5,
  heavyRate: 4,
};
const PIECE = 8 * 1024 * 1024;
const START_TAKES = 5;
const START_TAKE_S = 3;
/** Sound and picture should start within this of going live (s). */
const START_GOAL_S = 0.3;
const ONLY = process.env.RECORDING_BENCH_ONLY;

let served: Served;
let browser: Browser;
let toneBrowser: Browser;
let dir: string;
let measured = false;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-recording-bench-"));
  served = await serveDir();
  browser = await launchBrowser({ fakeMedia: true });
  // A steady tone: a stretch below -40 dBFS in the file is sound that wasn't recorded.
  const tone = join(dir, "tone.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "1", tone, "synth", "60", "sine", "440", "vol", "0.5"]);
  toneBrowser = await launchBrowser({ fakeMedia: true, audioFile: tone });
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await toneBrowser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const load = () =>
  "load " +
  loadavg()
    .map((l) => l.toFixed(1))
    .join(" ");


/** Something that runs a function in a page: a Playwright page or the desktop window. */
type Runner = <T, A>(fn: (arg: A) => T | Promise<T>, arg: A) => Promise<T>;

/** In the page: the camera asked for at 1280 × 720, 30 a second, and a watch on the main thread's gaps. */
function prepare() {
  const media = navigator.mediaDevices;
  const ask = media.getUserMedia.bind(media);
  media.getUserMedia = (c?: MediaStreamConstraints) =>
    ask(
      c?.video
        ? {
            ...c,
            video: {
              ...(typeof c.video === "object" ? c.video : {}),
              width: { ideal: 1280 },
              height: { ideal: 720 },
              frameRate: { ideal: 30, max: 30 },
            },
          }
        : c,
    );
  const w = window as unknown as { stalls: { timer: number; frame: number; over: string[]; reset(): void } };
  // Besides the longest, when each stall over 50 ms came (seconds into the take) and how long it was.
  const s = {
    timer: 0,
    frame: 0,
    from: 0,
    over: [] as string[],
    reset: () => ((s.timer = 0), (s.frame = 0), (s.from = performance.now()), (s.over = [])),
  };
  w.stalls = s;
  // A 10 ms timer and the painted frames: a gap longer than either's own period is time the thread was busy.
  let lastTimer = performance.now();
  setInterval(() => {
    const t = performance.now();
    const gap = t - lastTimer - 10;
    s.timer = Math.max(s.timer, gap);
    if (gap > 50) s.over.push(`${((t - s.from) / 1000).toFixed(1)} s (${gap.toFixed(0)} ms)`);
    lastTimer = t;
  }, 10);
  let lastFrame = performance.now();
  const frame = (t: number) => {
    s.frame = Math.max(s.frame, t - lastFrame);
    lastFrame = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

/**
 * In the page: opens the sample on the prompter, arms Record and goes live; resolves once the
 * take exists. Watches for the take's first stored slice, seconds after going live, on
 * `window.firstSlice`.
 */
async function goLive(timeoutMs: number) {
  const deadline = Date.now() + timeoutMs;
  const until = async <T>(what: string, fn: () => T | Promise<T>): Promise<NonNullable<T>> => {
    for (;;) {
      const v = await fn();
      if (v) return v as NonNullable<T>;
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
      await new Promise((ok) => setTimeout(ok, 50));
    }
  };
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  (
    await until("the sample", () =>
      [...document.querySelectorAll("button")].find((b) => b.textContent?.includes("Three cheap upgrades")),
    )
  ).click();
  (await until("Send to prompter", () => button("Send to prompter"))).click();
  const record = await until("Record", () => button("Record"));
  record.click();
  await until("the camera", () => record.getAttribute("aria-pressed") === "true");
  (await until("Start", () => button("Start"))).click();
  await until("live", () => !document.querySelector(".tb-count") && document.querySelector(".tb-status"));
  const liveAt = performance.now();
  const w = window as unknown as { liveAt: number; firstSlice: number | null };
  w.liveAt = liveAt;
  w.firstSlice = null;
  const ask = <T>(fn: (db: IDBDatabase) => IDBRequest<T>) =>
    new Promise<T | null>((ok) => {
      const r = indexedDB.open("norvela-studio");
      r.onupgradeneeded = () => r.transaction?.abort();
      r.onerror = () => ok(null);
      r.onsuccess = () => {
        try {
          const q = fn(r.result);
          q.onsuccess = () => (r.result.close(), ok(q.result));
          q.onerror = () => (r.result.close(), ok(null));
        } catch {
          r.result.close();
          ok(null);
        }
      };
    });
  const started = await until("the take", () =>
    ask((db) => db.transaction("takes").objectStore("takes").getAll()).then(
      (all) => (all?.[0] as { id: string; createdAt: number } | undefined) ?? null,
    ),
  );
  (window as unknown as { stalls: { reset(): void } }).stalls.reset();
  void (async () => {
    for (;;) {
      const n = await ask((db) => db.transaction("chunks").objectStore("chunks").count([started.id, 0]));
      if (n) {
        w.firstSlice = (performance.now() - liveAt) / 1000;
        return;
      }
      await new Promise((ok) => setTimeout(ok, 50));
    }
  })();
  return started.createdAt;
}

/** In the page: resolves `seconds` after going live. */
async function untilLiveFor(seconds: number) {
  const w = window as unknown as { liveAt: number };
  await new Promise((ok) => setTimeout(ok, Math.max(0, w.liveAt + seconds * 1000 - performance.now())));
  return (window as unknown as { firstSlice: number | null }).firstSlice;
}

/** In the page: the stalls so far, then ends the take and waits for it to be saved. */
async function endTake(timeoutMs: number) {
  const w = window as unknown as {
    stalls: { timer: number; frame: number; over: string[] };
    firstSlice: number | null;
    __norvelaRecordStats?: { slowest: number; pace: number };
  };
  const during = { timer: w.stalls.timer, frame: w.stalls.frame, over: w.stalls.over.join(", ") };
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  const deadline = Date.now() + timeoutMs;
  while (!button("End take")) {
    if (Date.now() > deadline) throw new Error("no End take");
    await new Promise((ok) => setTimeout(ok, 50));
  }
  button("End take")!.click();
  for (;;) {
    const toast = document.querySelector(".tb-toast");
    if (toast) {
      const s = w.__norvelaRecordStats;
      return { during, toast: toast.textContent, firstSlice: w.firstSlice, slowest: s ? 30 / s.slowest : null };
    }
    if (Date.now() > deadline) throw new Error("the take wasn't saved");
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

/** In the page: the Studio's Recover for a take left recording, then waits for it to be ready. */
async function recover(timeoutMs: number) {
  const deadline = Date.now() + timeoutMs;
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  for (const label of ["Recover", "Edit"]) {
    while (!button(label)) {
      if (Date.now() > deadline) throw new Error("no " + label);
      await new Promise((ok) => setTimeout(ok, 50));
    }
    if (label === "Recover") button(label)!.click();
  }
}

/** In the page: the saved take (the first, or the one with `id`) and a piece of its file as base64. */
async function takePiece(arg: { from: number; to: number; id?: string }) {
  const db = await new Promise<IDBDatabase>((ok, fail) => {
    const r = indexedDB.open("norvela-studio");
    // Only look: never make the database before the page does.
    r.onupgradeneeded = () => r.transaction!.abort();
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
  const get = <T>(store: string, key?: string) =>
    new Promise<T>((ok, fail) => {
      const s = db.transaction(store).objectStore(store);
      const q = key === undefined ? s.getAll() : s.get(key);
      q.onsuccess = () => ok(q.result as T);
      q.onerror = () => fail(q.error);
    });
  try {
    const takes = await get<{ id: string; duration: number; width: number; height: number; mime: string }[]>("takes");
    const take = arg.id ? takes.find((t) => t.id === arg.id)! : takes[0];
    const file = await get<{ blob: Blob }>("files", take.id);
    const b = new Uint8Array(await file.blob.slice(arg.from, arg.to).arrayBuffer());
    let text = "";
    for (let i = 0; i < b.length; i += 0x8000) text += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return {
      take: { duration: take.duration, width: take.width, height: take.height, mime: take.mime },
      size: file.blob.size,
      bytes: btoa(text),
    };
  } finally {
    db.close();
  }
}

/** The stored take's file, written out for ffprobe. */
async function saveTake(run: Runner, name: string, id?: string) {
  const first = await run(takePiece, { from: 0, to: PIECE, id });
  const parts = [Buffer.from(first.bytes, "base64")];
  for (let from = PIECE; from < first.size; from += PIECE) {
    parts.push(Buffer.from((await run(takePiece, { from, to: from + PIECE, id })).bytes, "base64"));
  }
  const file = join(dir, name.replace(/\W+/g, "-") + ".bin");
  writeFileSync(file, Buffer.concat(parts));
  return { file, take: first.take, size: first.size };
}

/** What ffprobe and ffmpeg read in a file: pictures, the longest gap between them, the media's end, warnings. */
function probe(file: string) {
  const lines = execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "packet=codec_type,pts_time,duration_time", "-of", "csv=p=0", file],
    { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 },
  )
    .trim()
    .split("\n");
  const video: number[] = [];
  const audio: number[] = [];
  let end = 0;
  let videoEnd = 0;
  let audioEnd = 0;
  for (const line of lines) {
    const [kind, pts, dur] = line.split(",");
    const t = Number(pts);
    if (!Number.isFinite(t)) continue;
    const to = t + (Number(dur) || 0);
    end = Math.max(end, to);
    if (kind === "video") videoEnd = Math.max(videoEnd, to);
    else audioEnd = Math.max(audioEnd, to);
    (kind === "video" ? video : audio).push(t);
  }
  video.sort((a, b) => a - b);
  let gap = 0;
  for (let i = 1; i < video.length; i++) gap = Math.max(gap, video[i] - video[i - 1]);
  const soundRising = audio.every((t, i) => i === 0 || t > audio[i - 1]);
  // ffmpeg's warnings go to standard error.
  const read = spawnSync("ffmpeg", ["-v", "warning", "-i", file, "-f", "null", "-"], { encoding: "utf8" }).stderr;
  const warnings = read.split("\n").filter((l) => /timestamp|dts|pts/i.test(l)).length;
  return { pictures: video.length, gapMs: gap * 1000, end, videoEnd, audioEnd, soundRising, warnings };
}

/**
 * Seconds from going live to a take's first sound (above -40 dBFS in 20 ms windows) and first
 * picture. A file that runs shorter than the take was live started late by that much (the browser's
 * own recorder starts its file when it gets going).
 */
function starts(file: string, span: number): { sound: number | null; picture: number | null } {
  const pcm = spawnSync("ffmpeg", ["-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"], {
    maxBuffer: 64 * 1024 * 1024,
  }).stdout;
  let sound: number | null = null;
  for (let at = 0; at + 320 <= pcm.length && sound === null; at += 320) {
    let sum = 0;
    for (let i = at; i < at + 320; i += 2) sum += (pcm.readInt16LE(i) / 32768) ** 2;
    if (20 * Math.log10(Math.sqrt(sum / 160) + 1e-12) >= -40) sound = at / 2 / 8000;
  }
  const pictures = execFileSync(
    "ffprobe",
    ["-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0", file],
    { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 },
  )
    .split("\n")
    .map(Number)
    .filter((t) => Number.isFinite(t));
  const late = Math.max(0, span - probe(file).end);
  return {
    sound: sound === null ? null : late + sound,
    picture: pictures.length ? late + Math.min(...pictures) : null,
  };
}

/** Five takes in one page: for each, seconds from going live to its first sound and picture. */
async function takeStarts(where: string, run: Runner): Promise<string> {
  await run(prepare, undefined);
  const rows = await run(takesInARow, { takes: START_TAKES, seconds: START_TAKE_S, timeoutMs: 600_000 });
  const atEnd = load();
  const cells: string[] = [];
  let ok = true;
  for (const [i, row] of rows.entries()) {
    const { file } = row.id ? await saveTake(run, `${where} start ${i}`, row.id) : { file: "" };
    const s = file ? starts(file, row.span) : { sound: null, picture: null };
    const fmt = (v: number | null) => (v === null ? "none" : v.toFixed(2) + " s");
    ok &&= s.sound !== null && s.sound <= START_GOAL_S && s.picture !== null && s.picture <= START_GOAL_S;
    cells.push(`take ${i + 1} sound ${fmt(s.sound)}, picture ${fmt(s.picture)}` + (row.toast.startsWith("Take saved ·") ? "" : ` ("${row.toast}")`));
  }
  return `${where.padEnd(44)} (${atEnd}): ${cells.join("; ")}: ${ok ? "meets the goal" : "misses the goal"}`;
}

/** The take starts in the window and in Chromium on both its roads, on the machine as it is now. */
async function startRows(label: string): Promise<string[]> {
  const out: string[] = [];
  const win = await startHostWindow({ mockCapture: true });
  try {
    await win.load("/prompter");
    out.push(await takeStarts(`window, WebCodecs, ${label}`, (fn, arg) => win.evaluate(fn, arg)));
  } finally {
    await win.close();
  }
  for (const codecs of [true, false]) {
    const ctx = await toneBrowser.newContext({ viewport: { width: 1280, height: 820 } });
    try {
      // Chromium films on its own recorder; one whose recorder films no picture takes the WebCodecs road.
      if (codecs)
        await ctx.addInitScript(() => {
          const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
          MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
        });
      const page = await ctx.newPage();
      await page.goto(served.origin + "/prompter");
      const road = codecs ? "WebCodecs" : "media recorder";
      out.push(await takeStarts(`Chromium, ${road}, ${label}`, (fn, arg) => page.evaluate(fn as (a: unknown) => never, arg)));
    } finally {
      await ctx.close();
    }
  }
  return out;
}

interface Row {
  where: string;
  load: string;
  mime: string;
  size: string;
  duration: number;
  pictures: number;
  expected: number;
  gapMs: number;
  /** Where the last picture and the last sound end, in seconds. */
  pictureEnd: number;
  soundEnd: number;
  firstSlice: number | null;
  slowest: number | null;
  warnings: number;
  soundRising: boolean;
  stallTimer: number;
  stallsOver: string;
}

async function measure(where: string, run: Runner, seconds = TAKE_S): Promise<Row> {
  await run(prepare, undefined);
  const createdAt = await run(goLive, 400_000);
  await new Promise((ok) => setTimeout(ok, Math.max(0, createdAt + seconds * 1000 - Date.now())));
  const atEnd = load();
  const ended = await run(endTake, 400_000);
  const { file, take } = await saveTake(run, where);
  const p = probe(file);
  return {
    where,
    load: atEnd,
    mime: take.mime,
    size: `${take.width}×${take.height}`,
    duration: take.duration,
    pictures: p.pictures,
    expected: Math.round(take.duration * FPS),
    gapMs: p.gapMs,
    pictureEnd: p.videoEnd,
    soundEnd: p.audioEnd,
    firstSlice: ended.firstSlice,
    slowest: ended.slowest,
    warnings: p.warnings,
    soundRising: p.soundRising,
    stallTimer: ended.during.timer,
    stallsOver: ended.during.over,
  };
}

/** The window killed `KILL_AFTER_S` after going live, then started again on the same home to recover the take. */
async function killAndRecover(label: string): Promise<string> {
  const home = mkdtempSync(join(tmpdir(), "norvela-recording-bench-home-"));
  let win: HostWindow | undefined;
  try {
    win = await startHostWindow({ mockCapture: true, home });
    await win.load("/prompter");
    await win.evaluate(prepare);
    await win.evaluate(goLive, 120_000);
    const firstSlice = await win.evaluate(untilLiveFor, KILL_AFTER_S);
    const atKill = load();
    await win.kill();
    win = await startHostWindow({ mockCapture: true, home });
    await win.load("/studio");
    await win.evaluate(recover, 60_000);
    const { file, size } = await saveTake((fn, arg) => win!.evaluate(fn, arg), "recovered-" + label);
    // A take whose first slice never got stored comes back empty, which ffprobe can't read.
    const p = size > 0 ? probe(file) : { end: 0, pictures: 0 };
    const ok = p.end >= GOAL.recoveredS ? "meets the goal" : "misses the goal";
    const first = firstSlice === null ? "not stored by then" : firstSlice.toFixed(2) + " s after going live";
    return (
      `window killed ${KILL_AFTER_S} s after going live, ${label} (${atKill}): recovered ${p.end.toFixed(2)} s ` +
      `(${p.pictures} pictures, ${size} bytes), first slice ${first}; goal at least ${GOAL.recoveredS} s: ${ok}`
    );
  } finally {
    await win?.close();
    rmSync(home, { recursive: true, force: true });
  }
}

type Load = "quiet" | "busy" | "heavy";

function line(r: Row, busy: Load): string {
  const kept = r.pictures / r.expected;
  const rate = r.pictures / Math.max(r.duration, 0.1);
  const ok =
    busy === "heavy"
      ? Math.abs(r.pictureEnd - r.soundEnd) <= GOAL.heavyEndS && rate >= GOAL.heavyRate
      : busy === "busy"
        ? r.gapMs <= GOAL.busyGapMs
        : kept >= GOAL.quietKept && r.gapMs <= GOAL.quietGapMs;
  return (
    `${r.where.padEnd(32)} ${r.size} ${r.mime} (${r.load}): ${r.pictures} of ${r.expected} pictures ` +
    `(${(kept * 100).toFixed(1)} % kept, ${rate.toFixed(1)} a second) in ${r.duration.toFixed(1)} s, ` +
    `picture to ${r.pictureEnd.toFixed(2)} s, sound to ${r.soundEnd.toFixed(2)} s, longest gap ${r.gapMs.toFixed(0)} ms, ` +
    `first slice ${r.firstSlice === null ? "never" : r.firstSlice.toFixed(2) + " s"} after going live, ` +
    (r.slowest !== null ? `slowest pace ${r.slowest.toFixed(1)} a second, ` : "") +
    `${r.warnings} timestamp warnings, sound times ${r.soundRising ? "rising" : "NOT rising"}; ` +
    `longest stall ${r.stallTimer.toFixed(0)} ms: ${ok ? "meets the goal" : "misses the goal"}` +
    (r.stallsOver ? `; stalls over 50 ms at ${r.stallsOver}` : "")
  );
}

async function pair(label: string, busy: Load, seconds = TAKE_S): Promise<string[]> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const win = await startHostWindow({ mockCapture: true });
  try {
    const page = await ctx.newPage();
    await page.goto(served.origin + "/prompter");
    const chromium = await measure(
      `Chromium, media recorder, ${label}`,
      (fn, arg) => page.evaluate(fn as (a: unknown) => never, arg),
      seconds,
    );
    await win.load("/prompter");
    const desktop = await measure(`window, WebCodecs, ${label}`, (fn, arg) => win.evaluate(fn, arg), seconds);
    if (!(desktop.pictures > 0 && chromium.pictures > 0)) throw new Error("a take held no pictures");
    return [line(desktop, busy), line(chromium, busy)];
  } finally {
    await win.close();
    await ctx.close();
  }
}

describe("recording in the desktop window", () => {
  bench(
    `${TAKE_S} s at 720p30, window beside Chromium, quiet and with ${BUSY} busy processes; ${HEAVY_TAKE_S} s with ${HEAVY}`,
    async () => {
      // One round: a second call (a warm-up) would find the first one's takes.
      if (measured) return;
      measured = true;
      const out: string[] = [];
      // Each row is printed as it comes, and a part that fails says so without ending the rest.
      const part = async (what: string, fn: () => Promise<string | string[]>) => {
        try {
          for (const l of [await fn()].flat()) (out.push(l), console.log(l));
        } catch (e) {
          const l = `${what}: failed (${load()}): ${(e as Error).message.split("\n")[0]}`;
          out.push(l);
          console.log(l);
        }
      };
      await part("take starts, as the machine is", () => startRows("as the machine is"));
      const stopStart = busyLoops(BUSY);
      try {
        await part(`take starts, ${BUSY} busy processes`, () => startRows(`${BUSY} busy processes`));
      } finally {
        stopStart();
      }
      if (ONLY === "start") {
        for (const l of out) console.log(l);
        return;
      }
      await part("as the machine is", () => pair("as the machine is", "quiet"));
      await part("kill, as the machine is", () => killAndRecover("as the machine is"));
      const stop = busyLoops(BUSY);
      try {
        await part(`${BUSY} busy processes`, () => pair(`${BUSY} busy processes`, "busy"));
        await part(`kill, ${BUSY} busy processes`, () => killAndRecover(`${BUSY} busy processes`));
      } finally {
        stop();
      }
      const stopHeavy = busyLoops(HEAVY);
      try {
        await part(`${HEAVY} busy processes`, () => pair(`${HEAVY} busy processes`, "heavy", HEAVY_TAKE_S));
      } finally {
        stopHeavy();
      }
      console.log(`\nrecording ${TAKE_S} s at 720p${FPS} on ${CORES} cores`);
      console.log(
        `goals: sound and picture within ${START_GOAL_S} s of going live in each of ${START_TAKES} takes; as the machine is, at least ${GOAL.quietKept * 100} % of pictures kept and no gap over ${GOAL.quietGapMs} ms; ` +
          `with half the cores busy, no gap over ${GOAL.busyGapMs} ms; after a kill ${KILL_AFTER_S} s in, ` +
          `at least ${GOAL.recoveredS} s recovered; with three busy processes per core, ${HEAVY_TAKE_S} s takes ` +
          `whose picture ends within ${GOAL.heavyEndS} s of their sound, at least ${GOAL.heavyRate} pictures a ` +
          `second; no timestamp warnings`,
      );
      for (const l of out) console.log(l);
      if (out.some((l) => l.includes(": failed ("))) throw new Error("a part of the benchmark failed");
    },
    { iterations: 1, warmupIterations: 0, warmupTime: 0, time: 0 },
  );
});
