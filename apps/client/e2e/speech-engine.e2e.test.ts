// The real speech engine in Chromium's speech worker: its files are served at
// /voice/engine/, it loads with our Node look-alike and answers "init".
import { afterAll, beforeAll, expect, test } from "vitest";
import { existsSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { CLIENT_DIR, launchBrowser, serveDir, type Served } from "./harness";
import { buildSpeechPage, junkPack, packRoute, type GeneratedPack } from "./fixtures/speechPage";

let outDir: string;
let served: Served;
let browser: Browser;
let pack: GeneratedPack | null = null;
let blockEngine = false;

beforeAll(async () => {
  outDir = await buildSpeechPage();
  pack = junkPack();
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
  pack?.remove();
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
