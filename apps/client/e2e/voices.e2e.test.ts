// The stock voices in Chromium through the real model-loading library and
// ONNX Runtime in its own worker, against a tiny model on a stand-in hub.
import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dictionary } from "cmu-pronouncing-dictionary";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { buildVoicesPage, HUB_PATH, hubRoute, makeHub, tokenIds, type HubControl } from "./fixtures/voicesPage";
import { splitForSpeech, textToPhonemes } from "../src/voices/phonemes";
import { makeLookup } from "../src/voices/pronunciations";

const VOICE_MESSAGE = "Couldn’t download that voice. Check your connection.";
const STYLE_FILE = "onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/voices/af_heart.bin";

let hubDir: string;
let pageDir: string;
let served: Served;
let control: HubControl;
let browser: Browser;
let ids: Map<string, number>;
const lookup = makeLookup(dictionary);

beforeAll(async () => {
  hubDir = makeHub();
  ids = tokenIds(hubDir);
  const hub = hubRoute(hubDir);
  control = hub.control;
  // The hub is a build-time setting, so the page is built once the server's address is known.
  pageDir = mkdtempSync(join(tmpdir(), "norvela-voices-page-"));
  served = await serveDir(pageDir, [hub.route]);
  await buildVoicesPage(served.origin + HUB_PATH, pageDir);
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (hubDir) rmSync(hubDir, { recursive: true, force: true });
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

beforeEach(() => {
  control.asked.length = 0;
  control.fail.clear();
});

interface Spoken {
  samples?: number[];
  rate?: number;
  error?: string;
  reports: { label: string; fraction: number | null }[];
}

async function open(context?: BrowserContext): Promise<Page> {
  const page = await (context ?? (await browser.newContext())).newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "voicesTest" in window);
  return page;
}

function speak(page: Page, text: string, voice: string, speed = 1): Promise<Spoken> {
  return page.evaluate(
    async ([text, voice, speed]) => {
      const voices = await (window as any).voicesTest.load();
      const reports: Spoken["reports"] = [];
      try {
        const r = await voices.speakWithVoice(text, voice, speed, (x: Spoken["reports"][number]) => reports.push(x));
        return { samples: Array.from(r.samples as Float32Array), rate: r.rate, reports };
      } catch (e) {
        return { error: (e as Error).message, reports };
      }
    },
    [text, voice, speed] as const,
  );
}

/** What the tiny model answers for one chunk: the style row times the speed, then the token ids. */
function expectedChunk(chunk: string, speed: number): number[] {
  const phonemes = textToPhonemes(chunk, lookup);
  const tokens = [0, ...[...phonemes].map((c) => ids.get(c) ?? 0), 0].slice(0, 512);
  const row = Math.min(509, tokens.length - 2);
  return [...new Array(256).fill(Math.fround(row * speed)), ...tokens];
}

test("speaks two chunks through the worker with a pause between them, reporting progress in order", async () => {
  const context = await browser.newContext();
  const page = await open(context);
  const workers: string[] = [];
  page.on("worker", (w) => workers.push(w.url()));
  const text =
    "Norvela follows your voice while you read, so the script moves on as you speak each line. " +
    "It listens on this device, and nothing you say ever leaves it for a server somewhere else. " +
    "In 1905 the first teleprompters didn't exist; by 2005 they were everywhere, 50% cheaper! R&D at NASA's labs helped.";
  const chunks = splitForSpeech(text, 280);
  expect(chunks).toHaveLength(2);

  const out = await speak(page, text, "af_heart", 1.5);
  expect(out.error).toBeUndefined();
  expect(out.rate).toBe(24_000);
  expect(out.samples).toEqual([...expectedChunk(chunks[0], 1.5), ...new Array(6000).fill(0), ...expectedChunk(chunks[1], 1.5)]);

  const labels = out.reports.map((r) => r.label);
  const ready = labels.indexOf("Voice model ready");
  expect(ready).toBeGreaterThan(0);
  for (const r of out.reports.slice(0, ready)) {
    expect(r.label).toMatch(/^Downloading the voice model \(\d+ MB, once\)$/);
    expect(r.fraction === null || (r.fraction >= 0 && r.fraction <= 1)).toBe(true);
  }
  expect(out.reports.slice(ready)).toEqual([
    { label: "Voice model ready", fraction: 1 },
    { label: "Speaking part 1 of 2", fraction: 0 },
    { label: "Speaking part 2 of 2", fraction: 0.5 },
    { label: "Done", fraction: 1 },
  ]);

  // The runtime ran in its own worker and came from this origin, not a CDN.
  expect(workers.some((url) => url.startsWith(served.origin + "/assets/"))).toBe(true);
  expect(served.requests).toContain("/ort/ort-wasm-simd-threaded.jsep.wasm");
  expect(control.asked.filter((p) => p === STYLE_FILE)).toHaveLength(1);

  // After a reload the style file comes from the page's cache.
  control.asked.length = 0;
  await page.reload();
  await page.waitForFunction(() => "voicesTest" in window);
  const again = await speak(page, "Hello, world!", "af_heart");
  expect(again.samples).toEqual(expectedChunk("Hello, world!", 1));
  expect(control.asked).not.toContain(STYLE_FILE);
  const cached = await page.evaluate(async () => (await (await caches.open("norvela-voices-v1")).keys()).map((r) => r.url));
  expect(cached).toEqual([`${served.origin}${HUB_PATH}/${STYLE_FILE}`]);
  await context.close();
}, 180_000);

test("a long chunk is truncated by the tokenizer and still uses style row 509", async () => {
  const page = await open();
  const text = Array.from({ length: 30 }, () => "7777777").join(" ");
  const out = await speak(page, text, "bm_george");
  expect(textToPhonemes(text, lookup).length).toBeGreaterThan(600);
  expect(out.samples).toHaveLength(256 + 512);
  expect(out.samples!.slice(0, 256).every((v) => v === 509)).toBe(true);
  expect(out.samples).toEqual(expectedChunk(text, 1));
  await page.context().close();
}, 120_000);

test("an unknown voice fails with its message, and a failed model load is tried again", async () => {
  const page = await open();
  const unknown = await speak(page, "Hello.", "zz_nobody");
  expect(unknown.error).toBe(VOICE_MESSAGE);
  expect(control.asked).toContain("onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/voices/zz_nobody.bin");
  await page.context().close();

  const fresh = await open();
  // Only this page's asks: the first page may have begun loading the model before its voice failed.
  const askedBefore = control.asked.length;
  control.fail.add("onnx/model_quantized.onnx");
  const failed = await speak(fresh, "Hello.", "af_heart");
  expect(failed.error).toBeTruthy();
  expect(failed.error).not.toBe(VOICE_MESSAGE);
  control.fail.clear();
  const retried = await speak(fresh, "Hello.", "af_heart");
  expect(retried.error).toBeUndefined();
  expect(retried.samples).toEqual(expectedChunk("Hello.", 1));
  const modelAsks = control.asked.slice(askedBefore).filter((p) => p.endsWith("onnx/model_quantized.onnx"));
  expect(modelAsks.length).toBe(2);
  await fresh.context().close();
}, 120_000);
