// The Studio in Chromium as a new user meets it: a take recorded with fake devices opened
// from the prompter's toast and exported, take downloads, opening takes, recovery, deletes,
// and a voice-over from the tiny test voice model heard in the exported sound.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Download, Page } from "playwright-core";
import { build } from "vite";
import { speechWav } from "./fixtures/audio";
import { HUB_PATH, hubRoute, makeHub } from "./fixtures/voicesPage";
import { CLIENT_DIR, launchBrowser, serveDir, type Served } from "./harness";
import { testCameraFile } from "./fixtures/camera";

const SPEECH = "Three cheap upgrades fixed my printer. The first one costs almost nothing, and it changed every print I made after it.";
const SAMPLE_TITLE = "Three cheap upgrades that fixed my 3D printer";

let work: string;
let hubDir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-studio-"));
  hubDir = makeHub();
  const appDir = join(work, "app");
  served = await serveDir(appDir, [hubRoute(hubDir).route]);
  // The model hub is fixed when the page is built, so the app is built once the stand-in's address is known.
  const before = process.env.VITE_MODEL_HUB;
  process.env.VITE_MODEL_HUB = served.origin + HUB_PATH;
  try {
    await build({ configFile: join(CLIENT_DIR, "vite.config.ts"), root: CLIENT_DIR, logLevel: "error", build: { outDir: appDir, emptyOutDir: true } });
  } finally {
    if (before === undefined) delete process.env.VITE_MODEL_HUB;
    else process.env.VITE_MODEL_HUB = before;
  }
  const camera = testCameraFile(work, 6);
  browser = await launchBrowser({
    fakeMedia: true,
    audioFile: speechWav(SPEECH),
    args: [`--use-file-for-fake-video-capture=${camera}`, "--autoplay-policy=no-user-gesture-required"],
  });
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
  if (hubDir) rmSync(hubDir, { recursive: true, force: true });
});

async function withPage<T>(fn: (page: Page, ctx: BrowserContext) => Promise<T>) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true });
  await ctx.addInitScript(() => {
    localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true }));
  });
  try {
    return await fn(await ctx.newPage(), ctx);
  } finally {
    await ctx.close();
  }
}

const poll = <T>(fn: () => Promise<T> | T, timeout = 15_000) => expect.poll(fn, { timeout });

const pathOf = (page: Page) => new URL(page.url()).pathname;

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Rec = Record<string, any>;

/** Writes records straight into the Studio database, as an earlier visit would have left them. */
async function seed(page: Page, stores: { takes?: Rec[]; projects?: Rec[]; files?: { id: string; type: string; bytes: number[] | string }[]; chunks?: { takeId: string; n: number; bytes: string; type: string }[] }) {
  await page.goto(served.origin + "/studio");
  await page.getByRole("heading", { name: "Studio" }).waitFor();
  await page.evaluate(
    (s) =>
      new Promise<void>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const db = r.result;
          const tx = db.transaction(["takes", "projects", "files", "chunks"], "readwrite");
          for (const t of s.takes ?? []) tx.objectStore("takes").put(t);
          for (const p of s.projects ?? []) tx.objectStore("projects").put(p);
          const blob = (bytes: number[] | string, type: string) =>
            new Blob([typeof bytes === "string" ? Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0)) : new Uint8Array(bytes)], { type });
          for (const f of s.files ?? []) tx.objectStore("files").put({ id: f.id, name: "take", type: f.type, blob: blob(f.bytes, f.type) });
          for (const c of s.chunks ?? []) tx.objectStore("chunks").put({ takeId: c.takeId, n: c.n, blob: blob(c.bytes, c.type) });
          tx.oncomplete = () => {
            db.close();
            ok();
          };
          tx.onerror = () => fail(tx.error);
        };
      }),
    stores,
  );
  await page.reload();
  await page.getByRole("heading", { name: "Studio" }).waitFor();
}

async function storeKeys(page: Page, store: string): Promise<string[]> {
  return page.evaluate(
    (name) =>
      new Promise<string[]>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction(name).objectStore(name).getAllKeys();
          q.onsuccess = () => {
            r.result.close();
            ok(q.result.map(String));
          };
        };
      }),
    store,
  );
}

const timeline = (duration: number) => ({ duration, words: [], levels: { step: 0.1, rms: [] }, cursor: [] });

function takeRecord(id: string, title: string, over: Rec = {}): Rec {
  return {
    id, scriptId: "s", title, scriptBody: "", createdAt: Date.now(), duration: 3, mime: "video/webm",
    width: 640, height: 360, size: 4, status: "ready", timeline: timeline(3), ...over,
  };
}

function projectRecord(id: string, title: string, updatedAt: number, over: Rec = {}): Rec {
  return {
    id, title, createdAt: updatedAt, updatedAt, aspect: "16:9", clips: [], overlays: [], music: null,
    captions: { on: true, style: "bar" }, cleanup: { fillers: true, pauses: true, retakes: true },
    audio: { preset: "natural", denoise: false, normalize: true }, voiceovers: [], ...over,
  };
}

async function save(download: Download, name: string): Promise<string> {
  const file = join(work, name);
  await download.saveAs(file);
  return file;
}

function streams(file: string): { codec_type: string; height?: number }[] {
  return JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_streams", "-of", "json", file], { encoding: "utf8" })).streams;
}

const RATE = 48_000;

/** Files of running or unsaved exports in the page's private file system. */
async function exportFiles(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    const names: string[] = [];
    try {
      const dir = await root.getDirectoryHandle("norvela-export");
      // eslint-disable-next-line @typescript-eslint/no-explicit-any
      for await (const name of (dir as any).keys()) names.push(name as string);
    } catch {
      // No export has run yet.
    }
    return names;
  });
}

async function voiceOvers(page: Page, id: string): Promise<Rec[]> {
  return page.evaluate(
    (pid) =>
      new Promise<Rec[]>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction("projects").objectStore("projects").get(pid);
          q.onsuccess = () => {
            r.result.close();
            ok(q.result?.voiceovers ?? []);
          };
        };
      }),
    id,
  );
}

/** Mono samples of a file's sound, decoded by ffmpeg. */
function pcm(file: string): Int16Array {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-i", file, "-ac", "1", "-ar", String(RATE), "-f", "s16le", "-"], { maxBuffer: 64 << 20 });
  return new Int16Array(raw.buffer, raw.byteOffset, raw.length >> 1);
}

const rms = (s: Int16Array) => Math.sqrt(s.reduce((sum, x) => sum + x * x, 0) / Math.max(1, s.length));

describe("Studio", () => {
  test("a new user records a take, opens it from the toast and exports an MP4", async () => {
    await withPage(async (page) => {
      await page.goto(served.origin + "/prompter");
      await page.getByRole("button", { name: new RegExp(SAMPLE_TITLE) }).first().click();
      await page.getByRole("button", { name: "Send to prompter" }).click();
      await page.getByRole("button", { name: "Start" }).waitFor();
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await poll(() => record.getAttribute("aria-pressed")).toBe("true");
      await page.getByRole("button", { name: "Start" }).click();
      await page.locator(".tb-count").waitFor({ state: "detached", timeout: 10_000 });
      await page.waitForTimeout(3500);
      const end = page.getByRole("button", { name: "End take" });
      if (!(await end.isVisible())) await page.locator(".pr").click({ position: { x: 500, y: 300 } });
      await end.click();
      await page.locator(".tb-toast").getByText("Edit in Studio").click({ timeout: 20_000 });
      await poll(() => pathOf(page)).toMatch(/^\/studio\/[0-9a-f-]{36}$/);

      await page.locator(".st-primary", { hasText: "Export" }).click();
      const dialog = page.getByRole("dialog", { name: "Export" });
      await expect(dialog.getByRole("button", { name: "Video", exact: true }).getAttribute("aria-pressed")).resolves.toBe("true");
      expect(await dialog.getByRole("group", { name: "Quality" }).getByRole("button").allInnerTexts()).toHaveLength(2);
      await dialog.getByRole("button", { name: /^720p/ }).click();
      await dialog.getByRole("button", { name: "Export video" }).click();
      const link = dialog.getByRole("link", { name: "Download MP4" });
      await link.waitFor({ timeout: 90_000 });
      const href = (await link.getAttribute("href"))!;
      const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
      expect(download.suggestedFilename()).toBe(SAMPLE_TITLE.replace(/[^A-Za-z0-9_\- ]/g, "") + ".mp4");
      const file = await save(download, "export.mp4");
      const found = streams(file);
      expect(found.map((s) => s.codec_type).sort()).toEqual(["audio", "video"]);
      expect(found.find((s) => s.codec_type === "video")?.height).toBe(720);
      execFileSync("ffmpeg", ["-v", "error", "-xerror", "-i", file, "-f", "null", "-"]);

      // Closing the dialog lets the file's address go.
      expect(await page.evaluate((u) => fetch(u).then((r) => r.ok), href)).toBe(true);
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
      expect(await page.evaluate((u) => fetch(u).then(() => "read", () => "gone"), href)).toBe("gone");
      await poll(() => exportFiles(page)).toEqual([]);

      // Leaving while an export runs stops it and leaves no file behind.
      await page.locator(".st-primary", { hasText: "Export" }).click();
      await dialog.getByRole("button", { name: "Export video" }).click();
      await poll(() => exportFiles(page).then((f) => f.length)).toBeGreaterThan(0);
      // "/studio/new/…" replaced itself, so one step back is the prompter.
      await page.goBack();
      await poll(() => pathOf(page)).toMatch(/^\/prompter\/play\//);
      await poll(() => exportFiles(page)).toEqual([]);
    });
  }, 180_000);

  test("a screen take downloads the screen, then its voice 600 ms later, under its title", async () => {
    await withPage(async (page) => {
      const screenBytes = [1, 2, 3, 4, 5];
      const voiceBytes = [9, 8, 7];
      await seed(page, {
        takes: [takeRecord("sc", "Demo: part #1", { mime: "audio/webm;codecs=opus", screen: { mime: "video/webm", width: 1920, height: 1080, size: 5, sound: true } })],
        files: [
          { id: "sc:screen", type: "video/webm", bytes: screenBytes },
          { id: "sc", type: "audio/webm", bytes: voiceBytes },
        ],
      });
      const row = page.locator(".st-take-row", { hasText: "Demo: part #1" });
      expect(await row.locator(".st-tag").innerText()).toBe("SCREEN");
      const got: { name: string; at: number; download: Download }[] = [];
      page.on("download", (d) => got.push({ name: d.suggestedFilename(), at: Date.now(), download: d }));
      await row.getByRole("button", { name: "Download" }).click();
      await poll(() => got.length).toBe(2);
      expect(got.map((g) => g.name)).toEqual(["Demo part 1 - screen.webm", "Demo part 1 - voice.webm"]);
      const gap = got[1].at - got[0].at;
      expect(gap).toBeGreaterThanOrEqual(450);
      expect(gap).toBeLessThan(2500);
      expect([...readFileSync(await save(got[0].download, "s.webm"))]).toEqual(screenBytes);
      expect([...readFileSync(await save(got[1].download, "v.webm"))]).toEqual(voiceBytes);
    });
  });

  test("a take's route opens its most recently changed edit, replacing itself", async () => {
    await withPage(async (page) => {
      const clip = { id: "c", takeId: "t2", manualCuts: [], restored: [] };
      await seed(page, {
        takes: [takeRecord("t2", "Twice used")],
        projects: [projectRecord("older", "Older", 1000, { clips: [clip] }), projectRecord("newer", "Newer", 2000, { clips: [clip] })],
      });
      await page.goto(served.origin + "/studio/new/t2");
      await poll(() => pathOf(page)).toBe("/studio/newer");
      await page.goBack();
      await poll(() => pathOf(page)).toBe("/studio");
      await page.goto(served.origin + "/studio/new/none");
      await page.getByText("That take isn’t on this device.").waitFor();
    });
  });

  test("a take left recording by a closed page is recovered", async () => {
    await withPage(async (page) => {
      await seed(page, {
        takes: [takeRecord("lost", "Left open", { status: "recording", size: 0 })],
        chunks: [
          { takeId: "lost", n: 0, bytes: btoa("first "), type: "video/webm" },
          { takeId: "lost", n: 1, bytes: btoa("second"), type: "video/webm" },
        ],
      });
      const row = page.locator(".st-take-row", { hasText: "Left open" });
      await row.getByRole("button", { name: "Recover" }).click();
      await page.locator(".st-take-row", { hasText: "Left open (recovered)" }).getByRole("button", { name: "Edit" }).waitFor();
      expect(await storeKeys(page, "chunks")).toEqual([]);
      expect(await storeKeys(page, "files")).toContain("lost");
    });
  });

  test("deleting an edit keeps its takes; deleting a take removes its file", async () => {
    await withPage(async (page) => {
      await seed(page, {
        takes: [takeRecord("keep", "Kept take")],
        files: [{ id: "keep", type: "video/webm", bytes: [1] }],
        projects: [projectRecord("gone", "Old edit", 5, { clips: [{ id: "c", takeId: "keep", manualCuts: [], restored: [] }] })],
      });
      const asked: string[] = [];
      page.on("dialog", (d) => {
        asked.push(d.message());
        void d.accept();
      });
      await page.locator(".st-card", { hasText: "Old edit" }).getByRole("button", { name: "Delete" }).click();
      await page.getByText("EDITS").waitFor({ state: "detached" });
      expect(await storeKeys(page, "takes")).toEqual(["keep"]);
      await page.locator(".st-take-row", { hasText: "Kept take" }).getByRole("button", { name: "Delete" }).click();
      await page.getByText("No takes yet").waitFor();
      expect(asked).toEqual(["Delete the edit “Old edit”? Your takes are kept.", "Delete “Kept take”? The recording is removed from this device."]);
      expect(await storeKeys(page, "files")).not.toContain("keep");
    });
  });

  test("a voice-over from the test voice model is heard in the exported sound", async () => {
    await withPage(async (page) => {
      await seed(page, { projects: [projectRecord("vo", "Narration", 1)] });
      await page.goto(served.origin + "/studio/vo");
      await page.getByTitle("An AI voice reads your text, made on this device").click();
      const voice = page.getByRole("dialog", { name: "Voice-over" });
      await voice.getByLabel("Voice-over text").fill("Hello there. This is a test.");
      await voice.getByRole("button", { name: "Add at playhead" }).click();
      await voice.waitFor({ state: "detached", timeout: 60_000 });
      await poll(() => storeKeys(page, "files")).toHaveLength(1);
      const [firstFile] = await storeKeys(page, "files");
      await poll(() => voiceOvers(page, "vo")).toHaveLength(1);
      const [first] = await voiceOvers(page, "vo");

      // Replacing the line keeps its id and place; its old sound file goes.
      await page.locator(".st-inspector").getByRole("button", { name: "Edit", exact: true }).click();
      await voice.getByText("Edit voice-over").waitFor();
      await voice.getByLabel("Voice-over text").fill("Hello again. This is the second test.");
      await voice.getByRole("button", { name: "Replace" }).click();
      await voice.waitFor({ state: "detached", timeout: 60_000 });
      await poll(() => voiceOvers(page, "vo").then((v) => v.map((x) => x.text))).toEqual(["Hello again. This is the second test."]);
      const [second] = await voiceOvers(page, "vo");
      expect(second).toMatchObject({ id: first.id, start: first.start });
      expect(second.fileId).not.toBe(first.fileId);
      await poll(() => storeKeys(page, "files")).toEqual([second.fileId]);
      expect(firstFile).toBe(first.fileId);

      await page.locator(".st-primary", { hasText: "Export" }).click();
      const dialog = page.getByRole("dialog", { name: "Export" });
      expect(await dialog.getByRole("button", { name: /Sound only/ }).getAttribute("aria-pressed")).toBe("true");
      await dialog.getByRole("button", { name: "Export sound" }).click();
      const link = dialog.getByRole("link", { name: /^Download / });
      await link.waitFor({ timeout: 60_000 });
      const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
      const samples = pcm(await save(download, download.suggestedFilename()));
      // The test model speaks a few samples per sound, so the line is short: all of the file is the line.
      const line = (await voiceOvers(page, "vo"))[0].length;
      expect(line).toBeGreaterThan(0);
      const inLine = samples.subarray(0, Math.max(1, Math.floor(line * RATE)));
      expect(rms(inLine)).toBeGreaterThan(100);
    });
  }, 120_000);
});
