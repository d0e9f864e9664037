// The prompter on the real speech worker path: Chromium's fake microphone →
// capture worklet → speech worker → "words" → follower → cursor. The engine is a
// small stand-in served only by this test (no model, no voice pack content): it
// "hears" the next script word for every 0.3 s of sound it is fed.
import { rmSync } from "node:fs";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { buildAppVariant, launchBrowser, serveDir, type Route, type Served } from "./harness";
import { speechWav } from "./fixtures/audio";
import { junkPack, packRoute, type GeneratedPack } from "./fixtures/speechPage";

let served: Served;
let appDir = "";
let browser: Browser;
let pack: GeneratedPack | null = null;
let heardWords: string[] = [];

const FAKE_LOADER = `
var Module = function (settings) {
  setTimeout(function () { settings.onRuntimeInitialized(); }, 0);
  return Promise.resolve(settings);
};`;

// The recogniser: a segment of words grows by one for each 0.3 s of audio with sound in it.
const fakeRecogniser = (words: string[]) => `
var FAKE_WORDS = ${JSON.stringify(words)};
var nextWord = 0;
function createOnlineRecognizer(module, config) {
  return {
    handle: 1,
    createStream: function () {
      var stream = { segment: [], loud: 0 };
      stream.acceptWaveform = function (rate, samples) {
        var sum = 0;
        for (var i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
        if (Math.sqrt(sum / Math.max(1, samples.length)) > 0.002) stream.loud += samples.length;
        while (stream.loud >= rate * 0.3 && nextWord < FAKE_WORDS.length) {
          stream.loud -= rate * 0.3;
          stream.segment.push(FAKE_WORDS[nextWord++]);
        }
      };
      return stream;
    },
    isReady: function () { return false; },
    decode: function () {},
    isEndpoint: function () { return false; },
    reset: function (stream) { stream.segment = []; stream.loud = 0; },
    getResult: function (stream) { return { text: stream.segment.join(" ") }; },
  };
}`;

const engineRoute: Route = (req, res) => {
  const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
  let body: string | null = null;
  if (path === "/voice/engine/sherpa-onnx-wasm-main-asr.js") body = FAKE_LOADER;
  else if (path === "/voice/engine/sherpa-onnx-asr.js") body = fakeRecogniser(heardWords);
  if (body === null) return false;
  res.writeHead(200, { "content-type": "text/javascript; charset=utf-8", "cache-control": "no-store" });
  res.end(body);
  return true;
};

beforeAll(async () => {
  pack = junkPack();
  const { route } = packRoute(() => pack);
  // The app as built with a voice pack, whether or not this machine could fetch one.
  appDir = await buildAppVariant({ voicePack: true });
  served = await serveDir(appDir, [engineRoute, route]);
  browser = await launchBrowser({
    audioFile: speechWav(
      "Hey, I'm Sam. If your prints keep failing at layer three, it's probably not your fault. It's the printer, and today I'm showing you three cheap upgrades.",
    ),
  });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  pack?.remove();
  if (appDir) rmSync(appDir, { recursive: true, force: true });
});

test("recognised words from the speech worker move the prompter's cursor", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  try {
    const page = await ctx.newPage();
    await page.goto(served.origin + "/prompter/play/tablet-sample");
    const banner = page.getByRole("status").filter({ hasText: "Voice tracking needs the free voice pack" });
    await banner.waitFor();

    // The engine will "hear" the script's own words, directions left out.
    heardWords = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".pr-w:not(.pr-d)")).map((el) => (el.textContent ?? "").trim()),
    );
    expect(heardWords.length).toBeGreaterThan(100);

    await banner.getByRole("button", { name: "Download" }).click();
    await page.getByRole("status").filter({ hasText: "Voice pack ready." }).waitFor({ timeout: 30_000 });
    await page.getByRole("status").getByRole("button", { name: "OK" }).click();

    await page.getByRole("button", { name: "Start" }).click();
    const dialog = page.getByRole("dialog", { name: "Microphone permission" });
    await dialog.getByRole("button", { name: "Allow microphone" }).click();
    await page.locator(".tb-count").waitFor();
    await page.locator(".tb-count").waitFor({ state: "detached", timeout: 10_000 });
    await expect.poll(() => page.locator(".tb-status .pill").innerText()).toContain("LISTENING");
    expect(await page.evaluate(() => localStorage.getItem("norvela.tab.mic"))).toBe('"granted"');

    const read = () => page.evaluate(() => document.querySelectorAll(".pr-w.pr-s").length);
    await expect.poll(read, { timeout: 20_000, interval: 250 }).toBeGreaterThanOrEqual(12);
    // The cursor went through the follower: it rests after a heard word, past any direction.
    const first = await read();
    await expect.poll(read, { timeout: 10_000 }).toBeGreaterThan(first);
    expect(served.requests).toContain("/voice/engine/sherpa-onnx-asr.js");
    expect(await page.locator(".tb-status .pill").innerText()).toContain("LISTENING");
  } finally {
    await ctx.close();
  }
}, 90_000);
