// The editor's preview during a 60-second play of a 720p take with a screen recording, on
// the built page in Chromium: time spent in each animation frame (following the media and
// drawing), how far the drawn picture (the camera, by a layout section) is from the take's
// own position, and how far the screen recording drifts from it.
// Run (after `npx vite build`): npx vitest bench --run -c vitest.e2e.config.ts e2e/studio-preview.bench.ts
// Not part of the test run. Prints each figure beside its target.
//
// Every frame of the fixture carries its own number as twelve black-or-white stripes, so
// the picture on the canvas says which moment of the take it shows.
import { afterAll, beforeAll, bench, describe } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { DIST_DIR, launchBrowser, serveDir, type Served } from "./harness";

const SECONDS = 60;
const FPS = 30;
const BITS = 12;

let work: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-preview-bench-"));
  // Stripes drawn small and scaled up sharp, which is quick to make and survives compression.
  const stripes = `geq=lum='255*mod(floor(N/pow(2\\,floor(X*${BITS}/W)))\\,2)':cb=128:cr=128,scale=1280:720:flags=neighbor`;
  for (const name of ["take", "screen"]) {
    execFileSync("ffmpeg", [
      "-v", "error", "-y",
      "-f", "lavfi", "-i", `color=c=black:s=48x27:r=${FPS}:d=${SECONDS}`,
      "-f", "lavfi", "-i", `sine=f=300:d=${SECONDS}:sample_rate=48000`,
      "-vf", stripes,
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac",
      join(work, `${name}.mp4`),
    ]);
  }
  served = await serveDir(DIST_DIR, [
    (req, res) => {
      const m = /^\/fixture\/(take|screen)\.mp4$/.exec(req.url ?? "");
      if (!m) return false;
      res.writeHead(200, { "content-type": "video/mp4" }).end(readFileSync(join(work, `${m[1]}.mp4`)));
      return true;
    },
  ]);
  browser = await launchBrowser({ args: ["--autoplay-policy=no-user-gesture-required"] });
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

describe("editor preview", () => {
  bench(
    "60-second preview at 720p",
    async () => {
      const page = await (await browser.newContext({ viewport: { width: 1400, height: 1000 } })).newPage();
      // Before the app: time every animation-frame callback and keep every media element made.
      await page.addInitScript(() => {
        const w = window as unknown as { __frameMs: number[]; __media: HTMLMediaElement[] };
        w.__frameMs = [];
        w.__media = [];
        const raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (cb) =>
          raf((t) => {
            const a = performance.now();
            cb(t);
            w.__frameMs.push(performance.now() - a);
          });
        const make = document.createElement.bind(document);
        document.createElement = ((tag: string, o?: ElementCreationOptions) => {
          const el = make(tag, o);
          if (el instanceof HTMLMediaElement) w.__media.push(el);
          return el;
        }) as typeof document.createElement;
      });
      await page.goto(served.origin + "/studio");
      await page.evaluate(async ([seconds]) => {
        const d = await new Promise<IDBDatabase>((ok, no) => {
          const r = indexedDB.open("norvela-studio", 1);
          r.onupgradeneeded = () => {
            for (const [n, k] of [["takes", "id"], ["chunks", ["takeId", "n"]], ["files", "id"], ["projects", "id"]] as const)
              if (!r.result.objectStoreNames.contains(n)) r.result.createObjectStore(n, { keyPath: k as string | string[] });
          };
          r.onsuccess = () => ok(r.result);
          r.onerror = () => no(r.error);
        });
        const put = (store: string, v: unknown) =>
          new Promise((ok, no) => {
            const q = d.transaction(store, "readwrite").objectStore(store).put(v);
            q.onsuccess = ok;
            q.onerror = () => no(q.error);
          });
        const take = await (await fetch("/fixture/take.mp4")).blob();
        const screen = await (await fetch("/fixture/screen.mp4")).blob();
        await put("files", { id: "bench-take", name: "take.mp4", type: "video/mp4", blob: take });
        await put("files", { id: "bench-take:screen", name: "screen.mp4", type: "video/mp4", blob: screen });
        const rms = Array.from({ length: seconds * 10 }, () => 0.1);
        await put("takes", {
          id: "bench-take", scriptId: "s", title: "Bench", scriptBody: "", createdAt: 0, duration: seconds,
          mime: "video/mp4", width: 1280, height: 720, size: take.size, status: "ready",
          screen: { mime: "video/mp4", width: 1280, height: 720, size: screen.size, sound: false },
          timeline: { duration: seconds, words: [], levels: { step: 0.1, rms }, cursor: [[0, 0]] },
        });
        await put("projects", {
          id: "bench-edit", title: "Bench", createdAt: 0, updatedAt: 0, aspect: "16:9",
          // The camera fills the frame throughout, so the canvas shows the take's own picture.
          clips: [{ id: "c", takeId: "bench-take", manualCuts: [], restored: [], cues: "edited",
            layouts: [{ id: "all", start: 0, end: seconds, layout: "camera" }] }],
          overlays: [], music: null, captions: { on: false, style: "bar" },
          cleanup: { fillers: true, pauses: true, retakes: true },
          audio: { preset: "natural", denoise: false, normalize: true }, voiceovers: [],
          bubble: { show: false, corner: "bl", size: "m", shape: "circle" }, screen: { fit: "fill", sound: false },
        });
        d.close();
      }, [SECONDS] as const);
      await page.goto(served.origin + "/studio/bench-edit");
      await page.getByTestId("trimmed").waitFor();
      await page.waitForTimeout(1500);
      await page.getByRole("button", { name: "Play", exact: true }).click();

      const out = await page.evaluate(
        async ([seconds, fps, bits]) => {
          const w = window as unknown as { __frameMs: number[]; __media: HTMLMediaElement[] };
          w.__frameMs.length = 0;
          const canvas = document.querySelector<HTMLCanvasElement>('canvas[data-testid="preview"]')!;
          const g = canvas.getContext("2d")!;
          const videos = w.__media.filter((m) => m instanceof HTMLVideoElement);
          const take = videos.find((v) => !v.muted) ?? videos[0];
          const screen = videos.find((v) => v !== take)!;
          const picture: number[] = [];
          const screenOff: number[] = [];
          const end = performance.now() + (seconds - 2) * 1000;
          await new Promise<void>((done) => {
            const look = () => {
              if (performance.now() > end || take.ended) return done();
              // After the player's own callback of this frame: the canvas holds what it drew.
              const row = g.getImageData(0, canvas.height >> 1, canvas.width, 1).data;
              let n = 0;
              for (let b = 0; b < bits; b++) {
                const x = Math.floor(((b + 0.5) * canvas.width) / bits);
                if (row[x * 4] > 127) n += 1 << b;
              }
              if (!take.seeking && !take.paused) {
                // Frame n stands for n/fps up to (n+1)/fps; the error is the distance to that span.
                const t = take.currentTime;
                picture.push(Math.max(0, n / fps - t, t - (n + 1) / fps));
                screenOff.push(Math.abs(screen.currentTime - take.currentTime));
              }
              requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
          });
          return { frameMs: w.__frameMs.slice(), picture, screenOff };
        },
        [SECONDS, FPS, BITS] as const,
      );
      const drawMedian = median(out.frameMs);
      const pictureMedian = median(out.picture) * 1000;
      const picture95 = [...out.picture].sort((a, b) => a - b)[Math.floor(out.picture.length * 0.95)] * 1000;
      const screenMedian = median(out.screenOff);
      const screenMax = Math.max(...out.screenOff);
      console.log(
        `preview frame work: median ${drawMedian.toFixed(2)} ms (target < 8 ms) over ${out.frameMs.length} frames\n` +
          `drawn picture vs take position: median ${pictureMedian.toFixed(0)} ms, p95 ${picture95.toFixed(0)} ms (target ≤ 50 ms)\n` +
          `screen recording vs take: median ${screenMedian.toFixed(3)} s, max ${screenMax.toFixed(3)} s (target ≤ 0.15 s)`,
      );
      await page.context().close();
    },
    { iterations: 1, warmupIterations: 0, warmupTime: 0, time: 0 },
  );
});
