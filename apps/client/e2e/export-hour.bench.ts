// The exporter's memory over an hour-long 1080p take at 6 Mbit/s (H.264 and AAC, made
// by ffmpeg) in Chromium: the renderer's resident memory sampled during the export
// (target: under 600 MB), beside the page alone with the take stored.
// Run: npx vitest bench --run -c vitest.e2e.config.ts e2e/export-hour.bench.ts
// Not part of the test run; it takes a while (the export itself runs about as long as
// decoding and encoding an hour of 1080p), and wants about 13 GB of free disk: the take,
// its copy in the browser's store, and the export's fragments beside its finished file.
import { afterAll, beforeAll, bench, describe } from "vitest";
import { exportRun, load, startBench, withMemory, type Bench } from "./fixtures/exportBench";

const SECONDS = 3600;
let b: Bench;

beforeAll(async () => {
  b = await startBench([SECONDS]);
}, 1_800_000);

afterAll(async () => {
  await b?.close();
});

describe("exporter, an hour", () => {
  bench(
    "60-minute 1080p export: renderer memory sampled during the run",
    async () => {
      const ex = await withMemory(b, SECONDS, exportRun, { onDisk: true, report: true });
      console.log(
        `export 60 min at 1080p: ${(ex.result.ms / 1000).toFixed(0)} s (${(ex.result.size / 1e6).toFixed(0)} MB); ` +
          `renderer RSS peak ${ex.peak.toFixed(0)} MB (target < 600 MB), ratio ${(ex.peak / 600).toFixed(2)} of the bound; ` +
          `the page alone with the take stored ${ex.before.toFixed(0)} MB; ${load()}`,
      );
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0, throws: true },
  );
});
