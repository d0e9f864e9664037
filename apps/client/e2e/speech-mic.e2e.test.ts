// The capture road with Chromium's fake microphone: frames from the capture
// worklet reach the speech worker, a refused microphone, stopping mid-start,
// and the microphone check's verdicts.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { buildSpeechPage, packRoute, tinyModelPack, type GeneratedPack } from "./fixtures/speechPage";
import { silenceWav, speechWav } from "./fixtures/audio";

let outDir: string;
let served: Served;
let pack: GeneratedPack;
const browsers: Browser[] = [];

beforeAll(async () => {
  outDir = await buildSpeechPage();
  pack = tinyModelPack();
  served = await serveDir(outDir, [packRoute(() => pack).route]);
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close();
  await served?.close();
  pack?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function openPage(browser: Browser): Promise<Page> {
  const page = await browser.newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "speechTest" in window);
  return page;
}

const OK_TEXTS = [
  "A bit quiet, but it should work. Closer is better.",
  "Very loud. Move back a little if words come out distorted.",
  "Sounds good. Voice tracking will hear you clearly.",
];

async function runMicCheck(page: Page) {
  const row = page.locator(".tb-mic-check");
  await row.getByRole("button", { name: "Check mic" }).click();
  await expect.poll(() => row.getByRole("button", { name: "Listening…" }).isDisabled()).toBe(true);
  await expect(row.getByText("Read a line out loud… the mic is on for this check only").count()).resolves.toBe(1);
  await expect(row.getByRole("meter", { name: "Mic level" }).count()).resolves.toBe(1);
  const verdict = row.getByRole("status");
  await verdict.waitFor({ timeout: 15_000 });
  await expect(row.getByRole("button", { name: "Check again" }).count()).resolves.toBe(1);
  await expect(row.getByRole("meter").count()).resolves.toBe(0);
  return { text: await verdict.innerText(), color: await verdict.evaluate((el) => (el as HTMLElement).style.color) };
}

describe("with speech on the microphone", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchBrowser({
      audioFile: speechWav("Good evening. This is a test of the voice following prompter, reading a line out loud."),
    });
    browsers.push(browser);
  });

  test("the capture worklet delivers 1,600-sample frames at 16 kHz to the worker", async () => {
    const page = await openPage(browser);
    const result = await page.evaluate(async () => {
      const t = (window as any).speechTest;
      t.useRecordingWorker();
      const words: string[] = [];
      const levels: number[] = [];
      const source = new t.engine.SpeechEngineSource({
        onWords: (w: string[]) => words.push(...w),
        onError: (e: Error) => words.push("error:" + e.message),
        onLevel: (l: number) => levels.push(l),
      });
      await source.start();
      await new Promise((ok) => setTimeout(ok, 1500));
      source.stop();
      await new Promise((ok) => setTimeout(ok, 200));
      return { words, levels, rate: t.engine.sharedAudioContext().sampleRate, live: t.liveTracks() };
    });
    expect(result.rate).toBe(16000);
    expect(result.words.length).toBeGreaterThanOrEqual(8);
    expect(new Set(result.words)).toEqual(new Set(["frame:1600@16000"]));
    // One level per frame; a frame still in flight to the worker when capture stops may miss its echo.
    expect(Math.abs(result.levels.length - result.words.length)).toBeLessThanOrEqual(1);
    expect(Math.max(...result.levels)).toBeGreaterThan(0.01);
    expect(result.live).toBe(0);
    await page.close();
  });

  test("a word the worker sends without a time reaches the take timeline untimed, so it counts as heard on arrival", async () => {
    const page = await openPage(browser);
    const result = await page.evaluate(async () => {
      const t = (window as any).speechTest;
      const worker = `onmessage = (e) => {
        const m = e.data;
        if (m.type === "init") postMessage({ type: "ready" });
        else if (m.type === "audio") postMessage({ type: "words", words: ["frame"], times: [] });
        else if (m.type === "ping") postMessage({ type: "pong" });
      };`;
      t.engine.setSpeechWorkerFactoryForTests(
        () => new Worker(URL.createObjectURL(new Blob([worker], { type: "text/javascript" }))),
        async () => [],
      );
      const heard: [number | undefined, number][] = [];
      t.connectRecording({
        timelineRecorder: { active: true, heard: (_w: string[], times: (number | undefined)[]) => heard.push([times[0], performance.now()]) },
      });
      const source = new t.engine.SpeechEngineSource({ onWords: () => {}, onError: () => {} });
      await source.start();
      await new Promise((ok) => setTimeout(ok, 1200));
      source.stop();
      t.connectRecording({ timelineRecorder: { active: false, heard() {} } });
      return heard;
    });
    // Frames arrive ten times a second; none is stamped with the audio start.
    expect(result.length).toBeGreaterThanOrEqual(5);
    expect(result.every(([time]) => time === undefined || time === null)).toBe(true);
    await page.close();
  });

  test("the real engine hears the microphone's speech and times its words on the page's clock", { timeout: 60_000 }, async () => {
    const page = await openPage(browser);
    const result = await page.evaluate(async () => {
      const t = (window as any).speechTest;
      await t.pack.downloadVoicePack();
      const words: string[] = [];
      const errors: string[] = [];
      const heard: number[] = [];
      t.connectRecording({
        timelineRecorder: { active: true, heard: (_w: string[], times: number[]) => heard.push(...times) },
      });
      const source = new t.engine.SpeechEngineSource({
        onWords: (w: string[]) => words.push(...w),
        onError: (e: Error) => errors.push(e.message),
      });
      const before = performance.now();
      await source.start();
      for (let i = 0; i < 200 && words.length < 3; i++) await new Promise((ok) => setTimeout(ok, 100));
      source.stop();
      t.connectRecording({ timelineRecorder: { active: false, heard() {} } });
      return { words, errors, heard, before, after: performance.now(), live: t.liveTracks() };
    });
    expect(result.errors).toEqual([]);
    expect(result.words.length, JSON.stringify(result)).toBeGreaterThanOrEqual(3);
    expect(new Set(result.words)).toEqual(new Set(["hello"]));
    expect(result.heard).toHaveLength(result.words.length);
    for (const at of result.heard) {
      expect(at, JSON.stringify(result)).toBeGreaterThan(result.before - 500);
      expect(at, JSON.stringify(result)).toBeLessThan(result.after);
    }
    expect(result.live).toBe(0);
    await page.close();
  });

  test("stopping while starting leaves no live track, whether waiting for the worker or the microphone", async () => {
    const page = await openPage(browser);
    const result = await page.evaluate(async () => {
      const t = (window as any).speechTest;
      const make = (words: string[]) =>
        new t.engine.SpeechEngineSource({ onWords: (w: string[]) => words.push(...w), onError: () => {} });
      const out: Record<string, unknown> = {};

      // Stopped while the worker is still starting.
      t.useRecordingWorker(300);
      const early: string[] = [];
      const a = make(early);
      const aStart = a.start();
      a.stop();
      await aStart;
      await new Promise((ok) => setTimeout(ok, 500));
      out.early = { words: early.length, opened: t.opened.length, live: t.liveTracks() };

      // Stopped while the microphone is opening.
      t.micDelay.ms = 400;
      const late: string[] = [];
      const b = make(late);
      const bStart = b.start();
      setTimeout(() => b.stop(), 100);
      await bStart;
      await new Promise((ok) => setTimeout(ok, 600));
      out.late = { words: late.length, opened: t.opened.length, live: t.liveTracks() };
      t.micDelay.ms = 0;
      return out;
    });
    expect(result.early).toEqual({ words: 0, opened: 0, live: 0 });
    expect(result.late).toEqual({ words: 0, opened: 1, live: 0 });
    await page.close();
  });

  test("while a take records, it listens to the take's track, feeds the timeline and leaves the track running", async () => {
    const page = await openPage(browser);
    const result = await page.evaluate(async () => {
      const t = (window as any).speechTest;
      t.useRecordingWorker();
      const take: MediaStream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const heard: { words: string[]; times: number[] }[] = [];
      t.connectRecording({
        recordingStream: () => take,
        timelineRecorder: { active: true, heard: (words: string[], times: number[]) => heard.push({ words, times }) },
      });
      const before = performance.now();
      const source = new t.engine.SpeechEngineSource({ onWords: () => {}, onError: () => {} });
      await source.start();
      await new Promise((ok) => setTimeout(ok, 800));
      source.stop();
      t.connectRecording({ recordingStream: () => null, timelineRecorder: { active: false, heard() {} } });
      const takeLive = take.getAudioTracks()[0].readyState;
      const opened = t.opened.length;
      take.getTracks().forEach((tr) => tr.stop());
      return { heard, takeLive, opened, before, after: performance.now() };
    });
    // Only the take's own stream was opened, and it is still live after stop.
    expect(result.opened).toBe(1);
    expect(result.takeLive).toBe("live");
    expect(result.heard.length).toBeGreaterThanOrEqual(3);
    // Word time 0 maps to the moment the first frame began, on the page's clock.
    const firsts = result.heard.map((h) => h.times[0]);
    expect(new Set(firsts).size).toBe(1);
    expect(firsts[0]).toBeGreaterThan(result.before - 200);
    expect(firsts[0]).toBeLessThan(result.after);
    await page.close();
  });

  test("the microphone check hears the speech", async () => {
    const page = await openPage(browser);
    const { text, color } = await runMicCheck(page);
    expect(OK_TEXTS).toContain(text);
    expect(color).toBe("var(--online-text-dark)");
    expect(await page.evaluate(() => (window as any).speechTest.liveTracks())).toBe(0);
    expect(await page.evaluate(() => (window as any).speechTest.sources.probeMicPermission())).toBe("granted");
    await page.close();
  }, 30_000);
});

// Chromium's fake device adds a faint dither (about 4e-5) to a silent file, so
// silence here reads as "very quiet"; exact zeros are covered by the unit test.
test("with a silent microphone the check says it is far too quiet", async () => {
  const browser = await launchBrowser({ audioFile: silenceWav() });
  browsers.push(browser);
  const page = await openPage(browser);
  const { text, color } = await runMicCheck(page);
  expect(text).toBe("Very quiet. Move closer, or pick a different mic in your device settings.");
  expect(color).toBe("var(--amber)");
}, 30_000);

test("a refused microphone gives MicDeniedError and the check's permission sentence", async () => {
  const browser = await launchBrowser({ args: ["--use-fake-device-for-media-stream", "--deny-permission-prompts"] });
  browsers.push(browser);
  const page = await openPage(browser);
  const result = await page.evaluate(async () => {
    const t = (window as any).speechTest;
    t.useRecordingWorker();
    const source = new t.engine.SpeechEngineSource({ onWords: () => {}, onError: () => {} });
    try {
      await source.start();
      return { started: true };
    } catch (e: any) {
      return {
        name: e.name,
        message: e.message,
        isMicDenied: e instanceof t.engine.MicDeniedError,
        live: t.liveTracks(),
        probe: await t.sources.probeMicPermission(),
      };
    }
  });
  expect(result).toEqual({ name: "MicDeniedError", message: "mic", isMicDenied: true, live: 0, probe: "denied" });

  const row = page.locator(".tb-mic-check");
  await row.getByRole("button", { name: "Check mic" }).click();
  await expect
    .poll(() => row.getByRole("status").innerText())
    .toBe("Norvela isn’t allowed to use the mic. Allow it in your browser or device settings.");
  await expect(row.getByRole("button", { name: "Check again" }).isEnabled()).resolves.toBe(true);
});
