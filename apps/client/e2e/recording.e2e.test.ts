// Recording takes on the prompter in Chromium with fake capture devices: a
// portrait camera file and a spoken microphone, slice writes the database refuses,
// a refused camera, a screen share that ends mid-take, and a take left by a reload
// and recovered afterwards.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { build } from "vite";
import { newProjectFromTake, type Take } from "../src/record/studioDb";
import { speechWav } from "./fixtures/audio";
import { heldRecorders, holdTakeRecorders, letGoRecorders, slicesAfterLetGo } from "./fixtures/heldRecorder";
import { CLIENT_DIR, launchBrowser, serveDir, type Route, type Served } from "./harness";

const SPEECH =
  "Three cheap upgrades fixed my printer. The first one costs almost nothing, and it changed every print I made after it. " +
  "The second one took ten minutes. The third one I should have done on day one.";

let work: string;
let recoverDir: string;
let served: Served;
let browser: Browser;
let deniedBrowser: Browser;

/** Serves the recovery page under /recover/ on the app's own origin, so it sees the same database. */
function recoverRoute(dir: string): Route {
  return (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (!url.pathname.startsWith("/recover/")) return false;
    let rel = url.pathname.slice("/recover/".length) || "index.html";
    rel = normalize(rel).replace(/^(\.\.[/\\])+/, "");
    try {
      const body = readFileSync(join(dir, rel));
      const type = extname(rel) === ".js" ? "text/javascript" : "text/html; charset=utf-8";
      res.writeHead(200, { "content-type": type, "cache-control": "no-store" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
    return true;
  };
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-recording-"));
  recoverDir = join(work, "recover");
  await build({
    configFile: false,
    logLevel: "error",
    base: "/recover/",
    root: join(CLIENT_DIR, "e2e", "fixtures", "recover-page"),
    publicDir: false,
    build: { outDir: recoverDir, emptyOutDir: true },
  });
  // A portrait camera: 360 × 640 at 30 frames a second.
  const camera = join(work, "camera.y4m");
  execFileSync("ffmpeg", [
    "-v",
    "error",
    "-f",
    "lavfi",
    "-i",
    "testsrc2=size=360x640:rate=30",
    "-t",
    "6",
    "-pix_fmt",
    "yuv420p",
    camera,
  ]);
  const voice = speechWav(SPEECH);
  served = await serveDir(undefined, [recoverRoute(recoverDir)]);
  const media = [`--use-file-for-fake-video-capture=${camera}`, "--autoplay-policy=no-user-gesture-required"];
  browser = await launchBrowser({ fakeMedia: true, audioFile: voice, args: media });
  // Fake devices but no automatic yes: the browser refuses the camera.
  deniedBrowser = await launchBrowser({ args: ["--use-fake-device-for-media-stream", "--deny-permission-prompts"] });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await deniedBrowser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function withPage<T>(fn: (page: Page, ctx: BrowserContext) => Promise<T>, from = browser) {
  const ctx = await from.newContext({ viewport: { width: 1180, height: 820 } });
  await ctx.addInitScript(() => {
    localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true }));
  });
  try {
    return await fn(await ctx.newPage(), ctx);
  } finally {
    await ctx.close();
  }
}

// Opening devices and saving takes can take seconds on a loaded machine.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 15_000 });

const SAMPLE_TITLE = "Three cheap upgrades that fixed my 3D printer";

async function openSample(page: Page) {
  await page.goto(served.origin + "/prompter");
  await page
    .getByRole("button", { name: new RegExp(SAMPLE_TITLE) })
    .first()
    .click();
  await page.getByRole("button", { name: "Send to prompter" }).click();
  await page.getByRole("button", { name: "Start" }).waitFor();
}

async function goLive(page: Page) {
  await page.getByRole("button", { name: "Start" }).click();
  await page.locator(".tb-count").waitFor({ state: "detached", timeout: 10_000 });
}

async function endTake(page: Page) {
  const end = page.getByRole("button", { name: "End take" });
  if (!(await end.isVisible())) await page.locator(".pr").click({ position: { x: 500, y: 300 } });
  await end.click();
}

/** Takes in the page's database, read raw. */
async function storedTakes(page: Page): Promise<Take[]> {
  return page.evaluate(
    () =>
      new Promise<Take[]>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction("takes").objectStore("takes").getAll();
          q.onsuccess = () => {
            // Blobs (the thumbnail) don't cross; keep their size.
            ok(
              q.result.map((t: Take & { thumb?: Blob }) => ({
                ...t,
                thumb: t.thumb ? ({ size: t.thumb.size } as unknown as Blob) : undefined,
              })),
            );
            r.result.close();
          };
        };
      }),
  );
}

/** A stored file's bytes, read out of the page. */
async function storedFile(page: Page, id: string): Promise<Buffer> {
  const b64 = await page.evaluate(
    (fileId) =>
      new Promise<string | null>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction("files").objectStore("files").get(fileId);
          q.onsuccess = async () => {
            r.result.close();
            if (!q.result) return ok(null);
            const bytes = new Uint8Array(await (q.result.blob as Blob).arrayBuffer());
            let text = "";
            for (let i = 0; i < bytes.length; i += 0x8000)
              text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            ok(btoa(text));
          };
        };
      }),
    id,
  );
  if (b64 === null) throw new Error("no stored file " + id);
  return Buffer.from(b64, "base64");
}

interface Probe {
  codecs: string[];
  width?: number;
  height?: number;
  lastPacket: number;
}

/** The longest stretch without a picture in a file: a hole shows as a jump in the video's timestamps. */
function longestVideoGap(file: string): number {
  const out = execFileSync(
    "ffprobe",
    ["-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0", file],
    {
      encoding: "utf8",
      maxBuffer: 64 * 1024 * 1024,
    },
  );
  const times = out
    .split("\n")
    .map(Number)
    .filter((t) => Number.isFinite(t))
    .sort((x, y) => x - y);
  let gap = 0;
  for (let i = 1; i < times.length; i++) gap = Math.max(gap, times[i] - times[i - 1]);
  return gap;
}

/** What ffprobe finds in the bytes; decoding them whole must also succeed. */
function probe(bytes: Buffer, name: string): Probe {
  const file = join(work, name);
  writeFileSync(file, bytes);
  const info = JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-show_streams", "-of", "json", file], { encoding: "utf8" }),
  );
  const packets = execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file],
    {
      encoding: "utf8",
      maxBuffer: 64 * 1024 * 1024,
    },
  );
  let lastPacket = 0;
  for (const line of packets.split("\n")) {
    const [pts, dur] = line.split(",").map(Number);
    if (Number.isFinite(pts)) lastPacket = Math.max(lastPacket, pts + (Number.isFinite(dur) ? dur : 0));
  }
  execFileSync("ffmpeg", ["-v", "error", "-xerror", "-i", file, "-f", "null", "-"]);
  const video = info.streams.find((s: { codec_type: string }) => s.codec_type === "video");
  return {
    codecs: info.streams.map((s: { codec_type: string }) => s.codec_type).sort(),
    width: video?.width,
    height: video?.height,
    lastPacket,
  };
}

/**
 * Makes the page's database refuse slice writes in the pattern the test sets, as a full or
 * failing disk does: "all" of them, "alternate" (every other one) or "none".
 */
async function refusingSlices(ctx: BrowserContext, page: Page) {
  await ctx.addInitScript(() => {
    const w = window as unknown as { refuse: string; refusedSlices: number; slicesIn: Record<number, number> };
    w.refuse = "none";
    w.refusedSlices = 0;
    w.slicesIn = {};
    let tries = 0;
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (this: IDBObjectStore, ...args: Parameters<typeof put>) {
      if (this.name !== "chunks") return put.apply(this, args);
      if (w.refuse === "all" || (w.refuse === "alternate" && tries++ % 2 === 0)) {
        w.refusedSlices++;
        throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      }
      // The camera file's slices handed to the database, by number, with their sizes.
      const slice = args[0] as { takeId: string; n: number; blob: Blob };
      const req = put.apply(this, args);
      if (!slice.takeId.includes(":")) req.addEventListener("success", () => (w.slicesIn[slice.n] = slice.blob.size));
      return req;
    };
  });
  const set = (mode: "all" | "alternate" | "none") =>
    page.evaluate((m) => ((window as unknown as { refuse: string }).refuse = m), mode);
  return Object.assign(set, {
    count: () => page.evaluate(() => (window as unknown as { refusedSlices: number }).refusedSlices),
    /** The sizes of the slices written, in slice order; a slice never written is a hole. */
    written: () =>
      page.evaluate(() => {
        const got = (window as unknown as { slicesIn: Record<number, number> }).slicesIn;
        const last = Math.max(-1, ...Object.keys(got).map(Number));
        return Array.from({ length: last + 1 }, (_, n) => got[n] ?? null);
      }),
  });
}

/** Every slice went in, none missing, and the file is exactly their bytes. */
function wholeFromSlices(written: (number | null)[], file: Buffer) {
  expect(written.length).toBeGreaterThan(5);
  expect(written.filter((size) => size === null)).toEqual([]);
  expect(written.reduce<number>((sum, size) => sum + size!, 0)).toBe(file.length);
}

/** Waits for the camera preview's take clock to read `s` seconds. */
const recAt = (page: Page, s: number) =>
  expect
    .poll(() => page.locator(".tb-preview .tb-rec-badge").innerText(), { timeout: 20_000, interval: 50 })
    .toBe(`REC 00:${String(s).padStart(2, "0")}`);

/** Opens the sample, arms the camera, goes live, and from 1 s into the take the database refuses every slice. */
async function liveWithSlicesRefusedFrom1s(page: Page, refuse: (mode: "all") => Promise<unknown>) {
  await openSample(page);
  await page.locator(".tb-rec-btn").first().click();
  await poll(() => page.locator(".tb-rec-btn").first().getAttribute("aria-pressed")).toBe("true");
  await goLive(page);
  await recAt(page, 1);
  await refuse("all");
}

/** The loudest sample of a media file's sound, in dB below full scale. */
function loudestDb(file: string): number {
  // ffmpeg writes its report to stderr.
  const report = spawnSync("ffmpeg", ["-v", "info", "-i", file, "-vn", "-af", "volumedetect", "-f", "null", "-"], {
    encoding: "utf8",
  }).stderr;
  return Number(/max_volume: (-?[\d.]+) dB/.exec(report)?.[1] ?? -Infinity);
}

/** Where each stream of a media file ends (its last packet's end), in seconds. */
function streamEnds(file: string): Record<string, number> {
  const out: Record<string, number> = {};
  for (const kind of ["video", "audio"]) {
    const packets = execFileSync(
      "ffprobe",
      [
        "-v",
        "error",
        "-select_streams",
        kind[0],
        "-show_entries",
        "packet=pts_time,duration_time",
        "-of",
        "csv=p=0",
        file,
      ],
      { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 },
    );
    for (const line of packets.split("\n")) {
      const [pts, dur] = line.split(",").map(Number);
      if (Number.isFinite(pts)) out[kind] = Math.max(out[kind] ?? 0, pts + (Number.isFinite(dur) ? dur : 0));
    }
  }
  return out;
}

describe("recording on the prompter", () => {
  test("a camera take follows the run and is saved as a playable portrait file", async () => {
    await withPage(async (page) => {
      await openSample(page);
      const record = page.locator(".tb-rec-btn").first();
      expect(await record.getAttribute("title")).toBe("Record the camera while you read");
      await record.click();
      await poll(() => record.getAttribute("aria-pressed")).toBe("true");
      expect(await record.getAttribute("title")).toBe("Recording is on for the next take");
      await poll(() => page.locator(".tb-preview .tb-rec-badge").innerText()).toBe("CAMERA");

      await goLive(page);
      await poll(() => page.locator(".tb-preview .tb-rec-badge").innerText()).toMatch(/^REC 00:0\d$/);
      // Armed and live: the button can't change the streams under the recorder.
      await page.waitForTimeout(4500);
      await page.evaluate(() => {
        const w = window as unknown as { sawSaving: boolean };
        w.sawSaving = false;
        new MutationObserver(() => {
          if (document.querySelector(".tb-rec-btn")?.textContent?.includes("Saving…")) w.sawSaving = true;
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await endTake(page);
      const toast = page.locator(".tb-toast");
      await toast.waitFor({ timeout: 20_000 });
      expect(await page.evaluate(() => (window as unknown as { sawSaving: boolean }).sawSaving)).toBe(true);
      const text = await toast.locator("span").first().innerText();
      expect(text).toMatch(/^Take saved · 00:0\d$/);
      expect(await toast.locator("b").innerText()).toBe("Take saved");

      const [take] = await storedTakes(page);
      expect(take.status).toBe("ready");
      expect(await toast.getByRole("link", { name: "Edit in Studio" }).getAttribute("href")).toBe(
        "/studio/new/" + take.id,
      );
      expect(text.endsWith(String(Math.floor(take.duration)).padStart(2, "0"))).toBe(true);
      expect(take.duration).toBeGreaterThan(4);
      expect([take.width, take.height]).toEqual([360, 640]);
      expect(newProjectFromTake(take).aspect).toBe("9:16");
      expect(take.size).toBeGreaterThan(0);
      expect(take.timeline.levels.rms.length).toBeGreaterThan(take.duration * 10 - 3);
      expect(Math.max(...take.timeline.levels.rms)).toBeGreaterThan(0.01);
      expect(take.timeline.cursor.length).toBeGreaterThan(1);
      expect(take.thumb).toBeTruthy();

      const bytes = await storedFile(page, take.id);
      expect(bytes.length).toBe(take.size);
      const p = probe(bytes, "camera-take");
      expect(p.codecs).toEqual(["audio", "video"]);
      expect([p.width, p.height]).toEqual([360, 640]);
      expect(Math.abs(p.lastPacket - take.duration)).toBeLessThan(0.5);

      await toast.getByRole("button", { name: "Dismiss" }).click();
      await toast.waitFor({ state: "detached" });
    });
  }, 120_000);

  test("slice writes refused from 3 s to 5 s of an 8 s take are written late, never left as a hole", async () => {
    await withPage(async (page, ctx) => {
      const refuse = await refusingSlices(ctx, page);
      await openSample(page);
      await page.locator(".tb-rec-btn").first().click();
      await poll(() => page.locator(".tb-rec-btn").first().getAttribute("aria-pressed")).toBe("true");
      await goLive(page);
      const at = (s: number) => recAt(page, s);
      await at(3);
      await refuse("all");
      await at(5);
      await refuse("none");
      await at(8);
      await endTake(page);
      expect(await refuse.count()).toBeGreaterThan(0);

      const saved = page.locator(".tb-toast[role=status]");
      const failed = page.getByRole("alert");
      await expect
        .poll(async () => (await saved.count()) + (await failed.count()), { timeout: 30_000 })
        .toBeGreaterThan(0);
      const [take] = await storedTakes(page);
      if ((await saved.count()) > 0) {
        // Ended at 8 s; a loaded machine may take a moment more to press the button.
        expect(await saved.locator("span").first().innerText()).toMatch(/^Take saved · 00:0[89]$/);
        expect(take.status).toBe("ready");
        const p = probe(await storedFile(page, take.id), "refused-middle");
        expect(p.codecs).toEqual(["audio", "video"]);
        // A lost one-second slice leaves a gap of a second or more; a loaded machine, shorter ones.
        expect(longestVideoGap(join(work, "refused-middle"))).toBeLessThan(0.9);
        expect(Math.abs(p.lastPacket - take.duration)).toBeLessThan(0.5);
        expect(p.lastPacket).toBeGreaterThan(7.5);
      } else {
        expect(await failed.locator("span").innerText()).toBe(
          "The recording couldn’t be saved. Check this device has space.",
        );
        expect(take.status).toBe("recording");
      }
    });
  }, 120_000);

  test("slices held from 1 s to End take at 9 s, then every other write refused, are all written: the take saves whole", async () => {
    await withPage(async (page, ctx) => {
      const refuse = await refusingSlices(ctx, page);
      await liveWithSlicesRefusedFrom1s(page, refuse);
      await recAt(page, 9);
      await refuse("alternate");
      await endTake(page);

      const saved = page.locator(".tb-toast[role=status]");
      const failed = page.getByRole("alert");
      await expect
        .poll(async () => (await saved.count()) + (await failed.count()), { timeout: 30_000 })
        .toBeGreaterThan(0);
      expect(await failed.count()).toBe(0);
      // Ended at 9 s; a loaded machine may take a moment more to press the button.
      expect(await saved.locator("span").first().innerText()).toMatch(/^Take saved · 00:(09|10)$/);
      const [take] = await storedTakes(page);
      expect(take.status).toBe("ready");
      const file = await storedFile(page, take.id);
      wholeFromSlices(await refuse.written(), file);
      const p = probe(file, "alternate-at-end");
      expect(p.codecs).toEqual(["audio", "video"]);
      // The media runs a little past the take's clock on a loaded machine, never a slice short of it.
      expect(Math.abs(p.lastPacket - take.duration)).toBeLessThan(1);
      expect(p.lastPacket).toBeGreaterThan(8.5);
    });
  }, 120_000);

  test("slices still refused at End take are kept and written once the disk takes them: the recovered take is whole", async () => {
    await withPage(async (page, ctx) => {
      const refuse = await refusingSlices(ctx, page);
      await liveWithSlicesRefusedFrom1s(page, refuse);
      await recAt(page, 6);
      await endTake(page);
      await poll(() => page.getByRole("alert").locator("span").innerText()).toBe(
        "The recording couldn’t be saved. Check this device has space.",
      );
      const [left] = await storedTakes(page);
      expect(left.status).toBe("recording");

      // Space comes back; the user opens the Studio in the same page and recovers the take.
      await refuse("none");
      await page.evaluate(() => {
        history.pushState(null, "", "/studio");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      const row = page.locator(`[data-take="${left.id}"]`);
      await row.getByRole("button", { name: "Recover" }).click();
      await row.getByRole("button", { name: "Edit" }).waitFor({ timeout: 20_000 });
      const [back] = await storedTakes(page);
      expect(back).toMatchObject({ status: "ready", title: SAMPLE_TITLE + " (recovered)" });
      const file = await storedFile(page, back.id);
      wholeFromSlices(await refuse.written(), file);
      const p = probe(file, "refused-at-end");
      expect(p.codecs).toEqual(["audio", "video"]);
      expect(p.lastPacket).toBeGreaterThan(5.5);
    });
  }, 120_000);

  test.each([
    { road: "the browser's recorder", codecs: false },
    { road: "the WebCodecs road", codecs: true },
  ])(
    "a camera that stops 4 s into a take ends it at once, says so and keeps what was filmed ($road)",
    async ({ codecs }) => {
      await withPage(async (page, ctx) => {
        // The camera stream is kept for the test to end its picture, as an unplugged camera does.
        await ctx.addInitScript((onCodecRoad) => {
          const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
          navigator.mediaDevices.getUserMedia = async (c) => {
            const stream = await ask(c);
            if (stream.getVideoTracks().length) (window as unknown as { camera: MediaStream }).camera = stream;
            return stream;
          };
          // A browser whose recorder films no picture takes the WebCodecs road, as the Linux window does.
          if (onCodecRoad) {
            const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
            MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
          }
        }, codecs);
        await openSample(page);
        const record = page.locator(".tb-rec-btn").first();
        await record.click();
        await poll(() => record.getAttribute("aria-pressed")).toBe("true");
        await goLive(page);
        await recAt(page, 4);
        await page.evaluate(() => {
          const track = (window as unknown as { camera: MediaStream }).camera.getVideoTracks()[0];
          track.stop();
          track.dispatchEvent(new Event("ended"));
        });
        await poll(() => page.getByRole("alert").locator("span").innerText()).toBe(
          "The camera stopped, so the take was ended and saved.",
        );
        const toast = page.locator(".tb-toast[role=status]");
        await toast.waitFor({ timeout: 30_000 });
        // On the WebCodecs road a loaded machine may have let pictures go, and the toast says so.
        // Its length is its file's, which ends with the last picture, a little before the 4 s.
        const said = await toast.locator("span").first().innerText();
        expect(said).toMatch(/^Take saved · 00:0[345]( · the computer was busy, so some pictures were left out)?$/);
        await page.getByRole("button", { name: "Start" }).waitFor();
        // The camera is let go: Record is off until the user arms it again.
        await poll(() => record.getAttribute("aria-pressed")).toBe("false");

        const [take] = await storedTakes(page);
        expect(take.status).toBe("ready");
        const name = codecs ? "camera-lost-codecs" : "camera-lost";
        const p = probe(await storedFile(page, take.id), name);
        expect(p.codecs).toEqual(["audio", "video"]);
        // What was filmed is kept, and the sound doesn't run on past the picture.
        const ends = streamEnds(join(work, name));
        expect(ends.video).toBeGreaterThan(3.5);
        expect(Math.abs(ends.audio - ends.video)).toBeLessThan(1);
        expect(Math.abs(p.lastPacket - take.duration)).toBeLessThan(0.2);
        expect(said.startsWith("Take saved · 00:0" + Math.floor(take.duration))).toBe(true);
      });
    },
    120_000,
  );

  // Each take's sound has an audio context of its own, closed when the take ends: the second
  // take's sound must run from its start to its end as the first's did.
  test("two takes in a row on the WebCodecs road each keep their sound with their picture", async () => {
    await withPage(async (page, ctx) => {
      await ctx.addInitScript(() => {
        const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
        MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
      });
      await openSample(page);
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await poll(() => record.getAttribute("aria-pressed")).toBe("true");
      for (let take = 1; take <= 2; take++) {
        await goLive(page);
        await recAt(page, 3);
        await endTake(page);
        const toast = page.locator(".tb-toast[role=status]");
        await expect
          .poll(() => toast.locator("span").first().innerText(), { timeout: 30_000 })
          .toMatch(/^Take saved · 00:0[34]/);
        await page.getByRole("button", { name: "Start" }).waitFor();
        await poll(async () => (await storedTakes(page)).filter((t) => t.status === "ready").length).toBe(take);
      }
      const takes = await storedTakes(page);
      for (const [i, take] of takes.entries()) {
        const name = `two-takes-${i}`;
        const p = probe(await storedFile(page, take.id), name);
        expect(p.codecs).toEqual(["audio", "video"]);
        const ends = streamEnds(join(work, name));
        expect(ends.video).toBeGreaterThan(2.5);
        expect(Math.abs(ends.audio - ends.video)).toBeLessThan(1);
        // Heard sound, not silence laid in where none came: the fake microphone beeps each second.
        expect(loudestDb(join(work, name)), name).toBeGreaterThan(-40);
      }
    });
  }, 120_000);

  // The take ends where its pause began: End take pressed while paused keeps all that was filmed.
  test("a take on the WebCodecs road ended while paused keeps its picture and sound up to the pause", async () => {
    await withPage(async (page, ctx) => {
      await ctx.addInitScript(() => {
        const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
        MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
      });
      await openSample(page);
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await poll(() => record.getAttribute("aria-pressed")).toBe("true");
      await goLive(page);
      await recAt(page, 3);
      if (!(await page.getByRole("button", { name: "Pause" }).isVisible()))
        await page.locator(".pr").click({ position: { x: 500, y: 300 } });
      await page.getByRole("button", { name: "Pause" }).click();
      await page.getByRole("button", { name: "Resume" }).waitFor();
      await page.getByRole("button", { name: "End take" }).click();
      const toast = page.locator(".tb-toast[role=status]");
      await expect
        .poll(() => toast.locator("span").first().innerText(), { timeout: 30_000 })
        .toMatch(/^Take saved · 00:0[34]/);
      const [take] = await storedTakes(page);
      const p = probe(await storedFile(page, take.id), "ended-paused");
      expect(p.codecs).toEqual(["audio", "video"]);
      const ends = streamEnds(join(work, "ended-paused"));
      expect(ends.video).toBeGreaterThan(2.5);
      expect(Math.abs(ends.audio - take.duration)).toBeLessThan(0.3);
    });
  }, 120_000);

  // A road that gets going only after End take: the take isn't announced with a length, it says
  // what it lacks, and it is no longer than it was filmed; the sound heard from going live is kept.
  test("a take whose road started too late to film says it was saved without its picture", async () => {
    await withPage(async (page, ctx) => {
      await ctx.addInitScript(() => {
        const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
        MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
        // The encoders answer whether they can run 8 s late, as on a machine too busy to start them.
        const ask = VideoEncoder.isConfigSupported.bind(VideoEncoder);
        VideoEncoder.isConfigSupported = (config) =>
          new Promise((ok) => setTimeout(() => ok(ask(config)), 8000));
      });
      await openSample(page);
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await poll(() => record.getAttribute("aria-pressed")).toBe("true");
      await goLive(page);
      // The run's own clock: the take's badge waits for its recorder, which is what comes late here.
      await expect
        .poll(() => page.locator(".tb-status .tb-elapsed").innerText(), { timeout: 20_000, interval: 50 })
        .toBe("00:02");
      await endTake(page);
      const told = page.locator(".tb-toast[role=alert]");
      await told.waitFor({ timeout: 60_000 });
      expect(await told.locator("span").first().innerText()).toBe(
        "Take saved without its picture · the computer was too busy to record it in time. Take it again to have it.",
      );
      const [take] = await storedTakes(page);
      expect(take.status).toBe("ready");
      expect(take.duration).toBeGreaterThan(1.5);
      expect(take.duration).toBeLessThan(3.5);
      const p = probe(await storedFile(page, take.id), "late-road");
      // The sound heard from going live is kept; the file runs no longer than the take was filmed.
      expect(p.codecs).toContain("audio");
      expect(p.lastPacket).toBeLessThan(take.duration + 0.3);
      expect(loudestDb(join(work, "late-road"))).toBeGreaterThan(-40);
    });
  }, 120_000);

  test("a take whose recorder got going 3 s after it went live says how little of it was recorded", async () => {
    await withPage(async (page, ctx) => {
      await holdTakeRecorders(ctx);
      await openSample(page);
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await poll(() => record.getAttribute("aria-pressed")).toBe("true");
      await goLive(page);
      await poll(() => heldRecorders(page)).toBe(1);
      await expect
        .poll(() => page.locator(".tb-status .tb-elapsed").innerText(), { timeout: 20_000, interval: 50 })
        .toBe("00:03");
      // Seen as soon as it shows, so the take went live at most this long ago.
      const liveFrom = Date.now() - 3000;
      await letGoRecorders(page);
      await poll(() => slicesAfterLetGo(page)).toBeGreaterThanOrEqual(3);
      const ran = (Date.now() - liveFrom) / 1000;
      await endTake(page);

      const saved = page.locator(".tb-toast.tb-saved[role=status]");
      await saved.waitFor({ timeout: 30_000 });
      const text = await saved.locator("span").first().innerText();
      const said = /^Take saved · 00:(\d\d) · the computer was busy, so only (\d+\.\d) s of it was recorded$/.exec(text);
      expect(said, text).not.toBeNull();
      const [take] = await storedTakes(page);
      const held = Number(said![2]);
      // The take ran from going live; its file from the recorder's late start, 3 s or more after.
      expect(held).toBeLessThan(ran - 1.5);
      // Its length, on the bar and stored, is the one its file holds.
      expect(Number(said![1])).toBe(Math.floor(held));
      expect(Math.abs(take.duration - held)).toBeLessThan(0.06);
      const p = probe(await storedFile(page, take.id), "late-recorder");
      expect(Math.abs(p.lastPacket - held)).toBeLessThan(0.3);
    });
  }, 120_000);

  test("a refused camera shows its text and records nothing", async () => {
    await withPage(async (page) => {
      await openSample(page);
      await page.locator(".tb-rec-btn").first().click();
      const alert = page.getByRole("alert");
      await poll(() => alert.locator("span").innerText()).toBe(
        "Norvela isn’t allowed to use the camera. Allow it in your browser or device settings.",
      );
      expect(await page.locator(".tb-rec-btn").first().getAttribute("aria-pressed")).toBe("false");
      await alert.getByRole("button", { name: "Dismiss" }).click();
      await alert.waitFor({ state: "detached" });
    }, deniedBrowser);
  }, 60_000);

  test("on a phone the notices and toasts stay whole, inside the screen and clear of the camera preview", async () => {
    const box = async (page: Page, selector: string) => (await page.locator(selector).first().boundingBox())!;
    const within = (b: { x: number; y: number; width: number; height: number }, w: number, h: number) =>
      b.x >= 0 && b.y >= 0 && b.x + b.width <= w && b.y + b.height <= h;
    const overlaps = (a: { x: number; y: number; width: number; height: number }, b: typeof a) =>
      a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    for (const from of [browser, deniedBrowser]) {
      const ctx = await from.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
      // The screen picker hands over the fake camera as a whole screen.
      await ctx.addInitScript(() => {
        navigator.mediaDevices.getDisplayMedia = async () => {
          const stream = await navigator.mediaDevices.getUserMedia({ video: true });
          const track = stream.getVideoTracks()[0];
          const settings = track.getSettings.bind(track);
          track.getSettings = () => ({ ...settings(), displaySurface: "monitor" });
          return stream;
        };
      });
      try {
        const page = await ctx.newPage();
        await page.goto(served.origin + "/prompter");
        await page.getByRole("button", { name: "Prompt" }).first().click();
        await page.getByRole("button", { name: "Start" }).waitFor();
        // Voice without the speech model: the prompter's notice shows at the top. (Voice says it is
        // unavailable in such a build, and answers a press with the reason.)
        await page.getByRole("button", { name: "Voice", exact: true }).click({ force: true });
        const notice = page.locator(".tb-banner");
        await notice.waitFor();
        await page.locator(".tb-rec-btn").first().click();
        if (from === browser) {
          await page.locator(".tb-preview").waitFor();
          const b = await box(page, ".tb-banner");
          expect(b.width).toBeGreaterThan(300);
          expect(within(b, 390, 844)).toBe(true);
          expect(overlaps(b, await box(page, ".tb-preview"))).toBe(false);
          // The whole screen shared as well: the warning stands below both previews.
          await page.locator(".tb-rec-btn.screen").click();
          await page.getByRole("button", { name: "Choose what to share" }).click();
          const warn = page.locator(".tb-screen-warn");
          await warn.waitFor();
          const w = await box(page, ".tb-screen-warn");
          expect(within(w, 390, 844)).toBe(true);
          for (const preview of await page.locator(".tb-preview").all()) {
            expect(overlaps(w, (await preview.boundingBox())!)).toBe(false);
          }
        } else {
          const alert = page.getByRole("alert");
          await alert.waitFor();
          expect(within((await alert.boundingBox())!, 390, 844)).toBe(true);
          expect(within((await alert.getByRole("button", { name: "Dismiss" }).boundingBox())!, 390, 844)).toBe(true);
          expect((await box(page, ".tb-banner")).width).toBeGreaterThan(300);
        }
      } finally {
        await ctx.close();
      }
    }
  }, 60_000);

  test("a screen share stopped mid-take ends the run and saves the screen take", async () => {
    await withPage(async (page, ctx) => {
      // The screen picker stands in as the fake camera's picture (a canvas draws no frames in
      // headless Chromium without a graphics chip); its track is kept for the test to end.
      await ctx.addInitScript(() => {
        navigator.mediaDevices.getDisplayMedia = async () => {
          const stream = await navigator.mediaDevices.getUserMedia({ video: true });
          (window as unknown as { shared: MediaStream }).shared = stream;
          return stream;
        };
      });
      await openSample(page);
      await page.locator(".tb-rec-btn.screen").click();
      const sheet = page.getByRole("dialog", { name: "Record your screen" });
      await sheet.waitFor();
      await sheet.getByRole("button", { name: "Choose what to share" }).click();
      await poll(() => page.locator(".tb-rec-btn.screen").getAttribute("aria-pressed")).toBe("true");
      await poll(() => page.locator(".tb-preview.screen .tb-rec-badge").innerText()).toBe("SCREEN");

      await goLive(page);
      // Three seconds filmed by the page's own clock, however late a busy machine got going.
      await expect
        .poll(() => page.locator(".tb-preview.screen .tb-rec-badge").innerText(), { timeout: 60_000 })
        .toMatch(/^REC 00:(0[3-9]|[1-5]\d)$/);
      await page.evaluate(() => {
        const track = (window as unknown as { shared: MediaStream }).shared.getVideoTracks()[0];
        track.stop();
        track.dispatchEvent(new Event("ended"));
      });
      await poll(() => page.getByRole("alert").locator("span").innerText()).toBe(
        "Screen sharing stopped, so the take was ended and saved.",
      );
      const toast = page.locator(".tb-toast[role=status]");
      await toast.waitFor({ timeout: 20_000 });
      expect(await toast.locator("b").innerText()).toBe("Screen take saved");
      await page.getByRole("button", { name: "Start" }).waitFor();

      const [take] = await storedTakes(page);
      expect(take).toMatchObject({ status: "ready", camera: false, width: 360, height: 640 });
      expect(take.screen).toMatchObject({ width: 360, height: 640, sound: false });
      expect(take.screen!.size).toBeGreaterThan(0);
      // The levels are the voice file's own loudness, a value per tenth of a second.
      const voice = probe(await storedFile(page, take.id), "screen-voice");
      expect(voice.codecs).toEqual(["audio"]);
      expect(Math.abs(take.timeline.levels.rms.length - voice.lastPacket * 10)).toBeLessThan(3);
      expect(Math.abs(voice.lastPacket - take.duration)).toBeLessThan(0.5);
      const screen = probe(await storedFile(page, take.id + ":screen"), "screen-picture");
      expect(screen.codecs).toContain("video");
      expect([screen.width, screen.height]).toEqual([360, 640]);
      expect(Math.abs(screen.lastPacket - take.duration)).toBeLessThan(0.5);
    });
  }, 120_000);

  test("a take left by a reload mid-take is recovered as a playable take", async () => {
    await withPage(async (page) => {
      await openSample(page);
      await page.locator(".tb-rec-btn").first().click();
      await poll(() => page.locator(".tb-rec-btn").first().getAttribute("aria-pressed")).toBe("true");
      await goLive(page);
      await page.waitForTimeout(6500);
      // The page goes without ending the take.
      page.on("dialog", (d) => void d.accept());
      await page.goto(served.origin + "/recover/");
      await page.waitForFunction(() => "recoverTest" in window);
      const left = (await storedTakes(page))[0];
      expect(left.status).toBe("recording");
      expect(left.duration).toBeGreaterThan(4);

      const back = await page.evaluate(
        (id) => (window as any).recoverTest.recoverTake(id).then((t: Take) => ({ ...t, thumb: undefined })),
        left.id,
      );
      expect(back).toMatchObject({ status: "ready", title: SAMPLE_TITLE + " (recovered)" });
      expect(back.timeline).toEqual(left.timeline);
      const bytes = await storedFile(page, left.id);
      expect(bytes.length).toBe(back.size);
      const p = probe(bytes, "recovered");
      expect(p.codecs).toEqual(["audio", "video"]);
      expect(p.lastPacket).toBeGreaterThan(5);
      // The recovered take is as long as the media that came back, which runs past the last re-save.
      expect(back.duration).toBeGreaterThanOrEqual(left.duration);
      expect(Math.abs(back.duration - p.lastPacket)).toBeLessThan(0.5);
      // A second recovery changes nothing.
      const again = await page.evaluate(
        (id) => (window as any).recoverTest.recoverTake(id).then((t: Take) => t.title),
        left.id,
      );
      expect(again).toBe(back.title);
    });
  }, 120_000);
});
