// Exporter speed and memory on the exporter's test page in Chromium, from 1080p takes
// at 6 Mbit/s (H.264 and AAC, made by ffmpeg).
// Run: npx vitest bench --run -c vitest.e2e.config.ts e2e/export.bench.ts
// Not part of the test run. Prints, from the same page and run:
//  - 60-second 1080p exports of four edits of a take with a transcript (no captions;
//    captions from its words; those and a B-roll clip; captions over its screen recording
//    with the camera in a bubble and a B-roll clip), each beside decoding the same take and encoding the same
//    frames with no compositing and no mix (target: at most 1.3 times as long), with what
//    the frame loop waited on; for the captions edit also plain canvas frames with nothing
//    decoded and each stage timed alone;
//  - the renderer's resident memory sampled during a 5-minute 1080p export with captions (target: well
//    under 600 MB), beside the page alone and decoding and encoding the same take;
//  - the machine's load average, and the page's processor time beside the wall-clock
//    figures, since the machine may be shared.
// The hour-long memory run is e2e/export-hour.bench.ts.
import { afterAll, beforeAll, bench, describe } from "vitest";
import {
  decodeEncodeRun,
  exportRun,
  load,
  plainCanvasRun,
  profileRun,
  rendererCpu,
  openSeeded,
  seededContext,
  startBench,
  withMemory,
  type Bench,
  type EditKind,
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
    "60-second 1080p exports of four edits beside decoding and encoding the same take",
    async () => {
      const kinds: [EditKind, string][] = [
        ["plain", "no captions"],
        ["captions", "captions from the transcript"],
        ["broll", "captions from the transcript and a B-roll clip"],
        ["split", "captions over the screen with the camera in a bubble and a B-roll clip"],
      ];
      // EXPORT_BENCH_KINDS=split,captions runs only those edits.
      const only = process.env.EXPORT_BENCH_KINDS?.split(",");
      for (const [kind, label] of kinds.filter(([k]) => !only || only.includes(k))) {
        const ctx = await seededContext(b, 60, false, kind === "broll" || kind === "split");
        const page = await openSeeded(b, ctx, 60, kind);
        // The baseline runs before and after the export, so a change of load in between counts on both sides.
        const timed = async <T>(run: () => Promise<T>) => {
          const cpu = rendererCpu(b);
          const result = await run();
          return { result, cpu: rendererCpu(b) - cpu, load: load() };
        };
        const first = await timed(() => decodeEncodeRun(page));
        const ex = await timed(() => exportRun(page));
        const second = await timed(() => decodeEncodeRun(page));
        const every = kind === "broll" || kind === "split" ? await timed(() => decodeEncodeRun(page, true)) : null;
        const base = (first.result + second.result) / 2;
        const baseCpu = (first.cpu + second.cpu) / 2;
        const e = ex.result;
        console.log(
          `export 60 s at 1080p, ${label} (${e.captions} captions): ${s(e.ms)} (${(e.size / 1e6).toFixed(1)} MB; ${ex.load}); ` +
            `decode + encode of the same take: ${s(base)} (${s(first.result)}, ${first.load}; ${s(second.result)}, ${second.load}); ` +
            `ratio ${(e.ms / base).toFixed(2)} (target ≤ 1.30)` +
            (every
              ? `; decoding all its pictures + encode: ${s(every.result)}, ratio ${(e.ms / every.result).toFixed(2)}`
              : "") +
            `\n  processor time of the page: export ${ex.cpu.toFixed(1)} s, decode + encode ${baseCpu.toFixed(1)} s ` +
            `(${first.cpu.toFixed(1)} s, ${second.cpu.toFixed(1)} s), ratio ${(ex.cpu / baseCpu).toFixed(2)}` +
            (every
              ? `; decoding all its pictures + encode ${every.cpu.toFixed(1)} s, ratio ${(ex.cpu / every.cpu).toFixed(2)}`
              : "") +
            `\n  frame loop waited on: ${Object.entries(e.stages)
              .map(([k, v]) => `${k} ${s(v)}`)
              .join(", ")}; frames to the encoder as ${Object.entries(e.paths)
              .map(([k, v]) => `${k} ${v}`)
              .join(", ")}`,
        );
        if (kind === "captions") {
          const plain = await plainCanvasRun(page, 60);
          const profile = await profileRun(page);
          console.log(
            `  plain canvas frames: ${s(plain)}, ratio ${(e.ms / plain).toFixed(2)}; ` +
              `stages alone: decode ${s(profile.decode)}; frame reader (decode + pictures on canvases) ${s(profile.reader)}; ` +
              `reader + compositor ${s(profile.readerAndCompositor)}; mix ${s(profile.mix)}, ` +
              `of which the loudness pass before the first frame ${s(profile.mixMeasure)}; ${load()}`,
          );
        }
        await ctx.close();
      }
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
