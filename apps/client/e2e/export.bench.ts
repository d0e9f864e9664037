// Exporter speed and memory on the exporter's test page in Chromium, from 1080p takes
// at 6 Mbit/s (H.264 and AAC, made by ffmpeg).
// Run: npx vitest bench --run -c vitest.e2e.config.ts e2e/export.bench.ts
// Not part of the test run. Prints, from the same page and run:
//  - a 60-second 1080p export beside decoding the same take and encoding the same frames
//    with no compositing and no mix (target: at most 1.3 times as long), beside plain
//    canvas frames with nothing decoded, and where the export's time goes, stage by stage;
//  - the renderer's resident memory sampled during a 5-minute 1080p export (target: well
//    under 600 MB), beside the page alone and decoding and encoding the same take;
//  - the machine's load average, since the machine may be shared.
// The hour-long memory run is e2e/export-hour.bench.ts.
import { afterAll, beforeAll, bench, describe } from "vitest";
import {
  decodeEncodeRun,
  exportRun,
  load,
  plainCanvasRun,
  profileRun,
  openSeeded,
  seededContext,
  startBench,
  withMemory,
  type Bench,
} from "./fixtures/exportBench";

let b: Bench;

beforeAll(async () => {
  b = await startBench([60, 300]);
}, 600_000);

afterAll(async () => {
  await b?.close();
});

const once = { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0, throws: true };
const s = (ms: number) => `${(ms / 1000).toFixed(1)} s`;

describe("exporter", () => {
  bench(
    "60-second 1080p export beside decoding and encoding the same take",
    async () => {
      const ctx = await seededContext(b, 60);
      const page = await openSeeded(b, ctx, 60);
      // The baseline runs before and after the export, so a change of load in between counts on both sides.
      const first = await decodeEncodeRun(page);
      const ex = await exportRun(page);
      const second = await decodeEncodeRun(page);
      const plain = await plainCanvasRun(page, 60);
      const profile = await profileRun(page);
      await ctx.close();
      const base = (first + second) / 2;
      console.log(
        `export 60 s at 1080p: ${s(ex.ms)} (${(ex.size / 1e6).toFixed(1)} MB); ` +
          `decode + encode of the same take: ${s(base)} (${s(first)}, ${s(second)}); ratio ${(ex.ms / base).toFixed(2)} (target ≤ 1.30); ` +
          `plain canvas frames: ${s(plain)}, ratio ${(ex.ms / plain).toFixed(2)}; ${load()}\n` +
          `  stages alone: decode ${s(profile.decode)}; frame reader (decode + pictures on canvases) ${s(profile.reader)}; ` +
          `reader + compositor ${s(profile.readerAndCompositor)}; mix ${s(profile.mix)}, ` +
          `of which the loudness pass before the first frame ${s(profile.mixMeasure)}`,
      );
    },
    once,
  );

  bench(
    "5-minute 1080p export: renderer memory sampled during the run",
    async () => {
      const base = await withMemory(b, 300, decodeEncodeRun);
      const ex = await withMemory(b, 300, exportRun);
      console.log(
        `export 5 min at 1080p: ${s(ex.result.ms)} (${(ex.result.size / 1e6).toFixed(1)} MB); ` +
          `renderer RSS peak ${ex.peak.toFixed(0)} MB (target < 600 MB; page before the run ${ex.before.toFixed(0)} MB); ` +
          `decode + encode of the same take in a fresh page: peak ${base.peak.toFixed(0)} MB (before ${base.before.toFixed(0)} MB), ` +
          `ratio ${(ex.peak / base.peak).toFixed(2)}; ${load()}`,
      );
    },
    once,
  );
});
