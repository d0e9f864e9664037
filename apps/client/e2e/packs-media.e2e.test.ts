// The pack's narration, camera-free video and scene clips in Chromium, spoken by the tiny
// fixture voice model from a stand-in hub; every file we write is read back with ffprobe/ffmpeg.
import { afterAll, beforeAll, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { HUB_PATH, hubRoute, makeHub } from "./fixtures/voicesPage";
import { buildPacksPage } from "./fixtures/packsPage";

let hubDir: string;
let pageDir: string;
let work: string;
let served: Served;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  hubDir = makeHub();
  pageDir = mkdtempSync(join(tmpdir(), "norvela-packs-page-"));
  work = mkdtempSync(join(tmpdir(), "norvela-packs-out-"));
  served = await serveDir(pageDir, [hubRoute(hubDir).route]);
  await buildPacksPage(served.origin + HUB_PATH, pageDir);
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "packsTest" in window);
}, 240_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  for (const d of [hubDir, pageDir, work]) if (d) rmSync(d, { recursive: true, force: true });
});

const SENTENCE =
  "The sea along this stretch of coast has risen faster in the last ten years than in the fifty years before, and the people who live here now notice it at every single high tide.";
// Twenty sentences make twenty chunks with a quarter second between them: a line of about five seconds.
const BODY = [Array.from({ length: 20 }, () => SENTENCE).join(" "), "So what do we do now?"].join("\n\n");
const ACCENT: [number, number, number] = [0x22, 0xaa, 0x88];

const PACK = {
  id: "pack-1",
  title: "Rising tides",
  body: BODY,
  wpm: 150,
  facts: [
    {
      id: "f1",
      stat: "42%",
      claim: "of the coast floods at high tide",
      kind: "stat",
      sources: [{ url: "https://www.noaa.gov/tides", title: "Tide report", date: "2024" }],
      selected: true,
      section: 0,
    },
  ],
  extras: [{ id: "t1", type: "title", section: 0, headline: "Why the sea rises", images: [] }],
  transitions: {},
  brand: { name: "Tide Desk", accent: "#22AA88" },
};

interface Made {
  pack: any;
  narration: { fileId: string; seconds: number; lines: { start: number; end: number }[]; projectId: string };
}

async function narrate(): Promise<Made> {
  return page.evaluate(async (pack) => {
    const media = await (window as any).packsTest.media();
    const n = await media.makeNarration(pack, {});
    const withNarration = {
      ...pack,
      narration: { fileId: n.fileId, seconds: n.seconds, speakers: n.speakers, lines: n.lines, at: Date.now() },
      projectId: n.projectId,
    };
    return { pack: withNarration, narration: n };
  }, PACK);
}

interface VideoRun {
  result?: { fileId: string; name: string; seconds: number };
  error?: { name: string; message: string };
  reports: { label: string; fraction: number }[];
  stored?: { name: string; type: string; base64: string };
}

function video(pack: any, aspect: string, stopAfterDrawing = false): Promise<VideoRun> {
  return page.evaluate(
    async ([pack, aspect, stopAfterDrawing]) => {
      const media = await (window as any).packsTest.media();
      const machine = await (window as any).packsTest.machine();
      const reports: VideoRun["reports"] = [];
      const stop = new AbortController();
      const out: VideoRun = { reports };
      try {
        out.result = await media.makePackVideo(pack, aspect, {
          signal: stop.signal,
          onProgress: (r: { label: string; fraction: number }) => {
            reports.push(r);
            if (stopAfterDrawing && r.label.startsWith("Drawing")) stop.abort();
          },
        });
      } catch (e) {
        out.error = { name: (e as Error).name, message: (e as Error).message };
      }
      const file = await machine.getMachineFile(`video:${pack.id}:${aspect}`);
      if (file) {
        const url: string = await new Promise((resolve) => {
          const r = new FileReader();
          r.onload = () => resolve(String(r.result));
          r.readAsDataURL(file.blob);
        });
        out.stored = { name: file.name, type: file.type, base64: url.slice(url.indexOf(",") + 1) };
      }
      return out;
    },
    [pack, aspect, stopAfterDrawing] as const,
  );
}

function probe(file: string): any {
  return JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", file], {
      encoding: "utf8",
    }),
  );
}

/** One RGB frame at `t` seconds, pulled with ffmpeg. */
function frameAt(file: string, t: number, w: number, h: number): Buffer {
  const rgb = execFileSync(
    "ffmpeg",
    ["-v", "error", "-ss", String(t), "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    {
      maxBuffer: 64 << 20,
    },
  );
  expect(rgb.length).toBe(w * h * 3);
  return rgb;
}

function share(rgb: Buffer, colour: [number, number, number], tolerance = 30): number {
  let n = 0;
  for (let i = 0; i < rgb.length; i += 3) {
    if (
      Math.abs(rgb[i] - colour[0]) <= tolerance &&
      Math.abs(rgb[i + 1] - colour[1]) <= tolerance &&
      Math.abs(rgb[i + 2] - colour[2]) <= tolerance
    )
      n++;
  }
  return n / (rgb.length / 3);
}

let made: Made;

test("the narration, then a wide video drawn from the scenes over it, read back by ffprobe and ffmpeg", async () => {
  made = await narrate();
  const lines = made.narration.lines;
  expect(lines).toHaveLength(2);
  expect(lines[0].end - lines[0].start).toBeGreaterThan(4.5);

  const run = await video(made.pack, "16:9");
  expect(run.error).toBeUndefined();
  const u = lines[1].end + 0.4;
  expect(run.result!.seconds).toBeCloseTo(u, 6);
  const ext = run.stored!.type === "video/mp4" ? "mp4" : "webm";
  expect(run.stored!.type).toMatch(/^video\/(mp4|webm)$/);
  expect(run.result!.name).toBe(`video_16x9.${ext}`);
  expect(run.stored!.name).toBe(run.result!.name);
  expect(run.result!.fileId).toBe("video:pack-1:16:9");

  const labels = run.reports.map((r) => r.label);
  expect(run.reports[0]).toEqual({ label: "Getting the sound ready…", fraction: 0 });
  // Title, fact and the talk part of the first line, then the talk part of the second.
  expect([...new Set(labels.filter((l) => l.startsWith("Drawing")))]).toEqual(
    [1, 2, 3, 4].map((k) => `Drawing scene ${k} of 4`),
  );
  expect(run.reports.at(-2)).toEqual({ label: "Finishing the file…", fraction: 0.97 });
  expect(run.reports.at(-1)).toEqual({ label: "Done", fraction: 1 });
  const fractions = run.reports.slice(1, -2).map((r) => r.fraction);
  expect([...fractions].sort((a, b) => a - b)).toEqual(fractions);

  const file = join(work, `wide.${ext}`);
  writeFileSync(file, Buffer.from(run.stored!.base64, "base64"));
  const info = probe(file);
  const v = info.streams.find((s: any) => s.codec_type === "video");
  const a = info.streams.find((s: any) => s.codec_type === "audio");
  expect([v.width, v.height]).toEqual([1920, 1080]);
  expect(v.r_frame_rate).toBe("30/1");
  expect(a).toBeDefined();
  expect(Number(a.sample_rate)).toBe(48000);
  expect(a.channels).toBe(2);
  expect(Math.abs(Number(info.format.duration) - u)).toBeLessThan(0.1);

  // The fact scene (title first, then the fact) at 1.3 s into it: dark background, accent figure suffix and bar.
  const rgb = frameAt(file, 2.9, 1920, 1080);
  expect(share(rgb, [0x0b, 0x0b, 0x0c], 12)).toBeGreaterThan(0.5);
  expect(share(rgb, ACCENT)).toBeGreaterThan(0.002);
  // The talk part at the end shows the caption background, not the accent-filled fact.
  const last = frameAt(file, u - 0.2, 1920, 1080);
  expect(share(last, [0x0b, 0x0b, 0x0c], 30) + share(last, [0x1d, 0x1d, 0x20], 30)).toBeGreaterThan(0.5);
}, 240_000);

test("a stop ends with PackVideoCancelled and keeps the earlier video", async () => {
  const before = await video(made.pack, "16:9");
  expect(before.stored).toBeDefined();
  const stopped = await video(made.pack, "16:9", true);
  expect(stopped.error).toEqual({ name: "PackVideoCancelled", message: "Cancelled" });
  expect(stopped.reports.some((r) => r.label === "Done")).toBe(false);
  expect(stopped.stored!.base64).toBe(before.stored!.base64);
}, 240_000);

test("a tall video draws the pages at 1080 x 1920", async () => {
  const run = await video(made.pack, "9:16");
  expect(run.error).toBeUndefined();
  const ext = run.stored!.type === "video/mp4" ? "mp4" : "webm";
  expect(run.result!.name).toBe(`video_9x16.${ext}`);
  const file = join(work, `tall.${ext}`);
  writeFileSync(file, Buffer.from(run.stored!.base64, "base64"));
  const v = probe(file).streams.find((s: any) => s.codec_type === "video");
  expect([v.width, v.height]).toEqual([1080, 1920]);
  expect(share(frameAt(file, 2.9, 1080, 1920), ACCENT)).toBeGreaterThan(0.001);
}, 240_000);

test("the video needs a narration with line times", async () => {
  const errors = await page.evaluate(async (pack) => {
    const media = await (window as any).packsTest.media();
    const tryIt = async (p: any) => {
      try {
        await media.makePackVideo(p, "16:9");
        return "made";
      } catch (e) {
        return (e as Error).message;
      }
    };
    return [
      await tryIt({ ...pack, narration: undefined }),
      await tryIt({ ...pack, narration: { ...pack.narration, fileId: "narration:gone" } }),
      await tryIt({ ...pack, narration: { ...pack.narration, lines: undefined } }),
      await tryIt({ ...pack, body: pack.body + "\n\nA new line." }),
    ];
  }, made.pack);
  expect(errors).toEqual([
    "Make the narration first: the video is built around it.",
    "Make the narration first: the video is built around it.",
    "The script has changed since the narration was made. Make the narration again, then the video.",
    "The script has changed since the narration was made. Make the narration again, then the video.",
  ]);
});

test("placing scenes twice leaves one set of clips on the edit and drops the earlier clip files", async () => {
  const out = await page.evaluate(async (pack) => {
    const media = await (window as any).packsTest.media();
    const studio = await (window as any).packsTest.studio();
    const labels: string[] = [];
    const first = await media.placeScenesOnTimeline(pack, { onProgress: (r: any) => labels.push(r.label) });
    const edit1 = await studio.getProject(pack.projectId);
    const second = await media.placeScenesOnTimeline(pack, {});
    const edit2 = await studio.getProject(pack.projectId);
    const clips1 = edit1.overlays.filter((o: any) => o.id.startsWith("cm-"));
    const clips2 = edit2.overlays.filter((o: any) => o.id.startsWith("cm-"));
    const oldFiles = await Promise.all(clips1.map((o: any) => studio.getStudioFile(o.fileId)));
    const clip = await studio.getStudioFile(clips2[0].fileId);
    const url: string = await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.readAsDataURL(clip.blob);
    });
    return {
      first,
      second,
      labels,
      clips2: clips2.map(({ kind, name, start, length, layout }: any) => ({ kind, name, start, length, layout })),
      count: edit2.overlays.length,
      oldGone: oldFiles.every((f: unknown) => f === undefined),
      voiceovers: edit2.voiceovers.length,
      clip: { name: clip.name, type: clip.type, base64: url.slice(url.indexOf(",") + 1) },
    };
  }, made.pack);
  expect(out.first).toBe(2);
  expect(out.second).toBe(2);
  expect(out.labels).toEqual(["Drawing scene 1 of 2", "Drawing scene 2 of 2", "Done"]);
  expect(out.count).toBe(2);
  expect(out.oldGone).toBe(true);
  expect(out.voiceovers).toBe(2);
  expect(out.clips2.map((c: any) => [c.kind, c.name, c.layout])).toEqual([
    ["video", "Title · Why the sea rises", "full"],
    ["video", "Fact · 42% of the coast floods at high tide", "full"],
  ]);
  expect(out.clips2[0].start).toBe(0);
  expect(out.clips2[1].start).toBeCloseTo(out.clips2[0].length, 6);
  const ext = out.clip.type === "video/mp4" ? "mp4" : "webm";
  expect(out.clip.name).toBe(`Title · Why the sea rises.${ext}`);
  const file = join(work, `clip.${ext}`);
  writeFileSync(file, Buffer.from(out.clip.base64, "base64"));
  const info = probe(file);
  expect(info.streams.map((s: any) => s.codec_type)).toEqual(["video"]);
  expect(Math.abs(Number(info.format.duration) - out.clips2[0].length)).toBeLessThan(0.1);
}, 240_000);

test("a stopped placement leaves the edit as it was and drops its new clips; placing needs a narration and scenes", async () => {
  const out = await page.evaluate(async (pack) => {
    const media = await (window as any).packsTest.media();
    const studio = await (window as any).packsTest.studio();
    const fileIds = async () => {
      const db: IDBDatabase = await new Promise((ok, no) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onsuccess = () => ok(r.result);
        r.onerror = () => no(r.error);
      });
      const keys: IDBValidKey[] = await new Promise((ok) => {
        const r = db.transaction("files").objectStore("files").getAllKeys();
        r.onsuccess = () => ok(r.result);
      });
      db.close();
      return keys.map(String).sort();
    };
    const before = { edit: await studio.getProject(pack.projectId), files: await fileIds() };
    const stop = new AbortController();
    let error = "";
    try {
      await media.placeScenesOnTimeline(pack, {
        signal: stop.signal,
        onProgress: (r: any) => {
          if (r.label === "Drawing scene 2 of 2") stop.abort();
        },
      });
    } catch (e) {
      error = (e as Error).name;
    }
    const after = { edit: await studio.getProject(pack.projectId), files: await fileIds() };
    const tryIt = async (p: any) => {
      try {
        return String(await media.placeScenesOnTimeline(p, {}));
      } catch (e) {
        return (e as Error).message;
      }
    };
    return {
      error,
      sameOverlays: JSON.stringify(before.edit.overlays) === JSON.stringify(after.edit.overlays),
      sameFiles: JSON.stringify(before.files) === JSON.stringify(after.files),
      messages: [
        await tryIt({ ...pack, projectId: "no-such-edit" }),
        await tryIt({ ...pack, narration: { ...pack.narration, lines: undefined } }),
        await tryIt({ ...pack, facts: [], extras: [] }),
      ],
    };
  }, made.pack);
  expect(out.error).toBe("PackVideoCancelled");
  expect(out.sameOverlays).toBe(true);
  expect(out.sameFiles).toBe(true);
  expect(out.messages).toEqual([
    "Make the narration first: the scenes are placed where the voice reaches them.",
    "Make the narration first: the scenes are placed where the voice reaches them.",
    "This pack has no motion scenes yet. Tick a fact in Research, or add a title card in Motion.",
  ]);
}, 240_000);

test("orbit pictures come from the machine store as data addresses and show in the drawn frame", async () => {
  const out = await page.evaluate(async () => {
    const media = await (window as any).packsTest.media();
    const machine = await (window as any).packsTest.machine();
    const scenes = await (window as any).packsTest.scenes();
    const paint = document.createElement("canvas");
    paint.width = 64;
    paint.height = 40;
    const g = paint.getContext("2d")!;
    g.fillStyle = "#FF0000";
    g.fillRect(0, 0, 64, 40);
    const png: Blob = await new Promise((ok) => paint.toBlob((b) => ok(b!), "image/png"));
    await machine.putMachineFile({ id: "pic-red", name: "red.png", type: "image/png", blob: png });
    const images = await media.scenePictures(["pic-red", "pic-missing"]);
    const scene = {
      id: "o",
      type: "orbit",
      name: "Orbit",
      short: "",
      section: 0,
      transition: "cut",
      start: 0,
      end: 6,
      extra: { id: "o", type: "orbit", section: 0, headline: "Around", images: ["pic-red", "pic-missing"] },
    };
    const fontCss = await media.sceneFontCss();
    const lib = (await (window as any).packsTest.library()).animationLibraryText;
    const html = scenes.sceneComposition(scene, {
      width: 1280,
      height: 720,
      brand: { name: "", accent: "#22AA88" },
      images,
      fontCss,
      inline: lib,
    });
    const drawer = new media.SceneFrameRenderer(1280, 720);
    const canvas = document.createElement("canvas");
    canvas.width = 1280;
    canvas.height = 720;
    await drawer.load(html);
    await drawer.draw(canvas, 3);
    drawer.close();
    const data = canvas.getContext("2d")!.getImageData(0, 0, 1280, 720).data;
    let red = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60) red++;
    return { kinds: images.map((a: string) => a.slice(0, 22)), red };
  });
  expect(out.kinds).toEqual(["data:image/png;base64,"]);
  // One card of 330 x 206 scaled to the 720-pixel side, less its rounded corners.
  expect(out.red).toBeGreaterThan(0.8 * 220 * 137);
}, 120_000);

test("the drawer rebuilds the image only when the page changed", async () => {
  const built = await page.evaluate(async () => {
    const media = await (window as any).packsTest.media();
    const scenes = await (window as any).packsTest.scenes();
    const lib = (await (window as any).packsTest.library()).animationLibraryText;
    const Real = window.Image;
    let made = 0;
    (window as any).Image = class extends Real {
      constructor(w?: number, h?: number) {
        super(w, h);
        made++;
      }
    };
    try {
      const scene = {
        id: "t",
        type: "title",
        name: "Still",
        short: "",
        section: 0,
        transition: "cut",
        start: 0,
        end: 10,
      };
      const html = scenes.sceneComposition(scene, {
        width: 640,
        height: 360,
        brand: { name: "", accent: "#22AA88" },
        fontCss: await media.sceneFontCss(),
        inline: lib,
      });
      const drawer = new media.SceneFrameRenderer(640, 360);
      const canvas = document.createElement("canvas");
      canvas.width = 640;
      canvas.height = 360;
      await drawer.load(html);
      const counts: number[] = [];
      // Moving (0.5 s), then still from 1.3 s until the fade at 9.65 s.
      for (const t of [0.5, 0.6, 2, 3, 4, 5, 9.8]) {
        await drawer.draw(canvas, t);
        counts.push(made);
      }
      drawer.close();
      return counts;
    } finally {
      (window as any).Image = Real;
    }
  });
  expect(built).toEqual([1, 2, 3, 3, 3, 3, 4]);
}, 60_000);

test("a page in the drawer has no origin of its own, so its scripts can't reach the app's page or its bridge", async () => {
  const out = await page.evaluate(async () => {
    const media = await (window as any).packsTest.media();
    const scenes = await (window as any).packsTest.scenes();
    const lib = (await (window as any).packsTest.library()).animationLibraryText;
    // A bridge of the desktop app's shape, and a page built the way scene pages are, with a script of its own.
    const calls: string[] = [];
    (window as any).__NORVELA__ = { invoke: (cmd: string) => (calls.push(cmd), Promise.resolve("saved")) };
    const probe =
      "<script>(() => { let seen; try { parent.__NORVELA__.invoke('save_pack', { folder: 'From the drawer', files: [] }); seen = 'called'; }" +
      " catch (e) { seen = 'blocked:' + e.name; } try { seen += ' ' + parent.document.title; } catch (e) { seen += ' no-document'; }" +
      " document.getElementById('root').setAttribute('data-probe', seen + ' ' + self.origin); })();</script>";
    const scene = { id: "t", type: "title", name: "Probe", short: "", section: 0, transition: "cut", start: 0, end: 4 };
    const html = scenes
      .sceneComposition(scene, {
        width: 640,
        height: 360,
        brand: { name: "", accent: "#22AA88" },
        fontCss: await media.sceneFontCss(),
        inline: lib,
      })
      .replace("</body>", probe + "</body>");
    const markups: string[] = [];
    const seen = (e: MessageEvent) => typeof e.data?.markup === "string" && markups.push(e.data.markup);
    addEventListener("message", seen);
    const drawer = new media.SceneFrameRenderer(640, 360);
    const canvas = document.createElement("canvas");
    canvas.width = 640;
    canvas.height = 360;
    try {
      await drawer.load(html);
      await drawer.draw(canvas, 1);
      const frame = document.querySelector("iframe");
      return {
        calls,
        probe: /data-probe="([^"]*)"/.exec(markups[0] ?? "")?.[1] ?? null,
        sandbox: frame?.getAttribute("sandbox"),
      };
    } finally {
      drawer.close();
      removeEventListener("message", seen);
      delete (window as any).__NORVELA__;
    }
  });
  expect(out.calls).toEqual([]);
  expect(out.probe).toBe("blocked:SecurityError no-document null");
  expect(out.sandbox).toBe("allow-scripts");
}, 60_000);
