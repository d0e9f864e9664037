// My voice in Chromium: the real cloning worker (with a stand-in model library
// served from this origin) on SwiftShader's WebGPU, the graphics check without
// an adapter, and the set-up dialog recording Chromium's fake microphone.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { buildFixturePage, CLIENT_DIR, DIST_DIR, launchBrowser, serveDir, type Route, type Served } from "./harness";
import { speechWav } from "./fixtures/audio";
import { cloneWorker } from "../scripts/cloneWorker";
import { voices } from "../scripts/voices";
import { consentLine, matchConsent } from "../src/voices/consent";
import { READING_PASSAGE } from "../src/voices/MyVoiceDialog";

const GPU = ["--enable-unsafe-webgpu", "--use-webgpu-adapter=swiftshader"];
const HUB_PATH = "/hub";
const LIBRARY = "/voice/clone/transformers.js";

let pageDir: string;
let served: Served;
const browsers: Browser[] = [];

/** Serves the stand-in library, or the real one from the build's copy when `real.on`. */
const real = { on: false, hub: [] as string[] };
const libraryRoute: Route = (req, res) => {
  const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
  if (path.startsWith(HUB_PATH + "/")) {
    real.hub.push(path.slice(HUB_PATH.length + 1));
    res.writeHead(404, { "content-type": "text/plain" }).end("Entry not found");
    return true;
  }
  if (!path.startsWith("/voice/clone/")) return false;
  const name = path.slice("/voice/clone/".length);
  const file = real.on ? join(DIST_DIR, "voice", "clone", name) : path === LIBRARY ? join(CLIENT_DIR, "e2e", "fixtures", "clone-library.js") : "";
  if (!file || !existsSync(file)) {
    res.writeHead(404).end();
    return true;
  }
  const type = name.endsWith(".wasm") ? "application/wasm" : "text/javascript; charset=utf-8";
  res.writeHead(200, { "content-type": type, "cache-control": "no-store" });
  res.end(readFileSync(file));
  return true;
};

beforeAll(async () => {
  pageDir = mkdtempSync(join(tmpdir(), "norvela-myvoice-page-"));
  served = await serveDir(pageDir, [libraryRoute]);
  // The model hub is a build-time setting, so the page is built once the server's address is known.
  await buildFixturePage("myvoice-page", pageDir, { plugins: [voices(), cloneWorker({ hub: served.origin + HUB_PATH })] });
}, 180_000);

afterAll(async () => {
  for (const b of browsers) await b.close();
  await served?.close();
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

async function launch(args: string[], audioFile?: string): Promise<Browser> {
  const browser = await launchBrowser({ audioFile, args });
  browsers.push(browser);
  return browser;
}

async function openPage(browser: Browser): Promise<Page> {
  const page = await browser.newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "myVoiceTest" in window);
  return page;
}

test("the worker answers load, encode and speak on SwiftShader's WebGPU with the model hub built in", async () => {
  const page = await openPage(await launch(GPU));
  const out = await page.evaluate(async () => {
    const v = (window as any).myVoiceTest.voices;
    const check = await v.checkGraphicsChip();
    const reports: { label: string; fraction: number | null }[] = [];
    const load = await v.loadMyVoiceEngine((r: any) => reports.push(r));
    const samples = new Float32Array(3 * 24_000).map((_, i) => 0.4 * Math.sin(i / 10));
    const enc = await v.cloneRequest("encode", { samples: samples.slice() });
    const spoken = await v.cloneRequest("speak", { text: "Hello there.", voice: enc.voice, exaggeration: 0.5 });
    const shapes = Object.fromEntries(
      Object.entries(enc.voice as Record<string, any>).map(([k, t]) => [k, [t.type, t.dims, t.data.constructor.name, t.data.length]]),
    );
    let failed = "";
    try {
      await v.cloneRequest("sing", {});
    } catch (e) {
      failed = (e as Error).message;
    }
    return { check, mb: v.engineDownloadMb(check), load, reports, shapes, spoken: [spoken.samples.constructor.name, spoken.samples.length], failed };
  });
  expect(out.check).toEqual({ ok: true, f16: false });
  expect(out.mb).toBe(725);
  expect(out.load).toEqual({ device: "webgpu", dtype: "q4", mb: 725 });
  expect(out.reports.at(-1)).toEqual({ label: "Starting the voice engine…", fraction: 1 });
  expect(out.reports.some((r) => r.label === "Downloading the voice engine (725 MB, once)")).toBe(true);
  expect(out.shapes).toEqual({
    audio_features: ["float32", [1, 2, 4], "Float32Array", 8],
    audio_tokens: ["int64", [1, 3], "BigInt64Array", 3],
    speaker_embeddings: ["float32", [1, 192], "Float32Array", 192],
    speaker_features: ["float32", [1, 3, 80], "Float32Array", 240],
  });
  // 100 ms of silence, 240 samples a character, 200 ms of silence.
  expect(out.spoken).toEqual(["Float32Array", 2_400 + 240 * "Hello there.".length + 4_800]);
  expect(out.failed).toBe("Unknown request: sing");
  // The worker and its library came from this origin, with the hub written in at build time.
  expect(served.requests).toContain("/voice/clone-worker.js");
  expect(served.requests).toContain(LIBRARY);
  const worker = await (await fetch(served.origin + "/voice/clone-worker.js")).text();
  expect(worker).toContain(`const MODEL_HUB = ${JSON.stringify(served.origin + HUB_PATH)};`);
  await page.close();
}, 60_000);

test("the real library, copied into the app's build, loads in the worker and asks only the built-in hub", async () => {
  // The app build (dist/) holds the worker's copy of the library and its runtime.
  for (const name of ["transformers.js", "ort-wasm-simd-threaded.asyncify.mjs", "ort-wasm-simd-threaded.asyncify.wasm"]) {
    expect(existsSync(join(DIST_DIR, "voice", "clone", name)), name).toBe(true);
  }
  expect(readFileSync(join(DIST_DIR, "voice", "clone-worker.js"), "utf8")).toContain('const MODEL_HUB = "https://huggingface.co";');
  real.on = true;
  real.hub.length = 0;
  try {
    const page = await openPage(await launch(GPU));
    const failed = await page.evaluate(async () => {
      try {
        await (window as any).myVoiceTest.voices.loadMyVoiceEngine();
        return "loaded";
      } catch (e) {
        return (e as Error).message;
      }
    });
    // It found the adapter and went to the hub for the model, which this hub does not have.
    expect(failed).toBe(`Could not locate file: "${served.origin}${HUB_PATH}/ResembleAI/chatterbox-turbo-ONNX/resolve/main/config.json".`);
    expect(real.hub).toEqual(["ResembleAI/chatterbox-turbo-ONNX/resolve/main/config.json"]);
    expect(served.requests.filter((p) => p.startsWith("/voice/clone/"))).toContain("/voice/clone/transformers.js");
    await page.close();
  } finally {
    real.on = false;
  }
}, 60_000);

test("without an adapter the dialog shows only the reason and the graphics-chip note", async () => {
  const page = await openPage(await launch([]));
  await page.evaluate(() => (window as any).myVoiceTest.open());
  const dialog = page.getByRole("dialog", { name: "My voice" });
  await dialog.getByText("No graphics chip was found that can run it.").waitFor();
  await expect(
    dialog.getByText("Your voice is copied on your own computer, so it needs a graphics chip that your browser can use.").count(),
  ).resolves.toBe(1);
  await expect(dialog.getByRole("button", { name: "Start" }).count()).resolves.toBe(0);
  await expect(dialog.getByRole("textbox").count()).resolves.toBe(0);
  await page.close();
}, 30_000);

describe("recording the consent line", () => {
  const NAME = "Sam";
  const consent = consentLine(NAME);
  const words = (text: string) => text.replace(/[.,]/g, "").split(/\s+/);

  async function startRecording(page: Page, heard: string[]) {
    await page.evaluate((w) => (window as any).myVoiceTest.heard.words.push(...w), heard);
    await page.evaluate(() => (window as any).myVoiceTest.open());
    const dialog = page.getByRole("dialog", { name: "My voice" });
    const field = dialog.getByRole("textbox", { name: "Your name (for the consent line)" });
    await field.fill(NAME);
    const start = dialog.getByRole("button", { name: "Start" });
    await expect.poll(() => start.isEnabled()).toBe(true);
    await start.click();
    await dialog.getByText(consent).waitFor();
    await dialog.getByRole("button", { name: "● Record" }).click();
    return dialog;
  }

  async function stopAfter(page: Page, seconds: number) {
    const dialog = page.getByRole("dialog", { name: "My voice" });
    const stop = dialog.getByRole("button", { name: "Stop" });
    await stop.waitFor();
    expect(await stop.isDisabled()).toBe(true);
    // Ten seconds of sound must be heard first; a loaded machine opens the microphone late.
    await expect.poll(() => stop.isEnabled(), { timeout: 45_000 }).toBe(true);
    expect(Number((await dialog.locator(".mv-seconds").innerText()).replace("s", ""))).toBeGreaterThanOrEqual(10);
    await page.waitForTimeout(Math.max(0, (seconds - 10) * 1000));
    await stop.click();
  }

  async function storedProfile(page: Page) {
    return page.evaluate(async () => {
      const t = (window as any).myVoiceTest;
      const record = await t.getStudioFile("my-voice-profile");
      return record ? { name: record.name, type: record.type, size: record.blob.size, profile: record.profile } : null;
    });
  }

  async function alertText(page: Page) {
    const alert = page.getByRole("dialog", { name: "My voice" }).getByRole("alert");
    await alert.waitFor({ timeout: 30_000 });
    return alert.innerText();
  }

  const step = (page: Page) => page.getByRole("dialog", { name: "My voice" }).getAttribute("data-step");

  test("too little speech is turned back before anything is transcribed", async () => {
    const page = await openPage(await launch(GPU, speechWav(consent) + "%noloop"));
    await startRecording(page, words(consent));
    await stopAfter(page, 10.5);
    expect(await alertText(page)).toBe("That was too short. Read the consent line and the whole passage, then tap Stop.");
    expect(await step(page)).toBe("record");
    expect(await page.evaluate(() => (window as any).myVoiceTest.heard.samples)).toBe(0);
    expect(await storedProfile(page)).toBeNull();
  }, 120_000);

  test("a recording without the consent line is not made into a voice", async () => {
    const passage = READING_PASSAGE + " " + READING_PASSAGE;
    const page = await openPage(await launch(GPU, speechWav(passage) + "%noloop"));
    expect(matchConsent(words(passage)).ok).toBe(false);
    await startRecording(page, words(passage));
    await stopAfter(page, 14);
    expect(await alertText(page)).toBe(
      "Norvela didn’t clearly hear the consent line. Read it out at the start, then the passage, and try again.",
    );
    expect(await step(page)).toBe("record");
    const heard = await page.evaluate(() => (window as any).myVoiceTest.heard);
    expect(heard.rates).toEqual([16_000]);
    expect(heard.samples).toBeGreaterThan(14 * 16_000);
    expect(await storedProfile(page)).toBeNull();
  }, 120_000);

  test("a refused microphone records nothing and says how to allow it", async () => {
    const page = await openPage(await launch([...GPU, "--use-fake-device-for-media-stream", "--deny-permission-prompts"]));
    const dialog = await startRecording(page, []);
    expect(await alertText(page)).toBe("Norvela couldn’t use your microphone. Allow it in your browser’s settings and try again.");
    expect(await step(page)).toBe("record");
    await expect(dialog.getByRole("button", { name: "● Record" }).isEnabled()).resolves.toBe(true);
    await expect(dialog.getByRole("button", { name: "Stop" }).count()).resolves.toBe(0);
  }, 30_000);

  test("a passing recording is heard back, kept only on Keep, and Record again asks for the name", async () => {
    const spoken = consent + " " + READING_PASSAGE;
    const page = await openPage(await launch(GPU, speechWav(spoken) + "%noloop"));
    const dialog = await startRecording(page, words(spoken));
    await stopAfter(page, 13);
    await expect.poll(() => step(page), { timeout: 60_000 }).toBe("listen");
    await dialog.getByText("Here’s your voice reading a test line.", { exact: false }).waitFor();
    await expect.poll(() => dialog.locator("audio.mv-player").count(), { timeout: 30_000 }).toBe(1);
    expect(await dialog.locator("audio.mv-player").evaluate((a: HTMLAudioElement) => a.src.startsWith("blob:") && a.controls && a.autoplay)).toBe(true);
    await expect(dialog.getByRole("alert").count()).resolves.toBe(0);
    expect(await storedProfile(page)).toBeNull();

    await dialog.getByRole("button", { name: "Keep my voice" }).click();
    await page.getByText("closed").waitFor();
    const kept = await storedProfile(page);
    expect(kept).toMatchObject({ name: "my-voice.wav", type: "audio/wav", profile: { name: NAME, engine: "chatterbox-turbo" } });
    expect(kept!.profile.consentHeard).toBe(words(spoken).slice(0, 20).join(" "));
    expect(Object.keys(kept!.profile.voice).sort()).toEqual(["audio_features", "audio_tokens", "speaker_embeddings", "speaker_features"]);
    expect(kept!.profile).not.toHaveProperty("sample");
    expect((kept!.size - 44) % 2).toBe(0);
    expect(kept!.size).toBeGreaterThan(44 + 2 * 24_000 * 8);

    await page.evaluate(() => (window as any).myVoiceTest.open());
    await dialog.getByText(/^Your voice is set up for Sam, made /).waitFor();
    await dialog.getByRole("button", { name: "Record again" }).click();
    expect(await step(page)).toBe("intro");
    await expect(dialog.getByRole("textbox", { name: "Your name (for the consent line)" }).inputValue()).resolves.toBe(NAME);
  }, 180_000);
});
