// The real speech engine in Chromium's speech worker: its files are served at
// /voice/engine/, it loads with our Node look-alike and answers "init".
import { afterAll, beforeAll, expect, test } from "vitest";
import { existsSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { CLIENT_DIR, launchBrowser, serveDir, type Served } from "./harness";
import { buildSpeechPage, junkPack, packRoute, tinyModelPack, type GeneratedPack } from "./fixtures/speechPage";

let outDir: string;
let served: Served;
let browser: Browser;
let junk: GeneratedPack;
let tiny: GeneratedPack;
let pack: GeneratedPack | null = null;
let blockEngine = false;

beforeAll(async () => {
  outDir = await buildSpeechPage();
  junk = junkPack();
  tiny = tinyModelPack();
  pack = junk;
  const { route } = packRoute(() => pack);
  served = await serveDir(outDir, [
    route,
    (req, res) => {
      if (blockEngine && req.url?.startsWith("/voice/engine/")) {
        res.writeHead(404).end();
        return true;
      }
      return false;
    },
  ]);
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  junk?.remove();
  tiny?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function openPage(): Promise<Page> {
  const page = await browser.newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "speechTest" in window);
  return page;
}

type T = { speechTest: any };

test("the engine loads in the worker and refuses a pack whose files are not models", async () => {
  pack = junk;
  const page = await openPage();
  const result = await page.evaluate(async () => {
    const t = (window as unknown as T).speechTest;
    await t.pack.downloadVoicePack();
    try {
      await t.engine.startSpeechWorker();
      return { ok: true };
    } catch (e: any) {
      return { ok: false, name: e.name, message: e.message };
    }
  });
  expect(result).toEqual({ ok: false, name: "EngineError", message: "The speech engine failed to start." });
  // The worker fetched the engine under the served names.
  for (const name of ["sherpa-onnx-wasm-main-asr.js", "sherpa-onnx-asr.js", "sherpa-onnx-wasm-main-asr.wasm"]) {
    expect(served.requests).toContain("/voice/engine/" + name);
  }
  await page.close();
}, 120_000);

test("an engine that cannot be fetched fails to load; the next start tries afresh", async () => {
  pack = junk;
  const page = await openPage();
  const attempt = () =>
    page.evaluate(async () => {
      const t = (window as unknown as T).speechTest;
      await t.pack.downloadVoicePack();
      try {
        await t.engine.startSpeechWorker();
        return "ready";
      } catch (e: any) {
        return `${e.name}: ${e.message}`;
      }
    });
  blockEngine = true;
  try {
    expect(await attempt()).toBe("EngineError: The speech engine failed to load (404).");
  } finally {
    blockEngine = false;
  }
  expect(await attempt()).toBe("EngineError: The speech engine failed to start.");
  await page.close();
}, 120_000);

test("the product build serves the engine and the capture worklet", () => {
  const dist = join(CLIENT_DIR, "dist");
  for (const name of [
    "voice/engine/sherpa-onnx-wasm-main-asr.js",
    "voice/engine/sherpa-onnx-wasm-main-asr.wasm",
    "voice/engine/sherpa-onnx-asr.js",
    "voice/capture-worklet.js",
  ]) {
    expect(existsSync(join(dist, name)), name).toBe(true);
  }
  expect(statSync(join(dist, "voice/engine/sherpa-onnx-wasm-main-asr.wasm")).size).toBeGreaterThan(1_000_000);
});

test("with a working pack the engine answers ready and transcribes recorded samples", async () => {
  pack = tiny;
  const page = await openPage();
  const result = await page.evaluate(async () => {
    const t = (window as unknown as T).speechTest;
    await t.pack.downloadVoicePack();
    const first = await t.engine.startSpeechWorker();
    const again = await t.engine.startSpeechWorker();
    // Two bursts of sound in 3 s of silence, then 2 s of silence alone.
    const rate = 16000;
    const bursts = new Float32Array(rate * 3);
    for (let i = 0; i < bursts.length; i++) {
      const s = i / rate;
      bursts[i] = (s > 0.5 && s < 1.2) || (s > 2 && s < 2.4) ? 0.5 * Math.sin(i * 0.3) : 0;
    }
    const heard = await t.engine.transcribeSamples(bursts, rate);
    const quiet = await t.engine.transcribeSamples(new Float32Array(rate * 2), rate);
    return { same: first === again, heard, quiet };
  });
  expect(result.same).toBe(true);
  expect(result.heard.length).toBeGreaterThanOrEqual(2);
  expect(new Set(result.heard)).toEqual(new Set(["hello"]));
  expect(result.quiet).toEqual([]);
  await page.close();
}, 120_000);

test("word times come from the engine's tokens and continue across an endpoint", async () => {
  pack = tiny;
  const page = await openPage();
  const times = await page.evaluate(async () => {
    const t = (window as unknown as T).speechTest;
    await t.pack.downloadVoicePack();
    const worker = await t.engine.startSpeechWorker();
    const rate = 16000;
    // Sound at 0.5–1.2 s and 2.6–3.0 s: the 1.4 s between is past the 0.8 s endpoint.
    const audio = new Float32Array(rate * 4);
    for (let i = 0; i < audio.length; i++) {
      const s = i / rate;
      audio[i] = (s > 0.5 && s < 1.2) || (s > 2.6 && s < 3.0) ? 0.5 * Math.sin(i * 0.3) : 0;
    }
    const got: number[] = [];
    let done: () => void = () => {};
    const pong = new Promise<void>((ok) => (done = ok));
    const listen = (e: MessageEvent) => {
      if (e.data.type === "words") got.push(...e.data.times);
      if (e.data.type === "pong") done();
    };
    worker.addEventListener("message", listen);
    worker.postMessage({ type: "reset" });
    for (let at = 0; at < audio.length; at += 1600) {
      const frame = audio.slice(at, at + 1600);
      worker.postMessage({ type: "audio", sampleRate: rate, samples: frame }, [frame.buffer]);
    }
    worker.postMessage({ type: "ping" });
    await pong;
    worker.removeEventListener("message", listen);
    return got;
  });
  const first = times.filter((s) => s < 2);
  const second = times.filter((s) => s >= 2);
  expect(first.length).toBeGreaterThan(0);
  expect(second.length).toBeGreaterThan(0);
  for (const s of first) expect(s).toBeGreaterThan(0.3), expect(s).toBeLessThan(1.5);
  // A new segment is counted from the audio received when the endpoint fired,
  // so its times may run late by the decoder's look-ahead (a few hundred ms).
  for (const s of second) expect(s).toBeGreaterThan(2.4), expect(s).toBeLessThan(3.6);
  await page.close();
}, 120_000);
