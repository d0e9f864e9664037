// The exporter in Chromium: a seeded take (one colour per second and a tone, made by
// ffmpeg) exported to MP4 and WAV and read back with ffprobe and ffmpeg; cuts, cancel,
// and the mix's fades, music, voice-overs and noise gate rendered offline.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, type Served } from "./harness";
import { serveExportPage } from "./fixtures/exportPage";

/** Writes a fixture with ffmpeg, quietly, over whatever was there. */
const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

let work: string;
let outDir: string;
let served: Served;
let browser: Browser;
let takeFile: string;

const COLOURS = ["red", "lime", "blue"] as const;
const FRAME_COLOUR = "0x3c78b4";

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-export-"));
  outDir = join(work, "page");
  takeFile = join(work, "take.webm");
  // Three seconds: red, green, blue, with a 440 Hz tone, as a recorder would leave it (VP8 + Opus in WebM).
  const colours = COLOURS.map((c) => `color=c=${c}:s=320x240:r=30:d=1`);
  ffmpeg([
    ...colours.flatMap((c) => ["-f", "lavfi", "-i", c]),
    "-f",
    "lavfi",
    "-i",
    "sine=f=440:d=3:sample_rate=48000",
    "-filter_complex",
    "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]",
    "-map",
    "[v]",
    "-map",
    "3:a",
    "-c:v",
    "libvpx",
    "-b:v",
    "1M",
    "-c:a",
    "libopus",
    "-ac",
    "2",
    // Pictures start at 0 like a recorder's; the sound's encoder delay stays before 0.
    "-avoid_negative_ts",
    "disabled",
    takeFile,
  ]);
  // Four coloured quarters: turned a quarter by the file's display matrix, and with wide pixels.
  const quarters =
    "color=c=red:s=160x120:d=1[a];color=c=lime:s=160x120:d=1[b];color=c=blue:s=160x120:d=1[c];color=c=white:s=160x120:d=1[d];" +
    "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack,fps=30";
  const upright = join(work, "upright.mp4");
  ffmpeg(["-f", "lavfi", "-i", quarters, "-c:v", "libx264", "-pix_fmt", "yuv420p", upright]);
  ffmpeg(["-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90", join(work, "turned.mp4")]);
  ffmpeg(["-f", "lavfi", "-i", quarters, "-c:v", "libvpx", "-b:v", "1M", "-aspect", "16:9", join(work, "wide.webm")]);
  // A picture the size of a 720p frame in one mid-tone colour, where a change of colour matrix would show.
  ffmpeg([
    "-f",
    "lavfi",
    "-i",
    `color=c=${FRAME_COLOUR}:s=1280x720:r=30:d=3`,
    "-c:v",
    "libvpx",
    "-b:v",
    "1M",
    join(work, "frame.webm"),
  ]);
  // A moving picture with a key frame every 10 frames, for reading in runs.
  ffmpeg([
    "-f",
    "lavfi",
    "-i",
    "testsrc2=s=64x48:r=30:d=3",
    "-c:v",
    "libx264",
    "-g",
    "10",
    "-pix_fmt",
    "yuv420p",
    join(work, "keys.mp4"),
  ]);
  served = await serveExportPage(outDir, (path) => {
    const m = /^\/fixture\/(take\.webm|turned\.mp4|wide\.webm|frame\.webm|keys\.mp4)$/.exec(path);
    return m ? join(work, m[1]) : undefined;
  });
  browser = await launchBrowser();
}, 300_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openPage(): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "exportTest" in window);
  return page;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type T = { exportTest: any };

/** Stores the fixture take and an edit of it; `cuts` are manual cuts in take time. */
async function seedTake(page: Page, cuts: { start: number; end: number }[] = [], title = "Colour test: 1/2") {
  await page.evaluate(
    async ({ cuts, title }) => {
      const { db } = (window as unknown as T).exportTest;
      const blob = await (await fetch("/fixture/take.webm")).blob();
      const take = {
        id: "take-1",
        scriptId: "s",
        title: "Colours",
        scriptBody: "",
        createdAt: 0,
        duration: 3,
        mime: "video/webm",
        width: 320,
        height: 240,
        size: blob.size,
        status: "ready",
        timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
      };
      await db.putTake(take);
      await db.putStudioFile({ id: take.id, name: "take", type: blob.type, blob });
      const project = {
        id: "p-1",
        title,
        createdAt: 0,
        updatedAt: 0,
        aspect: "16:9",
        clips: [{ id: "c-1", takeId: take.id, manualCuts: cuts, restored: [] }],
        overlays: [],
        music: null,
        captions: { on: true, style: "bar" },
        cleanup: { fillers: false, pauses: false, retakes: false },
        audio: { preset: "natural", denoise: false, normalize: true },
        voiceovers: [],
      };
      (window as unknown as { seeded: unknown }).seeded = { take, project };
    },
    { cuts, title },
  );
}

/** Runs an export in the page and brings the file out. */
/** `indexAlongside`: the exporter's tuning of that name for this run (the edit's length and over goes in fragments first). */
async function runExport(page: Page, kind: "video" | "audio", quality = 720, indexAlongside?: number) {
  const out = await page.evaluate(
    async ({ kind, quality, indexAlongside }) => {
      const t = (window as unknown as T).exportTest;
      const { ex, plan, project, tuning } = await t.seededExport();
      const progress: number[] = [];
      const started = performance.now();
      const before = tuning.indexAlongsideSeconds;
      if (indexAlongside !== undefined) tuning.indexAlongsideSeconds = indexAlongside;
      const res = await (
        kind === "video"
          ? ex.exportEdit(plan, project, { quality, onProgress: (f: number) => progress.push(f) })
          : ex.exportAudio(plan, project, { onProgress: (f: number) => progress.push(f) })
      ).finally(() => (tuning.indexAlongsideSeconds = before));
      const leftWhileOpen = await t.exportLeftovers();
      const base64 = await t.bytesOf(res.blob);
      await res.discard?.();
      return {
        name: res.name,
        type: res.blob.type,
        size: res.blob.size,
        base64,
        progress,
        ms: performance.now() - started,
        leftWhileOpen,
        leftAfter: await t.exportLeftovers(),
        readers: t.openReaderCount(),
        duration: plan.duration,
      };
    },
    { kind, quality, indexAlongside },
  );
  const ext = out.name.split(".").pop();
  const file = join(work, `out-${Date.now()}.${ext}`);
  writeFileSync(file, Buffer.from(out.base64, "base64"));
  return { ...out, file };
}

function probe(file: string) {
  return JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json", file], {
      encoding: "utf8",
    }),
  );
}

/** The centre colour of every frame, from 16 × 9 thumbnails. */
function centreColours(file: string): [number, number, number][] {
  const raw = execFileSync(
    "ffmpeg",
    ["-v", "error", "-i", file, "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    {
      maxBuffer: 1 << 28,
    },
  );
  const frame = 16 * 9 * 3;
  const out: [number, number, number][] = [];
  for (let at = 0; at + frame <= raw.length; at += frame) {
    const px = at + (4 * 16 + 8) * 3;
    out.push([raw[px], raw[px + 1], raw[px + 2]]);
  }
  return out;
}

/** Every frame as 16 × 9 thumbnail pixels, [r, g, b] by row then column. */
function thumbnails(file: string): [number, number, number][][] {
  const raw = execFileSync(
    "ffmpeg",
    ["-v", "error", "-i", file, "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    {
      maxBuffer: 1 << 28,
    },
  );
  const frames: [number, number, number][][] = [];
  for (let at = 0; at + 16 * 9 * 3 <= raw.length; at += 16 * 9 * 3) {
    const px: [number, number, number][] = [];
    for (let i = 0; i < 16 * 9; i++) px.push([raw[at + 3 * i], raw[at + 3 * i + 1], raw[at + 3 * i + 2]]);
    frames.push(px);
  }
  return frames;
}

function colourAt(file: string, seconds: number): [number, number, number] {
  const raw = execFileSync("ffmpeg", [
    "-v",
    "error",
    "-ss",
    String(seconds),
    "-i",
    file,
    "-frames:v",
    "1",
    "-vf",
    "scale=16:9",
    "-f",
    "rawvideo",
    "-pix_fmt",
    "rgb24",
    "-",
  ]);
  const px = (4 * 16 + 8) * 3;
  return [raw[px], raw[px + 1], raw[px + 2]];
}

const dominant = ([r, g, b]: [number, number, number]) =>
  r > g + 80 && r > b + 80 ? "red" : g > r + 80 && g > b + 80 ? "lime" : b > r + 80 && b > g + 80 ? "blue" : "other";

describe("video export", () => {
  test("the fixture edit becomes an MP4 of the right size, rate and length whose frame at 1.5 s is the second colour", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await runExport(page, "video", 720);
    expect(out.name).toBe("Colour test 12.mp4");
    expect(out.type).toBe("video/mp4");
    // Written to a temporary file while the dialog is open, gone once it is discarded.
    expect(out.leftWhileOpen).toHaveLength(1);
    expect(out.leftAfter).toEqual([]);
    expect(out.readers).toBe(0);
    expect(out.progress[0]).toBe(0.01);
    expect(out.progress[out.progress.length - 1]).toBe(1);
    for (let k = 1; k < out.progress.length; k++) expect(out.progress[k]).toBeGreaterThanOrEqual(out.progress[k - 1]);

    const info = probe(out.file);
    const v = info.streams.find((s: { codec_type: string }) => s.codec_type === "video");
    const a = info.streams.find((s: { codec_type: string }) => s.codec_type === "audio");
    expect([v.codec_name, v.width, v.height, v.r_frame_rate]).toEqual(["h264", 1280, 720, "30/1"]);
    expect(Number(v.nb_read_frames)).toBe(90);
    expect(Number(info.format.duration)).toBeCloseTo(3, 1);
    expect(a.codec_name).toBe("opus");
    expect(Number(a.sample_rate)).toBe(48000);
    expect(Number(a.duration)).toBeCloseTo(3, 1);
    // Fast start: the index comes before the media data.
    const head = readFileSync(out.file)
      .subarray(0, 64 * 1024)
      .toString("latin1");
    expect(head.indexOf("moov")).toBeGreaterThan(0);
    expect(head.indexOf("moov")).toBeLessThan(head.indexOf("mdat"));

    expect(dominant(colourAt(out.file, 0.5))).toBe("red");
    expect(dominant(colourAt(out.file, 1.5))).toBe("lime");
    expect(dominant(colourAt(out.file, 2.5))).toBe("blue");
  });

  test("a manual cut from 1.0 to 2.0 s makes the file 1 s shorter and takes the second colour out", async () => {
    const page = await openPage();
    await seedTake(page, [{ start: 1, end: 2 }]);
    const out = await runExport(page, "video", 720);
    const info = probe(out.file);
    const v = info.streams.find((s: { codec_type: string }) => s.codec_type === "video");
    expect(Number(v.nb_read_frames)).toBe(60);
    expect(Number(info.format.duration)).toBeCloseTo(2, 1);
    expect(dominant(colourAt(out.file, 1.5))).toBe("blue");
    const frames = centreColours(out.file).map(dominant);
    expect(frames).toHaveLength(60);
    expect(frames.map((c, k) => `${k}:${c}`).filter((c) => c.endsWith("lime"))).toEqual([]);
    expect(frames.slice(0, 30).every((c) => c === "red")).toBe(true);
    expect(frames.slice(30).every((c) => c === "blue")).toBe(true);
  });

  test("a picture of the frame's own size keeps its colour whether it goes in alone or under a caption", async () => {
    const page = await openPage();
    const { out: base64, paths } = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const blob = await (await fetch("/fixture/frame.webm")).blob();
      const take = {
        id: "take-f",
        scriptId: "s",
        title: "Frame",
        scriptBody: "",
        createdAt: 0,
        duration: 3,
        mime: "video/webm",
        width: 1280,
        height: 720,
        size: blob.size,
        status: "ready",
        timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
      };
      await t.db.putTake(take);
      await t.db.putStudioFile({ id: take.id, name: "take", type: blob.type, blob });
      const project = {
        id: "p-f",
        title: "Frame",
        createdAt: 0,
        updatedAt: 0,
        aspect: "16:9",
        clips: [{ id: "c-f", takeId: take.id, manualCuts: [], restored: [] }],
        overlays: [],
        music: null,
        captions: { on: true, style: "bar" },
        cleanup: { fillers: false, pauses: false, retakes: false },
        audio: { preset: "natural", denoise: false, normalize: true },
        voiceovers: [],
      };
      const ex = await t.loadExporter();
      const plan = t.buildEditPlan(project, { [take.id]: take });
      // A caption over the middle second only: the frames around it have nothing over the picture.
      plan.captions = [{ start: 1, end: 2, text: "A caption across the bottom of the frame, over the picture" }];
      const res = await ex.exportEdit(plan, project, { quality: 720 });
      const out = await t.bytesOf(res.blob);
      await res.discard?.();
      const { exportPaths } = await t.loadExporterModule();
      return { out, paths: { ...exportPaths } };
    });
    // Every frame went in as the decoder gave it, the caption laid into its planes.
    expect(paths).toEqual({ planes: 90, pixels: 0, canvas: 0 });
    const file = join(work, "frame-export.mp4");
    writeFileSync(file, Buffer.from(base64, "base64"));
    const frames = thumbnails(file);
    expect(frames).toHaveLength(90);
    // The top half holds the picture alone in every frame. Its colour, per channel the median over
    // frames (an encoder's odd frame aside), is the source's, and the same whether the frame went
    // in as it was read or had a caption drawn over it.
    const median = (list: number[][]) =>
      [0, 1, 2].map((c) => list.map((x) => x[c]).sort((a, b) => a - b)[Math.floor(list.length / 2)]);
    const near = (a: number[], b: number[], d: number) => a.every((x, i) => Math.abs(x - b[i]) <= d);
    const top = frames.map((f) => f[3 * 16 + 8]);
    const source = median(thumbnails(join(work, "frame.webm")).map((f) => f[3 * 16 + 8]));
    const alone = median([...top.slice(0, 30), ...top.slice(60)]);
    const underCaption = median(top.slice(30, 60));
    expect(near(alone, source, 8), `alone ${alone}, source ${source}`).toBe(true);
    expect(near(underCaption, alone, 3), `under a caption ${underCaption}, alone ${alone}`).toBe(true);
    // The bottom row changes under the caption only.
    const bottom = (f: [number, number, number][]) => f.slice(8 * 16).flat();
    const change = frames.map(
      (f) => bottom(f).reduce((sum, x, i) => sum + Math.abs(x - bottom(frames[0])[i]), 0) / (16 * 3),
    );
    expect(change.slice(0, 30).every((c) => c < 3)).toBe(true);
    expect(change.slice(30, 60).every((c) => c > 10)).toBe(true);
    expect(change.slice(60).every((c) => c < 3)).toBe(true);
  });

  test("a B-roll clip in the corner and the camera's bubble are laid into the main picture's planes: every frame goes in as planes, each picture where it belongs", async () => {
    const page = await openPage();
    const runs = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const file = async (name: string) => (await fetch(`/fixture/${name}`)).blob();
      const [picture, camera, broll] = await Promise.all([file("frame.webm"), file("take.webm"), file("keys.mp4")]);
      await t.db.putStudioFile({ id: "broll-b", name: "broll.mp4", type: broll.type, blob: broll });
      const [ex, mod] = await Promise.all([t.loadExporter(), t.loadExporterModule()]);
      // The frame-sized picture as the camera, or as the screen recording beside a small
      // camera (red, green, then blue), alone or with the camera in a bubble.
      const run = async (asScreen: boolean, bubble = false) => {
        const take = {
          id: asScreen ? (bubble ? "take-b" : "take-s") : "take-c",
          scriptId: "s",
          title: "B-roll",
          scriptBody: "",
          createdAt: 0,
          duration: 3,
          mime: "video/webm",
          width: asScreen ? 320 : 1280,
          height: asScreen ? 240 : 720,
          size: 0,
          status: "ready",
          timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
          ...(asScreen
            ? {
                screen: { mime: "video/webm", width: 1280, height: 720, size: picture.size, sound: false },
                camera: true,
              }
            : {}),
        };
        await t.db.putTake(take);
        const cameraBlob = asScreen ? camera : picture;
        await t.db.putStudioFile({ id: take.id, name: "take", type: cameraBlob.type, blob: cameraBlob });
        if (asScreen)
          await t.db.putStudioFile({ id: `${take.id}:screen`, name: "screen", type: picture.type, blob: picture });
        const project = {
          id: `p-${take.id}`,
          title: "B-roll",
          createdAt: 0,
          updatedAt: 0,
          aspect: "16:9",
          clips: [{ id: "c", takeId: take.id, manualCuts: [], restored: [] }],
          overlays: [
            { id: "o", fileId: "broll-b", kind: "video", name: "broll.mp4", start: 1, length: 0.5, layout: "pip" },
          ],
          music: null,
          captions: { on: true, style: "bar" },
          cleanup: { fillers: false, pauses: false, retakes: false },
          audio: { preset: "natural", denoise: false, normalize: true },
          voiceovers: [],
          ...(asScreen
            ? {
                bubble: { show: bubble, corner: "bl", size: "m", shape: "circle" },
                screen: { fit: "fit", sound: false },
              }
            : {}),
        };
        const plan = t.buildEditPlan(project, { [take.id]: take });
        plan.captions = [{ start: 2, end: 2.5, text: "A caption after the B-roll" }];
        const res = await ex.exportEdit(plan, project, { quality: 720 });
        const out = await t.bytesOf(res.blob);
        await res.discard?.();
        return { out, paths: { ...mod.exportPaths } };
      };
      return [await run(false), await run(true), await run(true, true)];
    });
    for (const [k, run] of runs.entries()) {
      // No frame was drawn whole on the canvas.
      expect(run.paths, `run ${k}`).toEqual({ planes: 90, pixels: 0, canvas: 0 });
      const file = join(work, `broll-${k}.mp4`);
      writeFileSync(file, Buffer.from(run.out, "base64"));
      const frames = thumbnails(file);
      expect(frames).toHaveLength(90);
      const picture = [0x3c, 0x78, 0xb4];
      const near = (a: number[], d: number) => a.every((x, c) => Math.abs(x - picture[c]) <= d);
      // The picture fills the frame throughout; the B-roll shows in the top right corner for its half second only.
      expect(
        frames.every((f) => near(f[4 * 16 + 4], 8)),
        `run ${k}`,
      ).toBe(true);
      const corner = frames.map((f) => near(f[1 * 16 + 13], 8));
      expect(corner.slice(0, 30).every(Boolean), `run ${k}`).toBe(true);
      expect(corner.slice(30, 45).some(Boolean), `run ${k}`).toBe(false);
      expect(corner.slice(45).every(Boolean), `run ${k}`).toBe(true);
      // The bubble, low left, shows the camera's colour of each second; beside it is the
      // picture (away from the caption's frames, 60 to 74, whose bar reaches that row). The
      // encoder gives the rest of a frame with the bubble's strong colours a little less
      // precision, on the canvas's road as on this one.
      const away = (d: number) => d < 60 || d >= 75;
      const inBubble = frames.map((f) => f[7 * 16 + 1]);
      const beside = frames.map((f) => f[7 * 16 + 4]);
      expect(
        beside.every((c, d) => !away(d) || near(c, k < 2 ? 8 : 16)),
        `run ${k}`,
      ).toBe(true);
      for (const [d, c] of inBubble.entries()) {
        if (!away(d) || d % 30 < 2 || d % 30 > 27) continue;
        // Red, green, then blue: that channel strong, the others faint.
        const strong = Math.floor(d / 30);
        const camera = c.every((x, i) => (i === strong ? x >= 180 : x <= 60));
        expect(k < 2 ? near(c, 8) : camera, `run ${k}, frame ${d}: ${c}`).toBe(true);
      }
    }
  });

  test("a caption laid into a full-frame picture's pixels matches the compositor's drawing on the canvas", async () => {
    const page = await openPage();
    const results = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const [W, H] = [1920, 1080];
      // A picture with detail everywhere, so a misplaced or mis-blended pixel shows.
      const picture = (seed: number, w: number, h: number) => {
        const img = new ImageData(w, h);
        for (let i = 0; i < w * h; i++) {
          const x = i % w;
          const y = Math.floor(i / w);
          img.data.set([(x * 7 + seed) & 255, (y * 5 + seed * 3) & 255, ((x ^ y) + seed) & 255, 255], i * 4);
        }
        return img;
      };
      const visual = (seed: number, w: number, h: number) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        c.getContext("2d")!.putImageData(picture(seed, w, h), 0, 0);
        return { source: c, w, h };
      };
      const camera = visual(40, W, H);
      const broll = visual(90, 1280, 720);
      const text = "Captions follow the reader, word by word, across the frame";
      const cases = [
        { name: "bar caption", bubble: null, overlays: [], caption: text, captionStyle: "bar" },
        { name: "bold caption", bubble: null, overlays: [], caption: text, captionStyle: "bold" },
        {
          name: "round bubble low left, caption",
          bubble: { visual: camera, corner: "bl", size: "m", shape: "circle" },
          overlays: [],
          caption: text,
          captionStyle: "bar",
        },
        {
          name: "rounded bubble low right, B-roll in the corner, bold caption",
          bubble: { visual: camera, corner: "br", size: "l", shape: "rounded" },
          overlays: [{ visual: broll, layout: "pip" }],
          caption: text,
          captionStyle: "bold",
        },
        {
          name: "B-roll in the corner alone",
          bubble: null,
          overlays: [{ visual: broll, layout: "pip" }],
          caption: null,
        },
      ];
      const canvasOf = () => {
        const c = document.createElement("canvas");
        c.width = W;
        c.height = H;
        return c.getContext("2d", { alpha: false })!;
      };
      const overdraw = new t.Overdraw(W, H);
      const out = [];
      // Twice over, with another picture the second time: what the overdraw keeps between frames stays right.
      for (const seed of [1, 2]) {
        for (const c of cases) {
          const frame = { main: { source: null, w: W, h: H }, mainFit: "cover", ...c };
          const main = picture(seed, W, H);
          const ref = canvasOf();
          ref.putImageData(main, 0, 0);
          t.drawFrame(ref, W, H, frame, true);
          const want = ref.getImageData(0, 0, W, H).data;
          const got = new ImageData(new Uint8ClampedArray(main.data), W, H);
          const applied = overdraw.apply(got, frame);
          let worst = 0;
          let changed = 0;
          let touched = 0;
          for (let i = 0; i < want.length; i += 4) {
            if (want[i] !== main.data[i] || want[i + 1] !== main.data[i + 1]) changed++;
            for (let k = 0; k < 3; k++) {
              worst = Math.max(worst, Math.abs(want[i + k] - got.data[i + k]));
              if (got.data[i + k] !== main.data[i + k]) touched++;
            }
          }
          out.push({
            name: `${c.name} (${seed})`,
            captionOnly: !c.bubble && c.overlays.length === 0,
            applied,
            worst,
            changed,
            touched,
          });
        }
      }
      const full = overdraw.apply(picture(3, W, H), {
        main: { source: null, w: W, h: H },
        mainFit: "cover",
        bubble: null,
        overlays: [{ visual: broll, layout: "full" }],
        caption: null,
        captionStyle: "bar",
      });
      return { out, full };
    });
    for (const r of results.out) {
      expect(r.changed, r.name).toBeGreaterThan(10_000);
      if (r.captionOnly) {
        // In the pixels the caption is what the canvas shows, to a step or two of rounding
        // where it is laid over the picture by its alpha.
        expect(r.applied, r.name).toBe(true);
        expect(r.worst, r.name).toBeLessThanOrEqual(2);
      } else {
        // A bubble or B-roll is left to the canvas, and the picture untouched for it.
        expect(r.applied, r.name).toBe(false);
        expect(r.touched, r.name).toBe(0);
      }
    }
    expect(results.full).toBe(false);
  });

  test("a bubble and a corner B-roll laid into the planes look as the compositor draws them on the canvas", async () => {
    const page = await openPage();
    const results = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const [W, H] = [1280, 720];
      const colorSpace: VideoColorSpaceInit = {
        matrix: "bt709",
        primaries: "bt709",
        transfer: "bt709",
        fullRange: false,
      };
      // Smooth 4:2:0 pictures, so only placement, shape and blending show, not how each scales.
      const planes = (w: number, h: number, seed: number) => {
        const [cw, ch] = [w / 2, h / 2];
        const data = new Uint8Array(w * h + 2 * cw * ch);
        for (let y = 0; y < h; y++)
          for (let x = 0; x < w; x++)
            data[y * w + x] = 40 + Math.round((150 * x) / w + 25 * Math.sin((y + seed * 50) / 40));
        for (let y = 0; y < ch; y++)
          for (let x = 0; x < cw; x++) {
            data[w * h + y * cw + x] = 70 + Math.round((110 * ((x + seed * 37) % cw)) / cw);
            data[w * h + cw * ch + y * cw + x] = 190 - Math.round((120 * y) / ch);
          }
        const layout = [
          { offset: 0, stride: w },
          { offset: w * h, stride: cw },
          { offset: w * h + cw * ch, stride: cw },
        ];
        return { data, width: w, height: h, layout, colorSpace };
      };
      const frameOf = (p: ReturnType<typeof planes>) =>
        new VideoFrame(p.data, {
          format: "I420",
          codedWidth: p.width,
          codedHeight: p.height,
          layout: p.layout,
          colorSpace: p.colorSpace,
          timestamp: 0,
        });
      const rgbOf = (p: ReturnType<typeof planes>) => {
        const c = document.createElement("canvas");
        [c.width, c.height] = [p.width, p.height];
        const f = frameOf(p);
        c.getContext("2d")!.drawImage(f, 0, 0);
        f.close();
        return c;
      };
      const camera = planes(640, 480, 1);
      const broll = planes(640, 360, 2);
      const visuals = new Map([
        [camera, { source: rgbOf(camera), w: 640, h: 480 }],
        [broll, { source: rgbOf(broll), w: 640, h: 360 }],
      ]);
      const text = "Captions follow the reader, word by word";
      const cases = [
        { name: "round bubble low left, caption", bubble: { corner: "bl", size: "m", shape: "circle" }, pip: false },
        {
          name: "rounded bubble low right, B-roll in the corner",
          bubble: { corner: "br", size: "l", shape: "rounded" },
          pip: true,
        },
        { name: "B-roll in the corner, caption", bubble: null, pip: true },
      ];
      const overdraw = new t.Overdraw(W, H);
      const out = [];
      for (const c of cases) {
        const frame = {
          main: { source: null, w: W, h: H },
          mainFit: "contain",
          bubble: c.bubble && { visual: visuals.get(camera)!, ...c.bubble },
          overlays: c.pip ? [{ visual: visuals.get(broll)!, layout: "pip" }] : [],
          caption: c.pip && c.bubble ? null : text,
          captionStyle: "bar",
        };
        const main = planes(W, H, 0);
        // The canvas's drawing over the same main picture.
        const ref = rgbOf(main).getContext("2d")!;
        t.drawFrame(ref, W, H, frame, true);
        const want = ref.getImageData(0, 0, W, H).data;
        // The planes' road: each picture's planes scaled into its place as a reader's worker does.
        const got = { ...main, data: new Uint8Array(main.data) };
        const placeOf = (v: { w: number; h: number }) =>
          v === frame.bubble?.visual ? t.bubbleRectOf(W, H, frame.bubble) : t.pipRect(W, H, v);
        const applied = overdraw.applyPlanes(got, frame, (v: { w: number; h: number }) => {
          const p = [...visuals].find(([, vis]) => vis === v)![0];
          return { ...p, face: t.coverPlanes(p, placeOf(v)) };
        });
        const have = rgbOf(got).getContext("2d")!.getImageData(0, 0, W, H).data;
        const before = rgbOf(main).getContext("2d")!.getImageData(0, 0, W, H).data;
        // Colour differences, and brightness ones (the 4:2:0 colour planes share a colour
        // between neighbours, so a sharp edge's colour differs from the canvas's RGB there).
        const diffs: number[] = [];
        const light: number[] = [];
        const lum = (px: Uint8ClampedArray, i: number) => 0.2126 * px[i] + 0.7152 * px[i + 1] + 0.0722 * px[i + 2];
        let changed = 0;
        let strayed = 0;
        for (let i = 0; i < want.length; i += 4) {
          const d = Math.max(...[0, 1, 2].map((k) => Math.abs(want[i + k] - have[i + k])));
          const drawn = [0, 1, 2].some((k) => want[i + k] !== before[i + k]);
          if (drawn) {
            changed++;
            diffs.push(d);
            light.push(Math.abs(lum(want, i) - lum(have, i)));
          } else if (d > 0) strayed++;
        }
        diffs.sort((a, b) => a - b);
        light.sort((a, b) => a - b);
        out.push({
          name: c.name,
          applied,
          changed,
          strayed,
          mean: diffs.reduce((a, b) => a + b, 0) / diffs.length,
          p99: light[Math.floor(light.length * 0.99)],
          worst: light[light.length - 1],
        });
      }
      return out;
    });
    for (const r of results) {
      expect(r.applied, r.name).toBe(true);
      expect(r.changed, r.name).toBeGreaterThan(20_000);
      // Where the canvas draws nothing, the planes are left as they were (but for the 4:2:0
      // colour samples shared with the edge of what is drawn).
      expect(r.strayed, r.name).toBeLessThan(r.changed / 50);
      // Where it draws, the same picture: a step or two on average, and in brightness (which
      // shows a shape or picture out of place) all but the edges' antialiasing within a few.
      expect(r.mean, r.name).toBeLessThan(2.5);
      expect(r.p99, r.name).toBeLessThanOrEqual(6);
      expect(r.worst, r.name).toBeLessThanOrEqual(32);
    }
  });

  test("each stretch of the file written is let go of once the file has it, and the file is whole", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { ex, plan, project } = await t.seededExport();
      const written: { data: Uint8Array; size: number }[] = [];
      const write = WritableStreamDefaultWriter.prototype.write;
      // Sees what the exporter hands the file, through the file stream's writer.
      WritableStreamDefaultWriter.prototype.write = function (this: WritableStreamDefaultWriter, chunk?: unknown) {
        const c = chunk as { type?: string; data?: Uint8Array } | undefined;
        if (c?.type === "write" && c.data instanceof Uint8Array)
          written.push({ data: c.data, size: c.data.byteLength });
        return write.call(this, chunk);
      };
      try {
        const res = await ex.exportEdit(plan, project, { quality: 720 });
        const bytes = new Uint8Array(await res.blob.arrayBuffer());
        await res.discard?.();
        return {
          writes: written.length,
          bytesWritten: written.reduce((n, w) => n + w.size, 0),
          kept: written.filter((w) => w.data.byteLength > 0).length,
          fileSize: bytes.length,
          ftyp: String.fromCharCode(...bytes.subarray(4, 8)),
        };
      } finally {
        WritableStreamDefaultWriter.prototype.write = write;
      }
    });
    expect(out.writes).toBeGreaterThan(1);
    expect(out.kept).toBe(0);
    expect(out.bytesWritten).toBeGreaterThanOrEqual(out.fileSize);
    expect(out.ftyp).toBe("ftyp");
  });

  test("a file that refuses a write partway fails the export rather than ending it short, and leaves no temporary file", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { ex, plan, project } = await t.seededExport();
      const create = FileSystemFileHandle.prototype.createWritable;
      let writes = 0;
      // The third stretch handed to the file is refused, as a full disk refuses it.
      FileSystemFileHandle.prototype.createWritable = async function (
        this: FileSystemFileHandle,
        ...args: Parameters<FileSystemFileHandle["createWritable"]>
      ) {
        const file = await create.apply(this, args);
        const getWriter = file.getWriter.bind(file);
        file.getWriter = () => {
          const writer = getWriter();
          const write = writer.write.bind(writer);
          writer.write = (chunk) =>
            ++writes === 3
              ? Promise.reject(new DOMException("There is not enough space.", "QuotaExceededError"))
              : write(chunk);
          return writer;
        };
        return file;
      };
      try {
        const res = await ex.exportEdit(plan, project, { quality: 720 });
        await res.discard?.();
        return { threw: null, writes };
      } catch (err) {
        return {
          threw: (err as Error).name,
          cancelled: err instanceof ex.ExportCancelled,
          writes,
          left: await t.exportLeftovers(),
        };
      } finally {
        FileSystemFileHandle.prototype.createWritable = create;
      }
    });
    expect(out.writes).toBeGreaterThanOrEqual(3);
    expect(out).toMatchObject({ threw: "QuotaExceededError", cancelled: false, left: [] });
  });

  test("a long edit goes in fragments first and ends as the same MP4 with its index at the front, its fragments gone", async () => {
    const page = await openPage();
    await seedTake(page);
    const direct = await runExport(page, "video", 720);
    const staged = await runExport(page, "video", 720, 1);
    // Only the finished file is left while the dialog is open; the fragments are gone.
    expect(staged.leftWhileOpen).toHaveLength(1);
    expect(staged.leftAfter).toEqual([]);
    expect(staged.progress.some((f) => f > 0.95 && f < 1)).toBe(true);
    for (let k = 1; k < staged.progress.length; k++)
      expect(staged.progress[k]).toBeGreaterThanOrEqual(staged.progress[k - 1]);
    expect(staged.progress[staged.progress.length - 1]).toBe(1);

    // The top-level boxes: one index before one block of media data, no fragments.
    const boxes = (file: string) => {
      const b = readFileSync(file);
      const types: string[] = [];
      for (let at = 0; at + 8 <= b.length;) {
        let size = b.readUInt32BE(at);
        const type = b.toString("latin1", at + 4, at + 8);
        if (size === 1) size = Number(b.readBigUInt64BE(at + 8));
        else if (size === 0) size = b.length - at;
        types.push(type);
        at += size;
      }
      return types.filter((t) => t !== "free");
    };
    expect(boxes(staged.file)).toEqual(["ftyp", "moov", "mdat"]);
    expect(boxes(direct.file)).toEqual(["ftyp", "moov", "mdat"]);

    const streams = (file: string) =>
      probe(file).streams.map((s: Record<string, string>) => [
        s.codec_type,
        s.codec_name,
        s.width,
        s.height,
        s.r_frame_rate,
        s.sample_rate,
        s.nb_read_frames,
        Number(s.start_time).toFixed(3),
        Number(s.duration).toFixed(2),
      ]);
    expect(streams(staged.file)).toEqual(streams(direct.file));
    expect(centreColours(staged.file)).toEqual(centreColours(direct.file));
    const pcm = (file: string) =>
      execFileSync("ffmpeg", ["-v", "error", "-i", file, "-map", "0:a", "-f", "s16le", "-ac", "1", "-"], {
        maxBuffer: 1 << 26,
      });
    expect(pcm(staged.file).equals(pcm(direct.file))).toBe(true);
  });

  test("cancelling while the fragments are copied throws ExportCancelled and leaves no temporary file", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { ex, plan, project, tuning } = await t.seededExport();
      const stop = new AbortController();
      const before = tuning.indexAlongsideSeconds;
      tuning.indexAlongsideSeconds = 1;
      try {
        await ex.exportEdit(plan, project, {
          quality: 720,
          signal: stop.signal,
          onProgress: (f: number) => {
            if (f > 0.95 && f < 1) stop.abort();
          },
        });
        return { threw: null, left: await t.exportLeftovers() };
      } catch (err) {
        return { threw: (err as Error).name, left: await t.exportLeftovers() };
      } finally {
        tuning.indexAlongsideSeconds = before;
      }
    });
    expect(out).toEqual({ threw: "ExportCancelled", left: [] });
  });

  test("a long edit's loudness is measured before any picture is read", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { ex, tuning, plan, project } = await t.seededExport();
      // Progress from 0.01 to 0.03 is the measuring; the frame readers open for the first frame.
      const measuring: { f: number; readers: number }[] = [];
      const alongside = tuning.measureAlongsideSeconds;
      tuning.measureAlongsideSeconds = plan.duration - 1;
      try {
        const res = await ex.exportEdit(plan, project, {
          quality: 720,
          onProgress: (f: number) => {
            if (f > 0.01 && f <= 0.03) measuring.push({ f, readers: t.openReaderCount() });
          },
        });
        await res.discard?.();
      } finally {
        tuning.measureAlongsideSeconds = alongside;
      }
      return { measuring };
    });
    // The measuring's end comes first at 0.03, the first frame's progress after it.
    expect(out.measuring.find((m) => m.f >= 0.03 - 1e-9)).toEqual({ f: expect.closeTo(0.03, 6), readers: 0 });
    expect(out.measuring.every((m, i) => m.readers === 0 || i === out.measuring.length - 1)).toBe(true);
  });

  test("the encoder never has more than one frame waiting when the next is handed to it", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { ex, plan, project } = await t.seededExport();
      const waiting: number[] = [];
      const encode = VideoEncoder.prototype.encode;
      VideoEncoder.prototype.encode = function (this: VideoEncoder, ...args: Parameters<VideoEncoder["encode"]>) {
        waiting.push(this.encodeQueueSize);
        return encode.apply(this, args);
      };
      try {
        const res = await ex.exportEdit(plan, project, { quality: 1080 });
        await res.discard?.();
      } finally {
        VideoEncoder.prototype.encode = encode;
      }
      return { frames: waiting.length, most: Math.max(...waiting) };
    });
    expect(out.frames).toBe(90);
    expect(out.most).toBeLessThanOrEqual(1);
  });

  test("cancel throws ExportCancelled, releases its readers and leaves no temporary file", async () => {
    const page = await openPage();
    await seedTake(page);
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { ex, plan, project } = await t.seededExport();
      const stop = new AbortController();
      let readersMidway = -1;
      try {
        await ex.exportEdit(plan, project, {
          quality: 720,
          signal: stop.signal,
          onProgress: (f: number) => {
            if (f > 0.3 && !stop.signal.aborted) {
              readersMidway = t.openReaderCount();
              stop.abort();
            }
          },
        });
        return { threw: null };
      } catch (err) {
        const e = err as Error;
        return {
          threw: e.name,
          isCancelled: e instanceof ex.ExportCancelled,
          isError: e instanceof Error,
          message: e.message,
          readersMidway,
          readersAfter: t.openReaderCount(),
          left: await t.exportLeftovers(),
        };
      }
    });
    expect(out).toEqual({
      threw: "ExportCancelled",
      isCancelled: true,
      isError: true,
      message: "",
      readersMidway: 1,
      readersAfter: 0,
      left: [],
    });
  });

  test("a missing recording stops the export with its text", async () => {
    const page = await openPage();
    await seedTake(page);
    const message = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { take, project } = (window as unknown as { seeded: { take: { id: string }; project: unknown } }).seeded;
      await t.db.deleteStudioFile(take.id);
      const ex = await t.loadExporter();
      try {
        await ex.exportEdit(t.buildEditPlan(project, { "take-1": take }), project, { quality: 720 });
        return "no error";
      } catch (e) {
        return (e as Error).message;
      }
    });
    expect(message).toBe("The recording for “Colours” is missing from this device.");
  });
});

describe("frame readers", () => {
  test("read a long list in runs that start at key frames: the same pictures as one run, nothing decoded twice", async () => {
    const page = await openPage();
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const mb = await t.loadMediabunny();
      const blob = await (await fetch("/fixture/keys.mp4")).blob();
      // Every frame, some twice over (a slower edit), then a jump forward.
      const times = [
        ...Array.from({ length: 40 }, (_, d) => d / 30),
        ...Array.from({ length: 20 }, (_, d) => (40 + d / 2) / 30),
        ...Array.from({ length: 20 }, (_, d) => (65 + d) / 30),
      ];
      const read = async (perRun: number) => {
        const input = new mb.Input({ formats: mb.ALL_FORMATS, source: new mb.BlobSource(blob) });
        const track = await input.getPrimaryVideoTrack();
        let decoded = 0;
        let decoders = 0;
        const { decode, configure } = VideoDecoder.prototype;
        VideoDecoder.prototype.decode = function (this: VideoDecoder, ...args: Parameters<VideoDecoder["decode"]>) {
          decoded++;
          return decode.apply(this, args);
        };
        VideoDecoder.prototype.configure = function (
          this: VideoDecoder,
          ...args: Parameters<VideoDecoder["configure"]>
        ) {
          decoders++;
          return configure.apply(this, args);
        };
        const got: string[] = [];
        try {
          for await (const sample of t.picturesAt(track, times, perRun)) {
            const frame = sample.toVideoFrame();
            const px = new Uint8Array(64 * 48 * 4);
            await frame.copyTo(px, { format: "RGBA" });
            frame.close();
            let sum = 0;
            for (const v of px) sum = (sum * 31 + v) >>> 0;
            got.push(`${sample.timestamp.toFixed(3)}:${sum}`);
            sample.close();
          }
        } finally {
          Object.assign(VideoDecoder.prototype, { decode, configure });
          input.dispose();
        }
        return { got, decoded, decoders };
      };
      return { whole: await read(1e9), runs: await read(7), count: times.length };
    });
    expect(out.whole.got).toHaveLength(out.count);
    expect(out.runs.got).toEqual(out.whole.got);
    expect(new Set(out.whole.got).size).toBeGreaterThan(50);
    // Each run has a decoder of its own; runs start at key frames, so each frame is decoded once, as in one run.
    expect(out.whole.decoders).toBe(1);
    expect(out.runs.decoders).toBeGreaterThanOrEqual(5);
    expect(out.runs.decoded).toBe(out.whole.decoded);
  });

  test("give the pictures the container library draws: own size, turned, wide pixels, and fitted", async () => {
    const page = await openPage();
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const mb = await t.loadMediabunny();
      const times = [0.1, 0.5, 0.9];
      const pixels = (source: CanvasImageSource, w: number, h: number) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        const g = c.getContext("2d")!;
        g.drawImage(source, 0, 0);
        return g.getImageData(0, 0, w, h).data;
      };
      const results = [];
      for (const [file, fit] of [
        ["take.webm", false],
        ["turned.mp4", false],
        ["turned.mp4", true],
        ["wide.webm", false],
        ["wide.webm", true],
      ] as const) {
        const blob = await (await fetch(`/fixture/${file}`)).blob();
        const reader = await t.FrameReader.open(blob, times, fit);
        const input = new mb.Input({ formats: mb.ALL_FORMATS, source: new mb.BlobSource(blob) });
        const track = await input.getPrimaryVideoTrack();
        const sink = new mb.CanvasSink(
          track,
          fit ? { width: track.displayWidth, height: track.displayHeight, fit: "contain" } : {},
        );
        let worst = 0;
        const sizes: string[] = [];
        for (const time of times) {
          const mine = await reader.next();
          const theirs = (await sink.getCanvas(time))!.canvas;
          sizes.push(`${mine.w}x${mine.h}/${theirs.width}x${theirs.height}`);
          if (mine.w !== theirs.width || mine.h !== theirs.height) continue;
          const a = pixels(mine.source, mine.w, mine.h);
          const b = pixels(theirs, mine.w, mine.h);
          // Away from the quarters' edges, where scaling may blend differently.
          for (let y = 0; y < mine.h; y++) {
            for (let x = 0; x < mine.w; x++) {
              if (Math.abs(x - mine.w / 2) < 6 || Math.abs(y - mine.h / 2) < 6) continue;
              const at = (y * mine.w + x) * 4;
              for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(a[at + c] - b[at + c]));
            }
          }
        }
        await reader.close();
        input.dispose();
        results.push({ file, fit, rotation: track.rotation, sizes, worst });
      }
      return results;
    });
    expect(out.map((r) => [r.file, r.fit, r.rotation, r.sizes[0]])).toEqual([
      ["take.webm", false, 0, "320x240/320x240"],
      ["turned.mp4", false, 270, "240x320/240x320"],
      ["turned.mp4", true, 270, "240x320/240x320"],
      ["wide.webm", false, 0, "427x240/427x240"],
      ["wide.webm", true, 0, "427x240/427x240"],
    ]);
    for (const r of out) {
      expect(new Set(r.sizes).size, r.file).toBe(1);
      expect(r.worst, `${r.file}${r.fit ? " fitted" : ""}`).toBeLessThan(24);
    }
  });

  test("read every picture out ahead in a worker, byte for byte as decoded and in order, as RGBA or as its planes (or each as asked); closing one mid-way leaves nothing open", async () => {
    const page = await openPage();
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const mb = await t.loadMediabunny();
      const blob = await (await fetch("/fixture/take.webm")).blob();
      const times = Array.from({ length: 90 }, (_, d) => d / 30);
      // Each picture against the decoder's own: its RGBA, or its planes where the reader keeps them.
      const compare = async (planesAt: { w: number; h: number; wanted?: (i: number) => boolean } | null) => {
        const before = t.workerReadCount();
        const reader = await t.FrameReader.open(blob, times, false, planesAt);
        const input = new mb.Input({ formats: mb.ALL_FORMATS, source: new mb.BlobSource(blob) });
        const track = await input.getPrimaryVideoTrack();
        const differing: number[] = [];
        let d = 0;
        let asPlanes = 0;
        let paintedWorst: number | null = null;
        for await (const sample of new mb.VideoSampleSink(track).samplesAtTimestamps(times)) {
          const frame = sample.toVideoFrame();
          const mine = await reader.nextPicture();
          const planes = mine?.planes ?? null;
          const theirs = new Uint8Array(planes ? frame.allocationSize() : frame.codedWidth * frame.codedHeight * 4);
          await frame.copyTo(theirs, planes ? {} : { format: "RGBA" });
          if (planes && d === 45) {
            // A picture kept as planes still paints on its canvas when a frame wants it there.
            const rgba = new Uint8Array(frame.codedWidth * frame.codedHeight * 4);
            await frame.copyTo(rgba, { format: "RGBA" });
            mine.paint();
            const g = (mine.source as HTMLCanvasElement).getContext("2d")!;
            const { data } = g.getImageData(0, 0, mine.w, mine.h);
            let worst = 0;
            for (let i = 0; i < data.length; i++) if (i % 4 !== 3) worst = Math.max(worst, Math.abs(data[i] - rgba[i]));
            paintedWorst = worst;
          }
          frame.close();
          sample.close();
          if (planes) asPlanes++;
          const data = planes ? planes.data : mine?.pixels?.data;
          const same =
            !!data &&
            (!planes || !mine.pixels) &&
            data.length === theirs.length &&
            data.every((x: number, i: number) => x === theirs[i]);
          if (!same) differing.push(d);
          d++;
        }
        const afterLast = await reader.nextPicture();
        await reader.close();
        input.dispose();
        return {
          compared: d,
          differing,
          asPlanes,
          paintedWorst,
          afterLast,
          readInWorker: t.workerReadCount() - before,
        };
      };
      const rgba = await compare(null);
      const { w, h } = (await t.FrameReader.open(blob, [0]).then(async (r: any) => {
        const p = await r.nextPicture();
        await r.close();
        return p;
      })) as { w: number; h: number };
      const planes = await compare({ w, h });
      const otherSize = await compare({ w: w * 2, h: h * 2 });
      // Planes for half a second, then pixels for half a second, and so on, as B-roll clips come and go.
      const someWanted = await compare({ w, h, wanted: (i: number) => Math.floor(i / 15) % 2 === 0 });

      const early = await t.FrameReader.open(blob, times);
      const firstThree = [];
      for (let k = 0; k < 3; k++) firstThree.push((await early.nextPicture())?.w);
      const openWhileReading = t.openReaderCount();
      await early.close();
      return {
        rgba,
        planes,
        otherSize,
        someWanted,
        firstThree,
        openWhileReading,
        openAfterClose: t.openReaderCount(),
        afterClose: await early.nextPicture(),
      };
    });
    const whole = { compared: 90, differing: [], afterLast: null, readInWorker: 90 };
    // Painted, a picture kept as planes is the decoder's picture to a few steps of colour conversion.
    expect(out.planes.paintedWorst).toBeLessThanOrEqual(6);
    expect(out).toEqual({
      rgba: { ...whole, asPlanes: 0, paintedWorst: null },
      // The fixture decodes to 4:2:0, so every picture of the size asked for is kept as planes.
      planes: { ...whole, asPlanes: 90, paintedWorst: out.planes.paintedWorst },
      otherSize: { ...whole, asPlanes: 0, paintedWorst: null },
      someWanted: { ...whole, asPlanes: 45, paintedWorst: out.someWanted.paintedWorst },
      firstThree: [320, 320, 320],
      openWhileReading: 1,
      openAfterClose: 0,
      afterClose: null,
    });
  });
});

describe("sound export", () => {
  test("a WAV export has the 44-byte header and the mix's length", async () => {
    const page = await openPage();
    await seedTake(page, [{ start: 1, end: 2 }], "");
    const out = await runExport(page, "audio");
    // Chromium has no AAC encoder here, so the sound export is WAV.
    expect(out.name).toBe("Norvela audio.wav");
    expect(out.type).toBe("audio/wav");
    const bytes = readFileSync(out.file);
    const frames = Math.ceil(out.duration * 48000);
    expect(frames).toBe(96000);
    expect(bytes.length).toBe(44 + frames * 4);
    expect(bytes.toString("latin1", 0, 4)).toBe("RIFF");
    expect(bytes.readUInt32LE(40)).toBe(frames * 4);
    const info = probe(out.file);
    expect([info.streams[0].codec_name, Number(info.streams[0].sample_rate), info.streams[0].channels]).toEqual([
      "pcm_s16le",
      48000,
      2,
    ]);
    expect(Number(info.format.duration)).toBeCloseTo(2, 3);
    // The tone is there, normalised: loud but under 0.89 full scale.
    let peak = 0;
    for (let at = 44; at < bytes.length; at += 2) peak = Math.max(peak, Math.abs(bytes.readInt16LE(at)));
    expect(peak / 32767).toBeGreaterThan(0.1);
    expect(peak / 32767).toBeLessThanOrEqual(0.9);
  });
});

describe("decodeAudio", () => {
  test("decodes through the context, falls back to the container library, and gives none for what isn't sound", async () => {
    const page = await openPage();
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { decodeAudio } = await t.loadExporter();
      const blob = await (await fetch("/fixture/take.webm")).blob();
      const ctx16 = new OfflineAudioContext(1, 16000, 16000);
      const direct = await decodeAudio(blob, ctx16);
      // A context that can't read the container: the library decodes it instead, at the file's own rate.
      const real = new OfflineAudioContext(2, 48000, 48000);
      const refusing = {
        decodeAudioData: () => Promise.reject(new DOMException("Unable to decode audio data", "EncodingError")),
        createBuffer: (c: number, n: number, r: number) => real.createBuffer(c, n, r),
      };
      const fallback = await decodeAudio(blob, refusing);
      const peak = (b: AudioBuffer) => b.getChannelData(0).reduce((m, x) => Math.max(m, Math.abs(x)), 0);
      const junk = await decodeAudio(new Blob([new Uint8Array(4096).fill(7)]), refusing);
      return {
        direct: [direct.sampleRate, Math.abs(direct.duration - 3) < 0.03, peak(direct) > 0.05],
        fallback: [
          fallback.sampleRate,
          fallback.numberOfChannels,
          Math.abs(fallback.duration - 3) < 0.03,
          peak(fallback) > 0.05,
        ],
        junk,
      };
    });
    expect(out.direct).toEqual([16000, true, true]);
    expect(out.fallback).toEqual([48000, 2, true, true]);
    expect(out.junk).toBeNull();
  });
});

describe("sound read in stretches", () => {
  test("a stretch holds that part of the file and little more, with the sound the whole file decodes to there", async () => {
    const page = await openPage();
    const out = await page.evaluate(async () => {
      const t = (window as unknown as T).exportTest;
      const { decodeAudio } = await t.loadExporter();
      const files: [string, Blob][] = [
        ["opus", await (await fetch("/fixture/take.webm")).blob()],
        ["wav", t.wavOf(10, (s: number) => 0.5 * Math.sin(2 * Math.PI * 330 * s))],
      ];
      const results = [];
      for (const [name, blob] of files) {
        const ctx = new OfflineAudioContext(2, 1, 48000);
        const whole: AudioBuffer = await decodeAudio(blob, ctx);
        const sound = await t.openSound(blob, ctx);
        const { buffer, start } = await sound.stretch(1.2, 1.7);
        // Sample by sample from 1.3 s to 1.6 s against the whole decode, at the same file times.
        let worst = 0;
        const a = buffer.getChannelData(0);
        const b = whole.getChannelData(0);
        for (let i = Math.round(1.3 * 48000); i < Math.round(1.6 * 48000); i++) {
          worst = Math.max(worst, Math.abs(a[i - Math.round(start * 48000)] - b[i]));
        }
        results.push({
          name,
          start,
          end: start + buffer.duration,
          rate: buffer.sampleRate,
          worst,
          duration: await sound.duration(),
        });
        sound.close();
      }
      const junk = await t.openSound(new Blob([new Uint8Array(4096).fill(7)]), new OfflineAudioContext(2, 1, 48000));
      return { results, junk };
    });
    for (const r of out.results) {
      expect(r.start, r.name).toBeLessThanOrEqual(1.2);
      expect(r.end, r.name).toBeGreaterThanOrEqual(1.7);
      // Not the whole file: at most a quarter of a second either side.
      expect(r.start, r.name).toBeGreaterThan(0.95);
      expect(r.end, r.name).toBeLessThan(1.95);
      expect(r.rate, r.name).toBe(48000);
      expect(r.worst, r.name).toBeLessThan(r.name === "wav" ? 1e-4 : 0.02);
    }
    expect(out.results.map((r) => Math.round(r.duration))).toEqual([3, 10]);
    expect(out.junk).toBeNull();
  });
});

describe("the mix, rendered offline", () => {
  /** Renders a mix in the page and returns sample values of the left channel at the given times. */
  async function mixAt(page: Page, scenario: string, times: number[]) {
    return page.evaluate(
      async ({ scenario, times }) => {
        const t = (window as unknown as T).exportTest;
        const quietSettings = { preset: "off", denoise: false, normalize: false };
        const base = {
          id: "p",
          title: "",
          createdAt: 0,
          updatedAt: 0,
          aspect: "16:9",
          clips: [],
          overlays: [],
          music: null,
          captions: { on: false, style: "bar" },
          cleanup: { fillers: false, pauses: false, retakes: false },
          audio: quietSettings,
          voiceovers: [],
        };
        const emptyPlan = (duration: number) => ({ clips: [], duration, captions: [], removed: 0 });
        const put = (id: string, blob: Blob) => t.db.putStudioFile({ id, name: id, type: "audio/wav", blob });
        let buf: AudioBuffer;
        if (scenario === "voice") {
          // A steady 0.5 level through a plain chain: kept parts fade in and out over 8 ms.
          const take = {
            id: "v",
            title: "V",
            duration: 3,
            timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
            scriptBody: "",
          };
          const project = {
            ...base,
            clips: [{ id: "c", takeId: "v", manualCuts: [{ start: 1, end: 2 }], restored: [] }],
          };
          const plan = t.buildEditPlan(project, { v: take });
          buf = await t.mixEdit(plan, project, new Map([["v", t.wavOf(3, () => 0.5)]]), new Map());
        } else if (scenario === "short music" || scenario === "long music") {
          await put(
            "m",
            t.wavOf(scenario === "short music" ? 2 : 5, () => 0.5),
          );
          buf = await t.mixEdit(
            emptyPlan(3),
            { ...base, music: { fileId: "m", name: "m", volume: 0.8 } },
            new Map(),
            new Map(),
          );
        } else if (scenario === "voice-overs") {
          await put(
            "a",
            t.wavOf(0.5, () => 0.3),
          );
          await put(
            "b",
            t.wavOf(1, () => 0.2),
          );
          await put(
            "c",
            t.wavOf(1, () => 0.9),
          );
          const vo = (id: string, start: number, length: number) => ({
            id,
            fileId: id,
            text: "",
            voice: "x",
            speed: 1,
            start,
            length,
          });
          const project = { ...base, voiceovers: [vo("a", 1, 0.5), vo("b", 2.5, 1), vo("c", 3, 1), vo("gone", 0, 1)] };
          buf = await t.mixEdit(emptyPlan(3), project, new Map(), new Map());
        } else {
          // Denoise: faint room noise (a 1 kHz hum at 0.005) through the gate and clean-up filters.
          const take = {
            id: "n",
            title: "N",
            duration: 2,
            timeline: { duration: 2, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
            scriptBody: "",
          };
          const project = {
            ...base,
            audio: { preset: "off", denoise: true, normalize: false },
            clips: [{ id: "c", takeId: "n", manualCuts: [], restored: [] }],
          };
          const plan = t.buildEditPlan(project, { n: take });
          buf = await t.mixEdit(
            plan,
            project,
            new Map([["n", t.wavOf(2, (s: number) => 0.005 * Math.sin(2 * Math.PI * 1000 * s))]]),
            new Map(),
          );
          const data = buf.getChannelData(0);
          const rms = (from: number, to: number): number => {
            let sum = 0;
            for (let i = from; i < to; i++) sum += data[i] * data[i];
            return Math.sqrt(sum / (to - from));
          };
          return {
            length: buf.length,
            values: [rms(0.05 * 48000, 0.1 * 48000), rms(1.5 * 48000, 2 * 48000) / (0.005 / Math.SQRT2)],
          };
        }
        const data = buf.getChannelData(0);
        return { length: buf.length, values: times.map((s) => data[Math.min(data.length - 1, Math.round(s * 48000))]) };
      },
      { scenario, times },
    );
  }

  test("kept parts fade in and out over 8 ms and follow each other", async () => {
    const page = await openPage();
    const times = [0, 0.004, 0.5, 0.996, 0.9999, 1.004, 1.5, 1.992];
    const out = await mixAt(page, "voice", times);
    expect(out.length).toBe(96000);
    const v = out.values;
    expect(v[0]).toBeCloseTo(0, 3);
    expect(v[1]).toBeCloseTo(0.25, 2);
    expect(v[2]).toBeCloseTo(0.5, 4);
    expect(v[3]).toBeCloseTo(0.25, 2);
    expect(Math.abs(v[4])).toBeLessThan(0.01);
    expect(v[5]).toBeCloseTo(0.25, 2);
    expect(v[6]).toBeCloseTo(0.5, 4);
    expect(v[7]).toBeCloseTo(0.5, 4);
  });

  test("music shorter than the edit stops at its end, fading over its last 1.5 s", async () => {
    const page = await openPage();
    const out = await mixAt(page, "short music", [0.25, 1.25, 1.99, 2.5]);
    expect(out.values[0]).toBeCloseTo(0.4, 3);
    expect(out.values[1]).toBeCloseTo(0.2, 2);
    expect(Math.abs(out.values[2])).toBeLessThan(0.01);
    expect(out.values[3]).toBe(0);
  });

  test("longer music fades out over the last 1.5 s of the edit", async () => {
    const page = await openPage();
    const out = await mixAt(page, "long music", [1, 1.49, 2.25, 2.9999]);
    expect(out.values[0]).toBeCloseTo(0.4, 3);
    expect(out.values[1]).toBeCloseTo(0.4, 3);
    expect(out.values[2]).toBeCloseTo(0.2, 2);
    expect(Math.abs(out.values[3])).toBeLessThan(0.01);
  });

  test("voice-overs play at their start, are cut at the end of the edit, and a missing or late one is left out", async () => {
    const page = await openPage();
    const out = await mixAt(page, "voice-overs", [0.5, 1.01, 1.49, 1.6, 2.4, 2.6, 2.9999]);
    expect(out.values.map((x) => Math.round(x * 1000) / 1000)).toEqual([0, 0.3, 0.3, 0, 0, 0.2, 0.2]);
  });

  test("rendered in pieces, the mix has every frame of the whole render and no seam at the piece boundaries, kept from the measuring or not", async () => {
    const page = await openPage();
    const settings = [
      { preset: "natural", denoise: true, normalize: true },
      { preset: "broadcast", denoise: false, normalize: true },
      { preset: "off", denoise: false, normalize: false },
    ];
    const out = await page.evaluate(async (settings) => {
      const t = (window as unknown as T).exportTest;
      // A voice tone that keeps opening and closing the gate and the compressors, cut once.
      const tone = (s: number) => (s % 1.1 < 0.6 ? 0.4 : 0.004) * Math.sin(2 * Math.PI * 440 * s);
      const take = {
        id: "v",
        title: "V",
        duration: 5,
        timeline: { duration: 5, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
        scriptBody: "",
      };
      const blobs = new Map([["v", t.wavOf(5, tone)]]);
      // Music that fades out and a voice-over, both still playing where later pieces begin.
      await t.db.putStudioFile({
        id: "m",
        name: "m",
        type: "audio/wav",
        blob: t.wavOf(3.9, (s: number) => 0.3 * Math.sin(2 * Math.PI * 220 * s)),
      });
      await t.db.putStudioFile({
        id: "o",
        name: "o",
        type: "audio/wav",
        blob: t.wavOf(1, (s: number) => 0.2 * Math.sin(2 * Math.PI * 330 * s)),
      });
      const voiceover = { id: "o", fileId: "o", text: "", voice: "x", speed: 1, start: 3.3, length: 1 };
      // Counts the renders, to see which pieces the measuring's renders stood in for.
      let renders = 0;
      const render = OfflineAudioContext.prototype.startRendering;
      OfflineAudioContext.prototype.startRendering = function (this: OfflineAudioContext) {
        if (this.length > 1) renders++;
        return render.call(this);
      };
      const results = [];
      for (const audio of settings)
        for (const keepSeconds of [0, 2]) {
          const project = {
            id: "p",
            title: "",
            createdAt: 0,
            updatedAt: 0,
            aspect: "16:9",
            overlays: [],
            captions: { on: false, style: "bar" },
            cleanup: { fillers: false, pauses: false, retakes: false },
            music: { fileId: "m", name: "m", volume: 0.5 },
            voiceovers: [voiceover],
            audio,
            clips: [{ id: "c", takeId: "v", manualCuts: [{ start: 2, end: 2.3 }], restored: [] }],
          };
          const plan = t.buildEditPlan(project, { v: take });
          const whole: AudioBuffer = await t.mixEdit(plan, project, blobs, new Map());
          renders = 0;
          const lengths: number[] = [];
          const at = [0, 0];
          let worst = 0;
          let worstAt = -1;
          await t.mixEditInPieces(
            plan,
            project,
            blobs,
            new Map(),
            async (piece: AudioBuffer) => {
              lengths.push(piece.length);
              for (let c = 0; c < 2; c++) {
                const a = piece.getChannelData(c);
                const b = whole.getChannelData(c);
                for (let i = 0; i < a.length; i++) {
                  const d = Math.abs(a[i] - (b[at[c] + i] ?? NaN));
                  if (!(d <= worst)) [worst, worstAt] = [d, at[c] + i];
                }
                at[c] += a.length;
              }
            },
            { pieceSeconds: 0.64, keepSeconds },
          );
          let peak = 0;
          for (const x of whole.getChannelData(0)) peak = Math.max(peak, Math.abs(x));
          results.push({
            whole: whole.length,
            lengths,
            worst,
            worstAt,
            peak,
            renders,
            keepSeconds,
            normalize: audio.normalize,
          });
        }
      return results;
    }, settings);
    for (const r of out) {
      expect(r.whole).toBe(Math.ceil(4.7 * 48000));
      // Pieces of 0.64 s, 240 render quanta of 128 frames, the last one shorter.
      expect(r.lengths.slice(0, -1).every((n) => n === 240 * 128)).toBe(true);
      expect(r.lengths.length).toBe(Math.ceil(r.whole / (240 * 128)));
      expect(r.lengths.reduce((a, b) => a + b, 0)).toBe(r.whole);
      expect(r.peak).toBeGreaterThan(0.1);
      expect(r.worst, `largest difference from the whole render, at frame ${r.worstAt}`).toBeLessThan(5e-5);
      // Measuring renders every piece; those starting before 2 s (0, 0.64, 1.28 and 1.92) are handed on from it.
      const pieces = r.lengths.length;
      expect(r.renders).toBe(!r.normalize ? pieces : r.keepSeconds ? 2 * pieces - 4 : 2 * pieces);
    }
  });

  test("denoise loads the noise gate, which turns steady room noise down towards 0.18", async () => {
    const page = await openPage();
    const loaded = await page.evaluate(() =>
      (window as unknown as T).exportTest.loadGateWorklet(new OfflineAudioContext(1, 128, 48000)),
    );
    expect(loaded).toBe(true);
    const out = await mixAt(page, "denoise", []);
    expect(out.values[0]).toBeGreaterThan(0.002); // at first the gate is open
    expect(out.values[1]).toBeGreaterThan(0.12);
    expect(out.values[1]).toBeLessThan(0.24);
  });
});
