// Exporter speed and memory on the exporter's test page in Chromium.
// Run: npx vitest bench --run -c vitest.e2e.config.ts e2e/export.bench.ts
// Not part of the test run. Prints, from the same page:
//  - a 60-second 1080p export of a recorded take beside encoding the same number of plain
//    canvas frames with the same encoder settings (target: at most 1.3 times as long);
//  - the renderer's peak memory (VmHWM) over a 5-minute 1080p export (target: under 600 MB),
//    beside that of encoding the same number of plain canvas frames in a fresh page;
//  - the machine's load average, since the machine may be shared.
import { afterAll, beforeAll, bench, describe } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, type Served } from "./harness";
import { serveExportPage } from "./fixtures/exportPage";

let work: string;
let served: Served;
let browser: Browser;

/**
 * Takes at 1280 × 720, 30 frames a second, with a tone: one 3-second piece of changing
 * colours, repeated without re-encoding (libvpx on a shared machine is slower than the
 * benchmark itself).
 */
function makeTakes(dir: string, lengths: number[]): void {
  const piece = join(dir, "piece.webm");
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", "color=c=red:s=1280x720:r=30:d=3,hue=H=2*PI*t/3",
    "-f", "lavfi", "-i", "sine=f=440:d=3:sample_rate=48000",
    "-c:v", "libvpx", "-b:v", "2M", "-deadline", "realtime", "-cpu-used", "8",
    "-c:a", "libopus", "-ac", "2", "-avoid_negative_ts", "disabled", piece,
  ]);
  for (const seconds of lengths) {
    const out = join(dir, `take-${seconds}.webm`);
    execFileSync("ffmpeg", ["-v", "error", "-y", "-stream_loop", String(Math.ceil(seconds / 3) - 1), "-i", piece, "-c", "copy", out]);
  }
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-export-bench-"));
  makeTakes(work, [60, 300]);
  const page = join(work, "page");
  served = await serveExportPage(page, (path) => {
    const m = /^\/fixture\/(take-\d+\.webm)$/.exec(path);
    return m ? join(work, m[1]) : undefined;
  });
  browser = await launchBrowser();
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Peak resident memory (VmHWM, MB) of every Chromium renderer process right now, by pid. */
function rendererPeaks(): Map<string, number> {
  const peaks = new Map<string, number>();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes("--type=renderer") || !cmd.includes("chromium")) continue;
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (m) peaks.set(pid, Number(m[1]) / 1024);
    } catch {
      // the process ended
    }
  }
  return peaks;
}

async function freshPage(): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "exportTest" in window);
  return page;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type W = { exportTest: any };

async function exportSeconds(page: Page, seconds: number) {
  return page.evaluate(
    async ({ seconds }) => {
      const t = (window as unknown as W).exportTest;
      const blob = await (await fetch(`/fixture/take-${seconds}.webm`)).blob();
      const take = {
        id: "take-1", scriptId: "s", title: "Bench", scriptBody: "", createdAt: 0, duration: seconds,
        mime: "video/webm", width: 1280, height: 720, size: blob.size, status: "ready",
        timeline: { duration: seconds, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
      };
      await t.db.putTake(take);
      await t.db.putStudioFile({ id: take.id, name: "take", type: blob.type, blob });
      const project = {
        id: "p", title: "Bench", createdAt: 0, updatedAt: 0, aspect: "16:9",
        clips: [{ id: "c", takeId: take.id, manualCuts: [], restored: [] }],
        overlays: [], music: null, captions: { on: true, style: "bar" },
        cleanup: { fillers: false, pauses: false, retakes: false },
        audio: { preset: "natural", denoise: false, normalize: true }, voiceovers: [],
      };
      const ex = await t.loadExporter();
      const plan = t.buildEditPlan(project, { "take-1": take });
      const started = performance.now();
      const res = await ex.exportEdit(plan, project, { quality: 1080 });
      const exportMs = performance.now() - started;
      const size = res.blob.size;
      await res.discard?.();
      return { exportMs, size };
    },
    { seconds },
  );
}

/**
 * The same number of plain canvas frames as a `seconds` export, same codec, size, bit rate
 * and key frames; kept in memory, or (for the memory baseline) written to a stream that
 * drops the bytes, as the export writes its file to disk.
 */
async function plainSeconds(page: Page, seconds: number, keep = true) {
  return page.evaluate(async ({ seconds, keep }) => {
    const t = (window as unknown as W).exportTest;
    const mb = await t.loadMediabunny();
    const canvas = document.createElement("canvas");
    canvas.width = 1920;
    canvas.height = 1080;
    const g = canvas.getContext("2d", { alpha: false }) as CanvasRenderingContext2D;
    const codec = await mb.getFirstEncodableVideoCodec(["avc", "hevc"], { width: 1920, height: 1080, bitrate: 8_000_000 });
    const out = keep
      ? new mb.Output({ format: new mb.Mp4OutputFormat({ fastStart: "in-memory" }), target: new mb.BufferTarget() })
      : new mb.Output({ format: new mb.Mp4OutputFormat({ fastStart: false }), target: new mb.StreamTarget(new WritableStream()) });
    const src = new mb.CanvasSource(canvas, { codec, bitrate: 8_000_000, keyFrameInterval: 2 });
    out.addVideoTrack(src, { frameRate: 30 });
    const n = Math.round(seconds * 30);
    const started = performance.now();
    await out.start();
    for (let d = 0; d < n; d++) {
      g.fillStyle = `hsl(${(d * 7) % 360} 60% 50%)`;
      g.fillRect(0, 0, 1920, 1080);
      g.fillStyle = "#fff";
      g.font = "120px sans-serif";
      g.fillText(String(d), 200 + (d % 300), 540);
      await src.add(d / 30, 1 / 30);
    }
    await out.finalize();
    return performance.now() - started;
  }, { seconds, keep });
}

/** Runs `work` in a fresh page and gives its result with the peak memory of that page's renderer. */
async function withPeak<T>(work: (page: Page) => Promise<T>): Promise<{ result: T; peak: number; before: number }> {
  // The page's own renderer: the one that was not there before it opened.
  const earlier = new Set(rendererPeaks().keys());
  const page = await freshPage();
  const own = [...rendererPeaks().keys()].filter((pid) => !earlier.has(pid));
  const peakOf = () => Math.max(0, ...[...rendererPeaks()].filter(([pid]) => own.includes(pid)).map(([, mb]) => mb));
  const before = peakOf();
  const result = await work(page);
  const peak = peakOf();
  await page.context().close();
  return { result, peak, before };
}

const load = () => `load ${loadavg().map((x) => x.toFixed(1)).join(" ")}`;

describe("exporter", () => {
  bench(
    "60-second 1080p export beside plain canvas frames",
    async () => {
      const page = await freshPage();
      const r = await exportSeconds(page, 60);
      const baselineMs = await plainSeconds(page, 60);
      const ratio = r.exportMs / baselineMs;
      console.log(
        `export 60 s at 1080p: ${(r.exportMs / 1000).toFixed(1)} s (${(r.size / 1e6).toFixed(1)} MB); ` +
          `plain canvas frames: ${(baselineMs / 1000).toFixed(1)} s; ratio ${ratio.toFixed(2)} (target ≤ 1.30); ${load()}`,
      );
      await page.context().close();
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );

  bench(
    "5-minute 1080p export: renderer peak memory",
    async () => {
      const plain = await withPeak((page) => plainSeconds(page, 300, false));
      const ex = await withPeak((page) => exportSeconds(page, 300));
      console.log(
        `export 5 min at 1080p: ${(ex.result.exportMs / 1000).toFixed(1)} s (${(ex.result.size / 1e6).toFixed(1)} MB); ` +
          `renderer VmHWM ${ex.peak.toFixed(0)} MB (page at start ${ex.before.toFixed(0)} MB; target < 600 MB); ` +
          `plain canvas frames of the same length in a fresh page: VmHWM ${plain.peak.toFixed(0)} MB; ${load()}`,
      );
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
});
