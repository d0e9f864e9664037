import { describe, expect, it } from "vitest";
import { FramePace, FrameSlots, PACE_CLEAN_WINDOWS, PACE_WINDOW_SLOTS, slowerStep, type PaceStep } from "./framePace";

/**
 * Runs the pace over `seconds` of a 30-a-second clock, ticking twice a slot, on a road that
 * carries at most `capacity(second)` pictures in each second and loses the rest. Returns the
 * slots whose pictures were kept and the pace's step at the end of each second.
 */
function run(seconds: number, capacity: (second: number) => number) {
  const pace = new FramePace();
  const kept: number[] = [];
  const steps: PaceStep[] = [];
  let carried = 0;
  let second = 0;
  for (let tick = 0; tick < seconds * PACE_WINDOW_SLOTS * 2; tick++) {
    const slot = Math.floor(tick / 2);
    if (Math.floor(slot / PACE_WINDOW_SLOTS) !== second) {
      steps.push(pace.step);
      second = Math.floor(slot / PACE_WINDOW_SLOTS);
      carried = 0;
    }
    if (!pace.due(slot)) continue;
    if (carried < capacity(second)) {
      carried++;
      kept.push(slot);
    } else {
      pace.lose(slot);
    }
  }
  steps.push(pace.step);
  return { kept, steps, pace };
}

const gaps = (slots: number[]) => slots.slice(1).map((s, i) => s - slots[i]);

describe("the recording's frame pace", () => {
  it.each([
    // A road that keeps up records every slot, for good.
    { name: "keeps up", capacity: 30, step: 1, tailGap: 1 },
    // One that carries 20 a second settles at 15, evenly.
    { name: "carries 20 a second", capacity: 20, step: 2, tailGap: 2 },
    { name: "carries 12 a second", capacity: 12, step: 3, tailGap: 3 },
    { name: "carries 8 a second", capacity: 8, step: 4, tailGap: 4 },
    // Below the slowest pace it still takes the slowest, and loses what the road can't carry.
    { name: "carries 3 a second", capacity: 3, step: 6, tailGap: 6 },
  ])("a road that $name settles at an even pace", ({ capacity, step, tailGap }) => {
    const { kept, steps } = run(30, () => capacity);
    expect(steps.at(-1)).toBe(step);
    // Over the last ten seconds the pace never sped up into losses: every gap is the step
    // (capacity 3 is the exception the slowest pace can't help: 5 wanted, 3 carried).
    const tail = gaps(kept.filter((s) => s >= 20 * PACE_WINDOW_SLOTS));
    if (capacity >= 30 / 6) expect(Math.max(...tail)).toBe(tailGap);
    else expect(Math.min(...tail)).toBe(tailGap);
  });

  it("goes straight to the pace the road carries, not one step at a time", () => {
    // The first second loses 70 %: 30 wanted, 9 kept; 7.5 a second is the first pace that fits.
    const { steps } = run(2, () => 9);
    expect(steps[1]).toBe(4);
  });

  it("tries a faster pace after a clean run and backs off longer when it fails at once", () => {
    // 20 a second for good: 30 → 15 at once, then each try at 30 fails within its first second.
    const { steps } = run(60, () => 20);
    const tries = steps.flatMap((s, i) => (s === 1 && i > 0 ? [i] : []));
    expect(tries.length).toBeGreaterThanOrEqual(2);
    // The waits between tries grow: 5 clean seconds, then 10, then 20.
    const waits = gaps(tries);
    expect(waits[0]).toBeGreaterThanOrEqual(PACE_CLEAN_WINDOWS);
    expect(waits[1]).toBeGreaterThan(waits[0]);
  });

  it("comes back to the full rate once the machine is quiet again", () => {
    const { steps } = run(40, (s) => (s < 10 ? 12 : 30));
    expect(steps[9]).toBe(3);
    expect(steps.at(-1)).toBe(1);
  });

  it.each([
    // [step, last slot taken, late tick's slot, taken, lost]
    { step: 1, from: 0, at: 5, lost: 4 },
    { step: 2, from: 0, at: 3, lost: 0 },
    { step: 2, from: 0, at: 7, lost: 2 },
    { step: 3, from: 0, at: 6, lost: 1 },
  ])(
    "a tick that comes late (step $step, slot $from then $at) takes a picture and loses $lost",
    ({ step, from, at, lost }) => {
      const pace = new FramePace();
      pace.step = step as PaceStep;
      const base = PACE_WINDOW_SLOTS * 10;
      expect(pace.due(base + from)).toBe(true);
      if (step > 1) expect(pace.due(base + from + step - 1)).toBe(false);
      const before = pace.lost;
      expect(pace.due(base + at)).toBe(true);
      expect(pace.lost - before).toBe(lost);
    },
  );

  it("counts a loss reported after its window was judged in no later window", () => {
    const pace = new FramePace();
    for (let s = 0; s < PACE_WINDOW_SLOTS; s++) pace.due(s);
    // The next window starts; a loss of a picture from the last one arrives late.
    pace.due(PACE_WINDOW_SLOTS);
    pace.lose(PACE_WINDOW_SLOTS - 1);
    expect(pace.counted().lost).toBe(0);
    pace.lose(PACE_WINDOW_SLOTS);
    expect(pace.counted().lost).toBe(1);
    // Both count in the take's totals.
    expect(pace.lost).toBe(2);
  });
});

describe("the slower pace after a lossy second", () => {
  it.each([
    { step: 1, wanted: 30, lost: 4, to: 2 },
    { step: 1, wanted: 30, lost: 15, to: 2 },
    { step: 1, wanted: 30, lost: 21, to: 4 },
    { step: 1, wanted: 30, lost: 30, to: 6 },
    { step: 2, wanted: 15, lost: 5, to: 3 },
    { step: 6, wanted: 5, lost: 5, to: 6 },
    { step: 1, wanted: 0, lost: 0, to: 6 },
  ])("step $step, $lost of $wanted lost → step $to", ({ step, wanted, lost, to }) => {
    expect(slowerStep(step as PaceStep, { wanted, lost })).toBe(to);
  });
});

describe("the slots of a take", () => {
  // A busy machine gets the camera going after the take went live: the take still has a picture
  // from its first moment, and says it let pictures go.
  it.each([
    { first: 0, timestamp: 0, duration: 33_333, dropped: 0 },
    { first: 45, timestamp: 0, duration: 1_533_333, dropped: 45 },
  ])("a first picture at slot $first stands from the start", ({ first, timestamp, duration, dropped }) => {
    const figures = { slots: 0, sent: 0, dropped: 0, late: 0, pace: 1, slowest: 1 };
    const slots = new FrameSlots(1e6 / 30, figures, false);
    const p = slots.due(first)!;
    expect(p.timestamp).toBe(timestamp);
    expect(Math.abs(p.duration - duration)).toBeLessThanOrEqual(1);
    expect(slots.sent(p)).toBe(true);
    expect(figures.dropped).toBe(dropped);
    // The next picture goes where it was taken.
    expect(slots.due(first + 1)!.timestamp).toBe(Math.round(((first + 1) * 1e6) / 30));
  });
});
