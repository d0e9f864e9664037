// Cost of building the edit plan of an hour-long take, first and again with the same take.
// Run: npx vitest bench --run src/studio/plan.bench.ts   (not part of the test run)
// Prints the median of 20 runs of each beside a plain linear pass over the same arrays.
import { bench, describe } from "vitest";
import { rng } from "../../e2e/rng";
import type { Take } from "../record/studioDb";
import { buildEditPlan } from "./plan";
import { generateReading, makeClip, makeProject } from "./plan/testing.testkit";

const RUNS = 20;

const take = generateReading(rng(2026), { id: "hour", words: 8800, restarts: 50 });
const project = makeProject({ clips: [makeClip("hour", { manualCuts: [{ start: 600, end: 612 }] })] });
const { words, levels, cursor } = take.timeline;

// The floor: touch every word, level and cursor pair once.
function linearPass(): number {
  let sum = 0;
  for (const w of words) sum += w.t + w.w.length;
  for (const r of levels.rms) sum += r;
  for (const [t, i] of cursor) sum += t + i;
  return sum;
}

function median(fn: () => unknown): number {
  const times: number[] = [];
  for (let k = 0; k < RUNS; k++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return (times[(RUNS - 1) >> 1] + times[RUNS >> 1]) / 2;
}

// A new take object each time: nothing cached, as after the take was re-saved.
const fresh = () => buildEditPlan(project, new Map<string, Take>([["hour", { ...take }]]));
const same = new Map<string, Take>([["hour", take]]);
const again = () => buildEditPlan(project, same);

for (let k = 0; k < 5; k++) {
  fresh();
  linearPass();
}
again();

const plan = again();
const ms = (x: number) => `${x.toFixed(2).padStart(7)} ms`;
console.log(
  `take: ${(take.duration / 60).toFixed(1)} min, ${words.length} heard words, ${levels.rms.length} level slots, ` +
    `${cursor.length} cursor pairs; plan: ${plan.clips[0].found.length} found cuts, ${plan.clips[0].segs.length} kept parts, ` +
    `${plan.captions.length} captions`,
);
console.log(`buildEditPlan, new take object  ${ms(median(fresh))}   (target 50 ms)`);
console.log(`buildEditPlan, same take object ${ms(median(again))}   (target 5 ms)`);
console.log(`plain linear pass               ${ms(median(linearPass))}`);

describe("edit plan of a 60-minute take", () => {
  bench("new take object", () => {
    fresh();
  });
  bench("same take object", () => {
    again();
  });
  bench("plain linear pass", () => {
    linearPass();
  });
});
