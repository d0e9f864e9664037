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
import { rng } from "./rng";

const SCRIPT_WORDS = 5000;
const BATCHES = 400;

function makeScript(): { body: string; words: string[] } {
  const rand = rng(7);
  const letters = "etaoinshrdlcumwfgypbvk";
  const words: string[] = [];
  const paras: string[] = [];
  let para: string[] = [];
  while (words.length < SCRIPT_WORDS) {
    let w = "";
    const len = 3 + Math.floor(rand() * 7);
    for (let k = 0; k < len; k++) w += letters[Math.floor(rand() * letters.length)];
    words.push(w);
    para.push(w + (rand() < 0.08 ? "." : ""));
    if (rand() < 0.02) para.push("[pause]");
    if (para.length >= 45 + Math.floor(rand() * 20)) {
      paras.push(para.join(" "));
      para = [];
    }
  }
  if (para.length) paras.push(para.join(" "));
  return { body: paras.join("\n\n"), words };
}

let served: Served;
let browser: Browser;
let page: Page;
const samples: number[] = [];
let fed = 0;
const script = makeScript();
const rand = rng(11);

beforeAll(async () => {
  served = await serveDir();
  browser = await launchBrowser({ fakeMedia: true });
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await ctx.addInitScript((body: string) => {
    const now = Date.now();
    localStorage.setItem("norvela.tab.seeded", "true");
    localStorage.setItem(
      "norvela.tab.scripts",
      JSON.stringify([{ id: "bench", title: "Bench", folder: "", tags: [], body, createdAt: now, updatedAt: now }]),
    );
    localStorage.setItem("norvela.tab.mic", '"granted"');
    localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: true, simulatedVoice: false }));
    type Result = { isFinal: boolean; length: number; 0: { transcript: string } };
    class StandInRecognition {
      lang = "";
      continuous = false;
      interimResults = false;
      onresult: ((e: { resultIndex: number; results: Result[] }) => void) | null = null;
      onerror: ((e: { error: string }) => void) | null = null;
      onend: (() => void) | null = null;
      results: Result[] = [];
      start() {
        (window as unknown as { recognition: StandInRecognition }).recognition = this;
      }
      abort() {}
      say(words: string[]) {
        this.results.push({ isFinal: true, length: 1, 0: { transcript: words.join(" ") } });
        this.onresult?.({ resultIndex: this.results.length - 1, results: this.results });
      }
    }
    (window as unknown as { SpeechRecognition: unknown }).SpeechRecognition = StandInRecognition;
  }, script.body);
  page = await ctx.newPage();
  await page.goto(served.origin + "/prompter/play/bench");
  await page.getByRole("button", { name: "Start" }).click();
  await page.locator(".tb-count").click(); // a tap goes live at once
  await page.waitForFunction(() => "recognition" in window);
  // Word spans by script word (directions are spans too).
  await page.evaluate(() => {
    const w = window as unknown as { wordSpans: Element[] };
    w.wordSpans = Array.from(document.querySelectorAll(".pr-w:not(.pr-d)"));
  });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (samples.length === 0) return;
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const median = at(0.5);
  const p99 = at(0.99);
  console.log(
    `heard words → painted cursor over ${SCRIPT_WORDS} words, ${samples.length} batches: ` +
      `median ${median.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`,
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
      const last = fed - 1;
      const ms = await page.evaluate(
        ({ batch, last }) =>
          new Promise<number>((resolve) => {
            const w = window as unknown as { recognition: { say(words: string[]): void }; wordSpans: Element[] };
            const target = w.wordSpans[last];
            const t0 = performance.now();
            w.recognition.say(batch);
            // Painted: the next frame that starts with the word marked has rendered (a
            // message posted from its animation callback runs after its paint).
            const painted = () => {
              const ch = new MessageChannel();
              ch.port1.onmessage = () => resolve(performance.now() - t0);
              ch.port2.postMessage(0);
            };
            const frame = () => {
              if (target.classList.contains("pr-s")) painted();
              else requestAnimationFrame(frame);
            };
            // The page's own update lands in a microtask; look after it, then wait for a frame.
            queueMicrotask(() => requestAnimationFrame(frame));
          }),
        { batch, last },
      );
      samples.push(ms);
      // Words arrive a few times a second, not back to back.
      await new Promise((ok) => setTimeout(ok, 40 + rand() * 80));
    },
    { iterations: BATCHES, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
});
