// Five takes in one page beside busy processes on every core, in Chromium, on its own recorder
// and on the WebCodecs road (as where the browser's recorder films no picture): each file is heard from
// the moment its take went live to End take, the page's first take included, and holds its picture.
// Short takes beside three busy processes per core too: a recorder slow to hand over its first data
// once emptied them.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { testCameraFile } from "./fixtures/camera";
import { heardSpan, takesInARow } from "./fixtures/takesInARow";
import { busyLoops } from "./fixtures/busy";

const TAKES = 5;
/** How far from going live and from End take the sound may start and stop (s). */
const EDGE_S = 0.3;

let work: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-recording-busy-"));
  served = await serveDir();
  // A steady tone for the microphone: a stretch of the file below -40 dBFS is sound that wasn't recorded.
  const tone = join(work, "tone.wav");
  const sine = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "30", "-af", "volume=4"];
  execFileSync("ffmpeg", ["-v", "error", ...sine, tone]);
  const camera = testCameraFile(work, 6);
  browser = await launchBrowser({
    fakeMedia: true,
    audioFile: tone,
    args: [`--use-file-for-fake-video-capture=${camera}`, "--autoplay-policy=no-user-gesture-required"],
  });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});


/** The stored take's mime and file, read out of the page. */
async function storedTake(page: Page, id: string): Promise<{ mime: string; duration: number; bytes: Buffer }> {
  const got = await page.evaluate(
    (takeId) =>
      new Promise<{ mime: string; duration: number; b64: string }>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const tx = r.result.transaction(["takes", "files"]);
          const take = tx.objectStore("takes").get(takeId);
          const file = tx.objectStore("files").get(takeId);
          tx.oncomplete = async () => {
            r.result.close();
            const bytes = new Uint8Array(await (file.result.blob as Blob).arrayBuffer());
            let text = "";
            for (let i = 0; i < bytes.length; i += 0x8000)
              text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            ok({ mime: take.result.mime, duration: take.result.duration, b64: btoa(text) });
          };
          tx.onerror = () => fail(tx.error);
        };
      }),
    id,
  );
  return { mime: got.mime, duration: got.duration, bytes: Buffer.from(got.b64, "base64") };
}

/**
 * Which muxer wrote the file, where its picture starts and where its last packet ends (s);
 * decoding it whole must succeed.
 */
function mediaSpan(file: string): { writer: string; pictureFrom: number | null; last: number; sound: boolean } {
  execFileSync("ffmpeg", ["-v", "error", "-xerror", "-i", file, "-f", "null", "-"]);
  const tags = ["-v", "error", "-show_entries", "format_tags=encoder", "-of", "csv=p=0", file];
  const writer = execFileSync("ffprobe", tags, { encoding: "utf8" }).trim();
  const out = execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "packet=codec_type,pts_time,duration_time", "-of", "csv=p=0", file],
    { encoding: "utf8", maxBuffer: 64 << 20 },
  );
  let pictureFrom: number | null = null;
  let last = 0;
  let sound = false;
  for (const line of out.split("\n")) {
    const [kind, pts, dur] = line.split(",");
    const t = Number(pts);
    if (!Number.isFinite(t)) continue;
    last = Math.max(last, t + (Number(dur) || 0));
    if (kind === "video") pictureFrom = Math.min(pictureFrom ?? t, t);
    else sound = true;
  }
  return { writer, pictureFrom, last, sound };
}

describe("takes on a machine with every core busy", () => {
  test.each([
    // Chromium's own road, the browser's recorder, got going at arming.
    { road: "the browser's own recorder", writer: /^Chrome$/, codecs: false, seconds: 3, perCore: 1 },
    { road: "the browser's own recorder", writer: /^Chrome$/, codecs: false, seconds: 1, perCore: 3 },
    // The WebCodecs road's muxer, its recorder made ready before the take goes live.
    { road: "the WebCodecs road", writer: /^Mediabunny/, codecs: true, seconds: 3, perCore: 1 },
  ])(
    "five $seconds s takes in one page, $perCore busy per core, are each heard from going live to End take ($road)",
    async ({ writer, codecs, seconds, perCore: busyPerCore }) => {
      const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
      await ctx.addInitScript((onCodecRoad) => {
        localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true }));
        // A browser whose recorder films no picture takes the WebCodecs road, as the Linux window does.
        if (onCodecRoad) {
          const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
          MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
        }
      }, codecs);
      const perCore = Math.max(busyPerCore, Number(process.env.NORVELA_BUSY_PER_CORE ?? 0));
      const stopBusy = busyLoops(availableParallelism() * perCore);
      try {
        const page = await ctx.newPage();
        await page.goto(served.origin + "/prompter");
        const rows = await page.evaluate(takesInARow, { takes: TAKES, seconds, timeoutMs: 400_000 });
        expect(rows).toHaveLength(TAKES);
        for (const [i, row] of rows.entries()) {
          const n = `take ${i + 1}`;
          expect(row.role, `${n}: ${row.toast}`).toBe("status");
          expect(row.toast, n).toMatch(new RegExp(`^Take saved · 00:0[${Math.max(0, seconds - 1)}-${seconds + 1}]`));
          const take = await storedTake(page, row.id!);
          expect(take.mime, n).toMatch(/^video\/webm;codecs=vp[89],opus$/);
          const file = join(work, `${codecs ? "chosen" : "recorder"}-${seconds}s-${i + 1}.webm`);
          writeFileSync(file, take.bytes);
          const media = mediaSpan(file);
          const heard = heardSpan(file);
          const sound = heard ? `${heard.from.toFixed(2)}-${heard.to.toFixed(2)} s` : "none";
          console.log(
            `figures: ${codecs ? "WebCodecs road" : "browser's recorder"} ${n} (${perCore} busy per core, load ${loadavg()[0].toFixed(1)}): ` +
              `live ${row.span.toFixed(2)} s, sound ${sound}, ` +
              `picture from ${media.pictureFrom?.toFixed(2) ?? "none"} s, file ${media.last.toFixed(2)} s`,
          );
          expect(media.writer, n).toMatch(writer);
          expect(media.sound && media.pictureFrom !== null, n).toBe(true);
          expect(heard, `${n}: no sound`).not.toBeNull();
          expect(heard!.from, n).toBeLessThanOrEqual(EDGE_S);
          expect(heard!.to, n).toBeGreaterThanOrEqual(row.span - EDGE_S);
          // Never longer than it was filmed, and the take says the length its file has.
          expect(media.last, n).toBeLessThanOrEqual(row.span + EDGE_S);
          expect(Math.abs(take.duration - row.span), n).toBeLessThan(EDGE_S);
        }
      } finally {
        stopBusy();
        await ctx.close();
      }
    },
    600_000,
  );
});
