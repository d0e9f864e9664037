// A long take in Chromium on the WebCodecs road with busy processes beside it: does its sound
// keep step with its picture? The fake camera flashes white at the start of every second and
// the fake microphone clicks at the same moments; in the saved file each flash is paired with
// its click, and the offset between them is followed over the take. Beside it, in the same run
// and page, a bare MediaRecorder films the same camera and microphone as the baseline.
// Run: scripts/bench recording-sync. RECORDING_SYNC_SECONDS sets the take's length (600),
// RECORDING_SYNC_BUSY the busy processes per core (3). Not part of the test run; prints the
// figures and fails only when no take is made.
import { execFileSync } from "node:child_process";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { busyLoops } from "./fixtures/busy";

const TAKE_S = Number(process.env.RECORDING_SYNC_SECONDS ?? 600);
const BUSY = Math.round(availableParallelism() * Number(process.env.RECORDING_SYNC_BUSY ?? 3));
const FPS = 30;
const W = 320;
const H = 180;
const RATE = 48_000;
/** Pictures a second that flash white, from the start of each second. */
const FLASH_FRAMES = 4;

let dir: string;
let served: Served;
let browser: Browser;

/** Ten seconds of camera: dark, with the first pictures of each second white. */
function flashingCamera(file: string) {
  const frame = W * H * 1.5;
  const header = Buffer.from(`YUV4MPEG2 W${W} H${H} F${FPS}:1 Ip A1:1 C420jpeg\n`);
  const parts: Buffer[] = [header];
  for (let i = 0; i < FPS * 10; i++) {
    const f = Buffer.alloc(frame, 128);
    f.fill(i % FPS < FLASH_FRAMES ? 235 : 16, 0, W * H);
    parts.push(Buffer.from("FRAME\n"), f);
  }
  writeFileSync(file, Buffer.concat(parts));
}

/** Ten seconds of microphone: quiet, with a loud 40 ms click of mixed tones at the start of each second. */
function clickingMicrophone(file: string) {
  const n = RATE * 10;
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) {
    const t = (i % RATE) / RATE;
    const v = t < 0.04 ? (0.6 * (Math.sin(2 * Math.PI * 700 * t) + Math.sin(2 * Math.PI * 1900 * t))) / 2 : 0;
    data.writeInt16LE(Math.round(v * 32767), i * 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(RATE, 24);
  head.writeUInt32LE(RATE * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([head, data]));
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-sync-bench-"));
  const camera = join(dir, "camera.y4m");
  const mic = join(dir, "mic.wav");
  flashingCamera(camera);
  clickingMicrophone(mic);
  served = await serveDir();
  browser = await launchBrowser({
    fakeMedia: true,
    audioFile: mic,
    args: [`--use-file-for-fake-video-capture=${camera}`, "--autoplay-policy=no-user-gesture-required"],
  });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});


const load = () =>
  loadavg()
    .map((l) => l.toFixed(1))
    .join(" ");

/** A blob of the page (`expr` gives it) read out in pieces and written to `file`. */
async function saveBlob(page: Page, expr: string, file: string) {
  const size = await page.evaluate(`(${expr}).then((b) => { window.__out = b; return b.size; })`);
  const parts: Buffer[] = [];
  for (let at = 0; at < (size as number); at += 8 << 20) {
    const b64 = await page.evaluate(async (from) => {
      const blob = (window as unknown as { __out: Blob }).__out.slice(from, from + (8 << 20));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = "";
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    }, at);
    parts.push(Buffer.from(b64, "base64"));
  }
  writeFileSync(file, Buffer.concat(parts));
}

const STORED_TAKE = `new Promise((ok, fail) => {
  const r = indexedDB.open("norvela-studio");
  // Only look: never make the database before the page does.
  r.onupgradeneeded = () => r.transaction.abort();
  r.onerror = () => fail(r.error);
  r.onsuccess = () => {
    const db = r.result;
    const q = db.transaction("takes").objectStore("takes").getAll();
    q.onsuccess = () => {
      const f = db.transaction("files").objectStore("files").get(q.result[0].id);
      f.onsuccess = () => ok(f.result.blob);
    };
  };
})`;

interface Sync {
  pictures: number;
  videoEnd: number;
  audioEnd: number;
  /** Seconds from the take's start, and the click's time minus the flash's, for each second matched. */
  offsets: [number, number][];
}

function measure(file: string): Sync {
  const frames = execFileSync(
    "ffprobe",
    [
      "-v",
      "error",
      "-f",
      "lavfi",
      "-i",
      `movie=${file},signalstats`,
      "-show_entries",
      "frame=pts_time:frame_tags=lavfi.signalstats.YAVG",
      "-of",
      "csv=p=0",
    ],
    { encoding: "utf8", maxBuffer: 256 << 20 },
  )
    .trim()
    .split("\n")
    .map((l) => l.split(",").map(Number))
    .filter(([t, y]) => Number.isFinite(t) && Number.isFinite(y));
  const ends = (kind: "v" | "a") => {
    const out = execFileSync(
      "ffprobe",
      [
        "-v",
        "error",
        "-select_streams",
        kind,
        "-show_entries",
        "packet=pts_time,duration_time",
        "-of",
        "csv=p=0",
        file,
      ],
      { encoding: "utf8", maxBuffer: 256 << 20 },
    );
    let end = 0;
    for (const line of out.split("\n")) {
      const [pts, dur] = line.split(",").map(Number);
      if (Number.isFinite(pts)) end = Math.max(end, pts + (Number.isFinite(dur) ? dur : 0));
    }
    return end;
  };
  const flashes: number[] = [];
  let lit = false;
  for (const [t, y] of frames) {
    if (!lit && y > 128) flashes.push(t);
    lit = y > 128;
  }
  const pcm = execFileSync(
    "ffmpeg",
    ["-v", "error", "-i", file, "-map", "0:a", "-ac", "1", "-ar", String(RATE), "-f", "f32le", "-"],
    {
      maxBuffer: 1 << 30,
    },
  );
  const sound = new Float32Array(pcm.buffer, pcm.byteOffset, pcm.byteLength / 4);
  const clicks: number[] = [];
  let quietSince = 0;
  for (let i = 0; i < sound.length; i++) {
    if (Math.abs(sound[i]) > 0.05) {
      if (i - quietSince > RATE / 2) clicks.push(i / RATE);
      quietSince = i;
    }
  }
  // Each flash with the click nearest it (the files loop on their own, so the two drift apart
  // a little over a take: the same source moment, in the baseline beside it, tells how much).
  const offsets: [number, number][] = [];
  for (const f of flashes) {
    let best = Infinity;
    for (const c of clicks) if (Math.abs(c - f) < Math.abs(best)) best = c - f;
    if (Math.abs(best) <= 0.5) offsets.push([f, best]);
  }
  return { pictures: frames.length, videoEnd: ends("v"), audioEnd: ends("a"), offsets };
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const ms = (x: number) => `${(x * 1000).toFixed(0)} ms`;

function ends(name: string, s: Sync) {
  console.log(
    `  ${name}: picture ends ${s.videoEnd.toFixed(2)} s, sound ${s.audioEnd.toFixed(2)} s ` +
      `(sound minus picture ${((s.audioEnd - s.videoEnd) * FPS).toFixed(1)} pictures; goal within 2); ${s.pictures} pictures`,
  );
}

/**
 * The take's sound against its picture, beside the baseline's: for each flash both files hold
 * (the take's `shift` seconds later in its file), the take's click-minus-flash less the
 * baseline's. Printed a window at a time, with how far it moves along the take.
 */
function inStep(take: Sync, base: Sync, guess: number) {
  // The page's guess of when the baseline began in the take is off by as long as a busy
  // page takes to answer; the flashes (one a second) put it right to the picture.
  const phases: number[] = [];
  for (const [fb] of base.offsets) {
    let near = Infinity;
    for (const [ft] of take.offsets) if (Math.abs(ft - fb - guess) < Math.abs(near)) near = ft - fb - guess;
    if (Math.abs(near) <= 0.5) phases.push(near);
  }
  const shift = guess + (phases.length ? median(phases) : 0);
  const rel: [number, number][] = [];
  for (const [fb, db] of base.offsets) {
    let near: [number, number] | null = null;
    for (const o of take.offsets) if (!near || Math.abs(o[0] - fb - shift) < Math.abs(near[0] - fb - shift)) near = o;
    if (!near || Math.abs(near[0] - fb - shift) > 0.4) continue;
    let d = near[1] - db;
    d -= Math.round(d);
    rel.push([fb, d]);
  }
  const span = base.videoEnd >= 180 ? 60 : 10;
  const windows = new Map<number, number[]>();
  for (const [t, d] of rel) windows.set(Math.floor(t / span), [...(windows.get(Math.floor(t / span)) ?? []), d]);
  const perWindow = [...windows.entries()].sort(([a], [b]) => a - b).map(([w, ds]) => [w * span, median(ds)] as const);
  const first = perWindow[0]?.[1] ?? NaN;
  const drift = Math.max(0, ...perWindow.map(([, d]) => Math.abs(d - first)));
  console.log(
    `    the take's sound against its picture, less the baseline's, median every ${span} s: ` +
      perWindow.map(([t, d]) => `${t} s:${ms(d)}`).join(" "),
  );
  console.log(
    `    over the take: ${ms(median(rel.map(([, d]) => d)))} from the baseline; moves at most ${ms(drift)} ` +
      `from its first ${span} s (goal within 67 ms, two pictures); ${rel.length} moments matched`,
  );
}

describe("sound and picture in step over a long take", () => {
  bench(
    `${TAKE_S} s take on the WebCodecs road with ${BUSY} busy processes, beside a bare MediaRecorder`,
    async () => {
      const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
      await ctx.addInitScript(() => {
        localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true }));
        // A recorder that films no picture sends the take down the WebCodecs road; the baseline
        // recorder beside it is made with no type asked, so it films all the same.
        const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
        MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
        const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        navigator.mediaDevices.getUserMedia = async (c) => {
          const stream = await ask(c);
          if (stream.getVideoTracks().length) (window as unknown as { camera: MediaStream }).camera = stream;
          return stream;
        };
      });
      const page = await ctx.newPage();
      const stop = busyLoops(BUSY);
      let shift = 0;
      try {
        await page.goto(served.origin + "/prompter");
        await page
          .getByRole("button", { name: /Three cheap upgrades/ })
          .first()
          .click();
        await page.getByRole("button", { name: "Send to prompter" }).click();
        const record = page.locator(".tb-rec-btn").first();
        await record.click();
        await page.waitForFunction(
          () => document.querySelector(".tb-rec-btn")?.getAttribute("aria-pressed") === "true",
          null,
          {
            timeout: 60_000,
          },
        );
        await page.getByRole("button", { name: "Start" }).click();
        await page.locator(".tb-count").waitFor({ state: "detached", timeout: 60_000 });
        const liveAt = await page.evaluate(() => performance.now());
        const baseAt = await page.evaluate(() => {
          const w = window as unknown as { camera: MediaStream; base: MediaRecorder; baseParts: Blob[] };
          w.baseParts = [];
          w.base = new MediaRecorder(w.camera, { videoBitsPerSecond: 1_000_000 });
          w.base.ondataavailable = (e) => w.baseParts.push(e.data);
          w.base.start(1000);
          return performance.now();
        });
        shift = (baseAt - liveAt) / 1000;
        console.log(`  recording ${TAKE_S} s; load ${load()} at the start`);
        await page.waitForTimeout(TAKE_S * 1000);
        console.log(`  load ${load()} at the end`);
        await page.evaluate(() => (window as unknown as { base: MediaRecorder }).base.stop());
        // The prompter's controls hide while live: a tap brings them back, and End take is
        // pressed as it is, whatever stands over it.
        const end = page.getByRole("button", { name: "End take" });
        for (let tries = 0; (await end.count()) === 0; tries++) {
          if (tries > 60) throw new Error("End take never showed");
          await page.locator(".pr").click({ position: { x: 500, y: 300 }, force: true });
          await page.waitForTimeout(500);
        }
        await end.first().dispatchEvent("click");
        await page.locator(".tb-toast[role=status]").waitFor({ timeout: 300_000 });
      } finally {
        stop();
      }
      const take = join(dir, "take.webm");
      const base = join(dir, "base.webm");
      await saveBlob(page, STORED_TAKE, take);
      await saveBlob(page, `Promise.resolve(new Blob(window.baseParts, { type: window.base.mimeType }))`, base);
      await ctx.close();
      const t = measure(take);
      const b = measure(base);
      ends("the take (WebCodecs road)", t);
      ends("bare MediaRecorder beside it (the baseline)", b);
      inStep(t, b, shift);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
