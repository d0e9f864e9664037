// Sound alignment on two 10-minute 16 kHz recordings, in Node on one core.
// Run (not part of the test run):
//   npx vitest bench --run src/record/align.bench.ts
// Prints the time of alignBySound beside a fixed reference loop timed in the
// same run, and the extra peak memory of one alignment. Targets: under 1.2 s
// and under 100 MB.
import { bench, describe } from "vitest";
import { alignBySound } from "./align";
import { hear, roomSound } from "./soundFixture.testkit";

const RATE = 16000;
const SECONDS = 600;
const TIME_TARGET_MS = 1200;
const MEMORY_TARGET_MB = 100;

const room = roomSound(101, SECONDS + 60);
const take = hear(room, 20, SECONDS, RATE, 102);
// The second device started 3.25 s before the take.
const other = hear(room, 16.75, SECONDS, RATE, 103);

// A fixed amount of plain arithmetic, to tell a slow machine from slow code.
const refA = new Float64Array(1 << 20).map((_, k) => Math.sin(k));
function referenceLoop(): number {
  let s = 0;
  for (let r = 0; r < 64; r++) for (let k = 0; k < refA.length; k++) s += refA[k] * refA[(k + r) & (refA.length - 1)];
  return s;
}

function timed(fn: () => unknown): number {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
}

function firstRun(): void {
  const rssBefore = process.resourceUsage().maxRSS;
  let result: ReturnType<typeof alignBySound> = null;
  const alignMs = timed(() => (result = alignBySound(take, RATE, other, RATE)));
  const extraMb = (process.resourceUsage().maxRSS - rssBefore) / 1024;
  const refMs = timed(referenceLoop);
  console.log(
    `alignBySound 2 × ${SECONDS} s at ${RATE} Hz: ${alignMs.toFixed(0)} ms (target ${TIME_TARGET_MS} ms); ` +
      `reference loop: ${refMs.toFixed(0)} ms; extra peak memory ${extraMb.toFixed(1)} MB (target ${MEMORY_TARGET_MB} MB); ` +
      `result ${JSON.stringify(result)}`,
  );
}

describe("alignBySound, two 10-minute recordings", () => {
  firstRun();
  bench("reference loop", () => {
    referenceLoop();
  }, { iterations: 5, time: 0 });
  bench("alignBySound", () => {
    if (!alignBySound(take, RATE, other, RATE)) throw new Error("no alignment");
  }, { iterations: 5, time: 0 });
});
