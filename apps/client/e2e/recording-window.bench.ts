// Recording a 60 s take at 720p30 in the real desktop window (its WebKit mock camera,
// its own encoding road) beside Chromium's media recorder on its fake camera at 720p30,
// in the same run: pictures kept against the 30 a second the camera gives, and the
// longest stall of each page's main thread while the take records.
// Run: scripts/bench recording-window (builds the page and the host first).
// Not part of the test run. Prints both rows beside the goal (under 2 % of pictures
// dropped, no stall over 50 ms); fails only when a take isn't made at all.
import { loadavg } from "node:os";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser } from "playwright-core";
import { countPictures, launchBrowser, serveDir, type Served } from "./harness";
import { startHostWindow, type HostWindow } from "./fixtures/hostWindow";

const TAKE_S = Number(process.env.RECORDING_BENCH_SECONDS ?? 60);
const FPS = 30;
const GOAL_DROPPED = 0.02;
const GOAL_STALL_MS = 50;
const PIECE = 8 * 1024 * 1024;

let served: Served;
let browser: Browser;
let win: HostWindow | undefined;
let dir: string;
let measured = false;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-recording-bench-"));
  served = await serveDir();
  browser = await launchBrowser({ fakeMedia: true });
  win = await startHostWindow({ mockCapture: true });
}, 180_000);

afterAll(async () => {
  await win?.close();
  await browser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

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
  // Besides the longest, when each stall over the goal came (seconds into the take) and how long it was.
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

/** In the page: opens the sample on the prompter, arms Record and goes live; resolves with the take's start. */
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
  const take = () =>
    new Promise<{ createdAt: number } | null>((ok) => {
      const r = indexedDB.open("norvela-studio");
      r.onupgradeneeded = () => r.transaction?.abort();
      r.onerror = () => ok(null);
      r.onsuccess = () => {
        const q = r.result.transaction("takes").objectStore("takes").getAll();
        q.onsuccess = () => (r.result.close(), ok(q.result[0] ?? null));
        q.onerror = () => (r.result.close(), ok(null));
      };
    });
  const started = await until("the take", take);
  (window as unknown as { stalls: { reset(): void } }).stalls.reset();
  return started.createdAt;
}

/** In the page: the stalls so far, then ends the take and waits for it to be saved. */
async function endTake(timeoutMs: number) {
  const stalls = (window as unknown as { stalls: { timer: number; frame: number; over: string[] } }).stalls;
  const during = { timer: stalls.timer, frame: stalls.frame, over: stalls.over.join(", ") };
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  const deadline = Date.now() + timeoutMs;
  while (!button("End take")) {
    if (Date.now() > deadline) throw new Error("no End take");
    await new Promise((ok) => setTimeout(ok, 50));
  }
  button("End take")!.click();
  for (;;) {
    const toast = document.querySelector(".tb-toast");
    if (toast) return { during, toast: toast.textContent };
    if (Date.now() > deadline) throw new Error("the take wasn't saved");
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

/** In the page: the saved take and a piece of its file as base64. */
async function takePiece(arg: { from: number; to: number }) {
  const db = await new Promise<IDBDatabase>((ok, fail) => {
    const r = indexedDB.open("norvela-studio");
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
    const take = (
      await get<{ id: string; duration: number; width: number; height: number; mime: string }[]>("takes")
    )[0];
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

interface Row {
  where: string;
  mime: string;
  size: string;
  duration: number;
  pictures: number;
  expected: number;
  stallTimer: number;
  stallsOver: string;
  stallFrame: number;
}

async function measure(where: string, run: Runner): Promise<Row> {
  await run(prepare, undefined);
  const createdAt = await run(goLive, 120_000);
  await new Promise((ok) => setTimeout(ok, Math.max(0, createdAt + TAKE_S * 1000 - Date.now())));
  const ended = await run(endTake, 120_000);
  const first = await run(takePiece, { from: 0, to: PIECE });
  const parts = [Buffer.from(first.bytes, "base64")];
  for (let from = PIECE; from < first.size; from += PIECE) {
    parts.push(Buffer.from((await run(takePiece, { from, to: from + PIECE })).bytes, "base64"));
  }
  const file = join(dir, where.replace(/\W+/g, "-") + ".bin");
  writeFileSync(file, Buffer.concat(parts));
  const pictures = countPictures(file);
  const duration = first.take.duration;
  return {
    where,
    mime: first.take.mime,
    size: `${first.take.width}×${first.take.height}`,
    duration,
    pictures,
    expected: Math.round(duration * FPS),
    stallTimer: ended.during.timer,
    stallsOver: ended.during.over,
    stallFrame: ended.during.frame,
  };
}

function print(rows: Row[]): void {
  console.log(
    `\nrecording ${TAKE_S} s at 720p${FPS} (load ${loadavg()
      .map((l) => l.toFixed(1))
      .join(" ")})`,
  );
  console.log(`goal: under ${GOAL_DROPPED * 100} % of pictures dropped, no main-thread stall over ${GOAL_STALL_MS} ms`);
  for (const r of rows) {
    const dropped = Math.max(0, 1 - r.pictures / r.expected);
    const ok = dropped < GOAL_DROPPED && r.stallTimer <= GOAL_STALL_MS ? "meets the goal" : "misses the goal";
    console.log(
      `${r.where.padEnd(34)} ${r.size} ${r.mime}: ${r.pictures} of ${r.expected} pictures in ${r.duration.toFixed(1)} s ` +
        `(${(dropped * 100).toFixed(1)} % dropped); longest stall ${r.stallTimer.toFixed(0)} ms ` +
        `(longest frame gap ${r.stallFrame.toFixed(0)} ms): ${ok}` +
        (r.stallsOver ? `; stalls over ${GOAL_STALL_MS} ms at ${r.stallsOver}` : ""),
    );
  }
}

describe("recording in the desktop window", () => {
  bench(
    `${TAKE_S} s at 720p30, window beside Chromium`,
    async () => {
      // One take each: a second call (a warm-up) would find the first one's take.
      if (measured) return;
      measured = true;
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
      try {
        const page = await ctx.newPage();
        await page.goto(served.origin + "/prompter");
        const chromium = await measure("Chromium, media recorder", (fn, arg) =>
          page.evaluate(fn as (a: unknown) => never, arg),
        );
        await win!.load("/prompter");
        const desktop = await measure("desktop window, WebCodecs road", (fn, arg) => win!.evaluate(fn, arg));
        print([desktop, chromium]);
        if (!(desktop.pictures > 0 && chromium.pictures > 0)) throw new Error("a take held no pictures");
      } finally {
        await ctx.close();
      }
    },
    { iterations: 1, warmupIterations: 0, warmupTime: 0, time: 0 },
  );
});
