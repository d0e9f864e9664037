// Time from a batch of heard words to the updated cursor being painted, on the
// built prompter page in Chromium, over a 5,000-word script.
// Run (after `npx vite build`): npx vitest bench --run -c vitest.e2e.config.ts e2e/prompter-paint.bench.ts
// Not part of the test run. Prints median, p99 and max in ms and fails when the
// median is one frame (16 ms) or more, or the 99th percentile 50 ms or more.
//
// Words reach the run the way the browser recogniser delivers them: a stand-in
// SpeechRecognition in the page (developer flag "webSpeech") fires final results.
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { goLive, makeScript, quantile, seedPrompterPage, timeBatch } from "./paintBench";
import { rng } from "./rng";

const SCRIPT_WORDS = 5000;
const BATCHES = 400;

let served: Served;
let browser: Browser;
let page: Page;
const samples: number[] = [];
let fed = 0;
const script = makeScript(SCRIPT_WORDS, 7, true);
const rand = rng(11);

beforeAll(async () => {
  served = await serveDir();
  browser = await launchBrowser({ fakeMedia: true });
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await seedPrompterPage(ctx, script.body);
  page = await ctx.newPage();
  await page.goto(served.origin + "/prompter/play/bench");
  await goLive(page);
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (samples.length === 0) return;
  const median = quantile(samples, 0.5);
  const p99 = quantile(samples, 0.99);
  console.log(
    `heard words → painted cursor over ${SCRIPT_WORDS} words, ${samples.length} batches: ` +
      `median ${median.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms, max ${quantile(samples, 1).toFixed(2)} ms`,
  );
  if (!(median < 16) || !(p99 < 50)) {
    throw new Error(`too slow: median ${median.toFixed(2)} ms (must be < 16), p99 ${p99.toFixed(2)} ms (must be < 50)`);
  }
});

describe("prompter paint", () => {
  bench(
    "a batch of heard words to the painted cursor",
    async () => {
      if (fed >= script.words.length) return;
      const n = 1 + Math.floor(rand() * 3);
      const batch = script.words.slice(fed, fed + n);
      fed += batch.length;
      samples.push(await timeBatch(page, batch, fed - 1));
      // Words arrive a few times a second, not back to back.
      await new Promise((ok) => setTimeout(ok, 40 + rand() * 80));
    },
    { iterations: BATCHES, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
});
