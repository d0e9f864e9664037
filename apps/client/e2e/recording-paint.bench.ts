// Whether recording a 1080p take slows the prompter: heard words → painted cursor on
// the built prompter page in Chromium, first without recording, then while Chromium's
// built-in fake camera records at 1920 × 1080, and the longest main-thread tasks meanwhile.
// Run (after `npx vite build`): npx vitest bench --run -c vitest.e2e.config.ts e2e/recording-paint.bench.ts
// Not part of the test run. Prints both medians and the 99th-percentile task, and fails
// when the recording median is more than 1.5 × the plain one or that task is 50 ms or more.
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { goLive, makeScript, quantile, seedPrompterPage, timeBatch } from "./paintBench";
import { rng } from "./rng";

const SCRIPT_WORDS = 3000;
const BATCHES = 250;

const script = makeScript(SCRIPT_WORDS, 5, false);
let served: Served;
let browser: Browser;

interface Run {
  page: Page;
  fed: number;
  samples: number[];
  rand: () => number;
}
const runs: Record<"plain" | "recording", Run | null> = { plain: null, recording: null };

async function openRun(recording: boolean): Promise<Run> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  await seedPrompterPage(ctx, script.body);
  await ctx.addInitScript(() => {
    // Gaps between turns of a message loop: each is about the length of the tasks run between.
    const gaps: number[] = [];
    (window as unknown as { taskGaps: number[] }).taskGaps = gaps;
    const ch = new MessageChannel();
    let last = performance.now();
    ch.port1.onmessage = () => {
      const t = performance.now();
      gaps.push(t - last);
      last = t;
      setTimeout(() => ch.port2.postMessage(0), 0);
    };
    ch.port2.postMessage(0);
    // Tasks of 50 ms and more, as the browser itself reports them.
    const long: number[] = [];
    (window as unknown as { longTasks: number[] }).longTasks = long;
    try {
      new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration))).observe({ type: "longtask" });
    } catch {
      // No long-task reports in this browser: the gaps alone tell.
    }
  });
  const page = await ctx.newPage();
  await page.goto(served.origin + "/prompter/play/bench");
  if (recording) {
    await page.locator(".tb-rec-btn").first().click();
    await page.waitForFunction(() => document.querySelector(".tb-rec-btn")?.getAttribute("aria-pressed") === "true", null, {
      timeout: 20_000,
    });
  }
  await goLive(page);
  await page.evaluate(() => {
    (window as unknown as { taskGaps: number[] }).taskGaps.length = 0;
    (window as unknown as { longTasks: number[] }).longTasks.length = 0;
  });
  return { page, fed: 0, samples: [], rand: rng(recording ? 13 : 11) };
}

async function feed(run: Run): Promise<void> {
  if (run.fed >= script.words.length) return;
  const n = 1 + Math.floor(run.rand() * 3);
  const batch = script.words.slice(run.fed, run.fed + n);
  run.fed += batch.length;
  const last = run.fed - 1;
  const ms = await timeBatch(run.page, batch, last);
  run.samples.push(ms);
  await new Promise((ok) => setTimeout(ok, 40 + run.rand() * 80));
}

let taskP99 = NaN;
let longTasks = 0;
let recordedHeight = 0;

beforeAll(async () => {
  served = await serveDir();
  browser = await launchBrowser({ fakeMedia: true });
}, 60_000);

afterAll(async () => {
  const plain = runs.plain?.samples ?? [];
  const rec = runs.recording?.samples ?? [];
  await browser?.close();
  await served?.close();
  if (!plain.length || !rec.length) return;
  const a = quantile(plain, 0.5);
  const b = quantile(rec, 0.5);
  console.log(
    `heard words → painted cursor, median: ${a.toFixed(2)} ms without recording, ${b.toFixed(2)} ms recording ` +
      `${recordedHeight}p (${(b / a).toFixed(2)}×, at most 1.5×); main-thread task p99 while recording ` +
      `${taskP99.toFixed(2)} ms (under 50 ms), ${longTasks} tasks of 50 ms or more`,
  );
  if (!(b <= 1.5 * a) || !(taskP99 < 50)) throw new Error("recording slows the prompter too much");
});

describe("prompter paint while recording", () => {
  bench(
    "without recording",
    async () => {
      runs.plain ??= await openRun(false);
      await feed(runs.plain);
    },
    { iterations: BATCHES, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
  bench(
    "recording the 1080p fake camera",
    async () => {
      if (!runs.recording) {
        await runs.plain?.page.context().close();
        runs.recording = await openRun(true);
      }
      await feed(runs.recording);
      if (runs.recording.samples.length === BATCHES) {
        const page = runs.recording.page;
        taskP99 = quantile(await page.evaluate(() => (window as unknown as { taskGaps: number[] }).taskGaps), 0.99);
        longTasks = await page.evaluate(() => (window as unknown as { longTasks: number[] }).longTasks.length);
        recordedHeight = await page.evaluate(() => {
          const v = document.querySelector<HTMLVideoElement>(".tb-preview video");
          return v ? v.videoHeight : 0;
        });
      }
    },
    { iterations: BATCHES, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
});
