// Shared pieces of the prompter paint benchmarks: a seeded script, the page set-up
// with a stand-in recogniser, and the heard-words → painted-cursor measurement.
import type { BrowserContext, Page } from "playwright-core";
import { rng } from "./rng";

export interface BenchScript {
  body: string;
  words: string[];
}

/** Random words in paragraphs; `marks` adds full stops and "[pause]" directions. */
export function makeScript(count: number, seed: number, marks: boolean): BenchScript {
  const rand = rng(seed);
  const letters = "etaoinshrdlcumwfgypbvk";
  const words: string[] = [];
  const paras: string[] = [];
  let para: string[] = [];
  while (words.length < count) {
    let w = "";
    const len = 3 + Math.floor(rand() * 7);
    for (let k = 0; k < len; k++) w += letters[Math.floor(rand() * letters.length)];
    words.push(w);
    if (!marks) {
      para.push(w);
      if (para.length >= 50) {
        paras.push(para.join(" "));
        para = [];
      }
      continue;
    }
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

/**
 * Seeds the reader with the script as "bench" and puts a stand-in SpeechRecognition
 * in the page (developer flag "webSpeech"): `recognition.say(words)` fires a final result,
 * the way the browser recogniser delivers words.
 */
export async function seedPrompterPage(ctx: BrowserContext, body: string): Promise<void> {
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
  }, body);
}

/** Starts the run, goes live at once and notes the script's word spans (directions are spans too). */
export async function goLive(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Start" }).click();
  await page.locator(".tb-count").click(); // a tap goes live at once
  await page.waitForFunction(() => "recognition" in window);
  await page.evaluate(() => {
    const w = window as unknown as { wordSpans: Element[] };
    w.wordSpans = Array.from(document.querySelectorAll(".pr-w:not(.pr-d)"));
  });
}

/** Says the batch and resolves with the ms until a frame showing word `last` marked has painted. */
export function timeBatch(page: Page, batch: string[], last: number): Promise<number> {
  return page.evaluate(
    ({ batch, last }) =>
      new Promise<number>((resolve) => {
        const w = window as unknown as { recognition: { say(words: string[]): void }; wordSpans: Element[] };
        const target = w.wordSpans[last];
        const t0 = performance.now();
        w.recognition.say(batch);
        // Painted: a message posted from the animation callback runs after that frame's paint.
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
}

export const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
