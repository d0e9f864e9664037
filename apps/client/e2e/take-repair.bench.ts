// The repair of a recovered take over an hour-long WebM (VP8 at about 2.5 Mbit/s and Opus at
// 128 kbit/s, made with ffmpeg) with a slice stored twice in its middle: the process's peak
// resident memory above where it stood before (target: under 600 MB), beside the file's size,
// and the repair's time beside an ffmpeg copy of the same file from the same run.
// Run: scripts/bench take-repair (REPAIR_BENCH_SECONDS=600 for a shorter take).
// Not part of the test run; it wants about 3.5 GB of free disk.
import { afterAll, beforeAll, bench, describe } from "vitest";
import { execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openAsBlob, openSync, readFileSync, rmSync, statSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { mendWebm } from "../src/record/mediaMend";
import { CAMERA_LOOK, clusters, makeTake, repeatSlices, trackEnds } from "./fixtures/repairTake";

const SECONDS = Number(process.env.REPAIR_BENCH_SECONDS ?? 3600);
const MB = 1e6;
let work: string;
let broken: string;

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), "norvela-repair-bench-"));
  const take = makeTake(work, SECONDS, CAMERA_LOOK);
  broken = repeatSlices(take, [Math.floor(clusters(readFileSync(take)).length / 2)]);
  rmSync(take);
}, 1_800_000);

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Peak resident memory while `run` goes, sampled often and at each `tick`. */
async function peakRss(run: (tick: () => void) => Promise<void>): Promise<{ before: number; peak: number }> {
  (globalThis as { gc?: () => void }).gc?.();
  const before = process.memoryUsage.rss();
  let peak = before;
  const tick = () => {
    peak = Math.max(peak, process.memoryUsage.rss());
  };
  const timer = setInterval(tick, 10);
  try {
    await run(tick);
  } finally {
    clearInterval(timer);
    tick();
  }
  return { before, peak };
}

describe("repair of a recovered take", () => {
  bench(
    `${SECONDS / 60}-minute WebM with a slice stored twice: peak memory beside the file's size`,
    async () => {
      const size = statSync(broken).size;
      const copyFile = join(work, "copy.webm");
      let t = performance.now();
      execFileSync("ffmpeg", ["-v", "error", "-y", "-i", broken, "-map", "0", "-c", "copy", copyFile]);
      const copyMs = performance.now() - t;
      rmSync(copyFile);

      const out = join(work, "mended.webm");
      const fd = openSync(out, "w");
      let mended = false;
      t = performance.now();
      const mem = await peakRss(async (tick) => {
        const blob = await openAsBlob(broken, { type: "video/webm" });
        mended = await mendWebm(blob, (bytes) => {
          writeSync(fd, bytes);
          tick();
        });
      });
      const mendMs = performance.now() - t;
      closeSync(fd);
      if (!mended) throw new Error("the repair found nothing to mend");
      const ends = trackEnds(out);
      const used = (mem.peak - mem.before) / MB;
      console.log(
        `repair of a ${SECONDS / 60}-minute take of ${(size / MB).toFixed(0)} MB: peak memory ${used.toFixed(0)} MB ` +
          `above the ${(mem.before / MB).toFixed(0)} MB before (target < 600 MB), ` +
          `${(used / (size / MB)).toFixed(2)}× the file's size; ` +
          `${(mendMs / 1000).toFixed(1)} s against ${(copyMs / 1000).toFixed(1)} s for an ffmpeg ` +
          `copy (${(mendMs / copyMs).toFixed(1)}×); picture ends at ${ends.video.end.toFixed(2)} s, sound at ` +
          `${ends.audio.end.toFixed(2)} s`,
      );
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
});
