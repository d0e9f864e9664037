// The repair of a recovered take, on a ten-minute WebM of real VP8 and Opus (made with ffmpeg)
// with one slice stored twice: each moment is kept once, so sound and picture end together,
// and the file decodes without a complaint.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { mkdtempSync, openAsBlob, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { mendedWebm } from "../src/record/mediaMend";
import { clusters, decoded, makeTake, repeatSlices, SMALL_LOOK, trackEnds } from "./fixtures/repairTake";

const SECONDS = 600;
let work: string;
let take: string;

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), "norvela-repair-"));
  take = makeTake(work, SECONDS, SMALL_LOOK);
}, 120_000);

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

async function mendFile(file: string): Promise<string | null> {
  const mended = await mendedWebm(await openAsBlob(file, { type: "video/webm" }));
  if (!mended) return null;
  const out = file.replace(/\.webm$/, "-mended.webm");
  writeFileSync(out, new Uint8Array(await mended.arrayBuffer()));
  return out;
}

describe("the repair of a recovered take", () => {
  test.each([
    { where: "the middle", at: [0.5] },
    { where: "the first and the last second", at: [0, 1] },
  ])("a ten-minute take with a slice at $where stored twice keeps each moment once", async ({ at }) => {
    const whole = trackEnds(take);
    const count = clusters(readFileSync(take)).length;
    const broken = repeatSlices(take, at.map((f) => Math.min(count - 1, Math.floor(f * count))));
    const before = trackEnds(broken);
    // The repeats are there: moments of both tracks again.
    expect(before.video.packets).toBeGreaterThan(whole.video.packets + 5 * at.length);
    expect(before.audio.packets).toBeGreaterThan(whole.audio.packets + 10 * at.length);

    const mendedFile = (await mendFile(broken))!;
    expect(mendedFile).not.toBeNull();
    const after = trackEnds(mendedFile);
    expect(after.video.packets).toBe(whole.video.packets);
    expect(after.audio.packets).toBe(whole.audio.packets);
    const play = decoded(mendedFile);
    expect(play.errors).toBe("");
    expect(Math.abs(play.audio - play.video)).toBeLessThan(0.1);
    expect(Math.abs(play.video - SECONDS)).toBeLessThan(0.1);
  }, 120_000);
});
