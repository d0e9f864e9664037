// The Studio database in Chromium, where Blobs are stored for real: recorder
// slices joined into a playable file, files that outlive a reload, and a take
// deleted with every file and slice of it.
import { afterAll, beforeAll, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";

let outDir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-studio-db-page-"));
  await buildFixturePage("studio-db-page", outDir);
  served = await serveDir(outDir);
  browser = await launchBrowser({ args: ["--autoplay-policy=no-user-gesture-required"] });
}, 90_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function openPage(page?: Page): Promise<Page> {
  const p = page ?? (await (await browser.newContext()).newPage());
  await p.goto(served.origin + "/");
  await p.waitForFunction(() => "studioTest" in window);
  return p;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type T = { studioTest: any };

test("recorder slices written out of order join into one playable file and leave no slice", async () => {
  const page = await openPage();
  const out = await page.evaluate(async () => {
    const { db, recordSlices, playableSeconds, rawKeys, bytesOf } = (window as unknown as T).studioTest;
    const { mime, slices } = await recordSlices(3);
    const id = crypto.randomUUID();
    // Slices land in a shuffled order; their numbers say where they go.
    const order = slices.map((_: Blob, n: number) => n).sort((a: number, b: number) => ((a * 7) % 5) - ((b * 7) % 5));
    for (const n of order) await db.putChunk(id, n, slices[n]);
    await db.putChunk(db.screenFileId(id), 0, slices[0]);
    const joined: Blob = await db.assembleChunks(id, mime);
    const stored = await db.getStudioFile(id);
    const sliceBytes = slices.reduce((s: number, b: Blob) => s + b.size, 0);
    return {
      slices: slices.length,
      sliceBytes,
      joinedSize: joined.size,
      joinedType: joined.type,
      stored: stored && { name: stored.name, type: stored.type, size: stored.blob.size },
      seconds: await playableSeconds(stored.blob),
      chunksLeft: await rawKeys("chunks"),
      screenId: db.screenFileId(id),
      base64: await bytesOf(stored.blob),
    };
  });
  expect(out.slices).toBeGreaterThanOrEqual(8);
  expect(out.joinedSize).toBe(out.sliceBytes);
  expect(out.joinedType).toBe("video/webm");
  expect(out.stored).toEqual({ name: "take", type: "video/webm", size: out.sliceBytes });
  expect(typeof out.seconds).toBe("number");
  expect(out.seconds as number).toBeGreaterThan(2.5);
  expect(out.chunksLeft).toEqual([[out.screenId, 0]]);

  // ffprobe reads the file we wrote, streams and length.
  const dir = mkdtempSync(join(tmpdir(), "norvela-studio-take-"));
  try {
    const file = join(dir, "take.webm");
    writeFileSync(file, Buffer.from(out.base64, "base64"));
    const probe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", file], { encoding: "utf8" }),
    );
    expect(probe.streams.map((s: { codec_type: string }) => s.codec_type).sort()).toEqual(["audio", "video"]);
    // Decoding every frame fails on a file joined in the wrong order.
    const decoded = execFileSync("ffmpeg", ["-v", "error", "-i", file, "-f", "null", "-"], { encoding: "utf8" });
    expect(decoded).toBe("");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("an hour of one-second slices joins in order", async () => {
  const page = await openPage();
  const out = await page.evaluate(async () => {
    const { db, rawPut, rawKeys } = (window as unknown as T).studioTest;
    const id = crypto.randomUUID();
    const SLICES = 3600;
    const sliceBytes = (n: number) => {
      const b = new Uint8Array(1024);
      new DataView(b.buffer).setUint32(0, n);
      for (let k = 4; k < b.length; k++) b[k] = (n * 7 + k) & 255;
      return b;
    };
    const whole = new Uint8Array(SLICES * 1024);
    const chunks = [];
    for (let n = 0; n < SLICES; n++) {
      const bytes = sliceBytes(n);
      whole.set(bytes, n * 1024);
      chunks.push({ takeId: id, n, blob: new Blob([bytes], { type: "video/webm" }) });
    }
    // Stored as the recorder leaves them, in one go: the recorder's one a second is no test of speed.
    await rawPut("chunks", chunks.reverse());
    const t0 = performance.now();
    const joined: Blob = await db.assembleChunks(id, "video/webm");
    const ms = performance.now() - t0;
    const digest = async (b: ArrayBuffer) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", b))).join(",");
    const stored = await db.getStudioFile(id);
    return {
      size: joined.size,
      same: (await digest(await stored.blob.arrayBuffer())) === (await digest(whole.buffer)),
      chunks: (await rawKeys("chunks")).length,
      ms,
    };
  });
  console.log(`joined 3600 slices in ${out.ms.toFixed(0)} ms`);
  expect(out).toMatchObject({ size: 3600 * 1024, same: true, chunks: 0 });
  expect(out.ms).toBeLessThan(20_000);
}, 90_000);

test("stored takes and files keep their Blobs across a reload", async () => {
  const page = await openPage();
  const id = await page.evaluate(async () => {
    const { db } = (window as unknown as T).studioTest;
    const thumb = new Blob([new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3])], { type: "image/jpeg" });
    const id = crypto.randomUUID();
    await db.putTake({
      id,
      scriptId: "s",
      title: "Kept",
      scriptBody: "Hello",
      createdAt: Date.now(),
      duration: 1,
      mime: "video/webm",
      width: 1280,
      height: 720,
      size: 3,
      status: "ready",
      timeline: { duration: 1, words: [], levels: { step: 0.1, rms: [0.1] }, cursor: [[0, 0]] },
      thumb,
    });
    const big = new Uint8Array(8 * 1024 * 1024).map((_, k) => (k * 31) & 255);
    await db.putStudioFile({ id: "music-1", name: "song.mp3", type: "audio/mpeg", blob: new Blob([big], { type: "audio/mpeg" }) });
    return id;
  });
  await openPage(page);
  const back = await page.evaluate(async (id) => {
    const { db } = (window as unknown as T).studioTest;
    const take = await db.getTake(id);
    const file = await db.getStudioFile("music-1");
    const bytes = new Uint8Array(await file.blob.arrayBuffer());
    let ok = bytes.length === 8 * 1024 * 1024;
    for (let k = 0; ok && k < bytes.length; k += 4099) ok = bytes[k] === ((k * 31) & 255);
    return {
      thumb: take.thumb instanceof Blob ? [take.thumb.type, Array.from(new Uint8Array(await take.thumb.arrayBuffer()))] : null,
      file: [file.type, file.blob.type, ok],
      listed: (await db.listTakes()).map((t: { id: string }) => t.id),
    };
  }, id);
  expect(back.thumb).toEqual(["image/jpeg", [0xff, 0xd8, 0xff, 0xe0, 1, 2, 3]]);
  expect(back.file).toEqual(["audio/mpeg", "audio/mpeg", true]);
  expect(back.listed).toEqual([id]);
});

test("deleting a take removes its main, screen and angle files and every slice of them", async () => {
  const page = await openPage();
  const out = await page.evaluate(async () => {
    const { db, rawKeys } = (window as unknown as T).studioTest;
    const mk = (id: string, angles: { id: string }[] = []) => ({
      id,
      scriptId: "s",
      title: id,
      scriptBody: "",
      createdAt: Date.now(),
      duration: 0,
      mime: "video/webm",
      width: 1280,
      height: 720,
      size: 0,
      status: "recording",
      timeline: { duration: 0, words: [], levels: { step: 0.1, rms: [] }, cursor: [[0, 0]] },
      angles: angles.map((a) => ({ ...a, name: "Phone", mime: "video/mp4", width: 1, height: 1, size: 1, duration: 1, offset: 0, synced: "none" })),
    });
    const gone = mk("gone", [{ id: "a1" }, { id: "a2" }]);
    const kept = mk("kept");
    await db.putTake(gone);
    await db.putTake(kept);
    const blob = (s: string) => new Blob([s], { type: "video/webm" });
    for (const id of ["gone", "gone:screen", "gone:angle:a1", "gone:angle:a2", "kept", "kept:screen"]) {
      await db.putStudioFile({ id, name: "take", type: "video/webm", blob: blob(id) });
    }
    // Slices still stored, as after a page closed mid-take.
    for (const id of ["gone", "gone:screen", "gone:angle:a2", "kept"]) {
      await db.putChunk(id, 0, blob(id + "#0"));
      await db.putChunk(id, 1, blob(id + "#1"));
    }
    const before = db.studioVersion();
    await db.deleteTake("gone");
    return {
      bumped: db.studioVersion() - before,
      takes: await rawKeys("takes"),
      files: await rawKeys("files"),
      chunks: await rawKeys("chunks"),
    };
  });
  expect(out.bumped).toBe(1);
  expect(out.takes).toEqual(["kept"]);
  expect(out.files).toEqual(["kept", "kept:screen"]);
  expect(out.chunks).toEqual([
    ["kept", 0],
    ["kept", 1],
  ]);
});
