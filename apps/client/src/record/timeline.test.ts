import { describe, expect, it } from "vitest";
import { createTimelineRecorder, TIMELINE_STEP } from "./timeline";

function clocked() {
  let ms = 1000;
  const rec = createTimelineRecorder(() => ms);
  return { rec, at: (to: number) => (ms = 1000 + to), now: () => ms };
}

describe("timelineRecorder", () => {
  it("leaves paused time out of take time and drops input while paused", () => {
    const { rec, at } = clocked();
    rec.start(3);
    at(1500);
    rec.heard(["hello"], [at(1500)]);
    rec.pause();
    at(2500);
    rec.heard(["lost"], [2500 + 1000]);
    rec.level(0.9);
    rec.cursor(7);
    at(3500);
    rec.resume();
    at(4500);
    rec.heard(["again"], [1000 + 4500]);
    const snap = rec.snapshot()!;
    expect(snap.words).toEqual([
      { w: "hello", t: 1.5 },
      { w: "again", t: 2.5 },
    ]);
    expect(snap.levels.rms).toEqual([]);
    expect(snap.cursor).toEqual([[0, 3]]);
    expect(snap.duration).toBe(2.5);
    // A second pause call keeps the first pause's start.
    rec.pause();
    at(5000);
    rec.pause();
    at(6000);
    rec.resume();
    expect(rec.elapsed()).toBe(2.5);
  });

  it("times words by their given moment, or now when they have none", () => {
    const { rec, at } = clocked();
    rec.start(0);
    at(2000);
    // The recogniser heard these a little before they arrived.
    rec.heard(["one", "two", "three"], [1000 + 1200, undefined, null]);
    expect(rec.snapshot()!.words).toEqual([
      { w: "one", t: 1.2 },
      { w: "two", t: 2 },
      { w: "three", t: 2 },
    ]);
  });

  it.each([
    ["—", false],
    ["...", false],
    ["-", false],
    ["?!", false],
    ["42", true],
    ["café", true],
    ["näin", true],
    ["中文", true],
    ["don't", true],
  ])("records %j: %s", (word, kept) => {
    const { rec, at } = clocked();
    rec.start(0);
    at(100);
    rec.heard([word], [1100]);
    expect(rec.snapshot()!.words.length).toBe(kept ? 1 : 0);
  });

  it("puts levels in 0.1 s slots, filling gaps with the last level", () => {
    const { rec, at } = clocked();
    rec.start(0);
    at(360);
    rec.level(0.5);
    expect(rec.snapshot()!.levels).toEqual({ step: TIMELINE_STEP, rms: [0, 0, 0, 0, 0.5] });
    at(390);
    rec.level(0.6); // same slot: overwrites
    at(350 + 300); // 0.65 s rounds up to slot 7
    rec.level(0.2);
    expect(rec.snapshot()!.levels.rms).toEqual([0, 0, 0, 0, 0.6, 0.6, 0.6, 0.2]);
  });

  it("adds a cursor pair only when the index changes", () => {
    const { rec, at } = clocked();
    rec.start(4);
    at(200);
    rec.cursor(4);
    at(500);
    rec.cursor(5);
    at(700);
    rec.cursor(5);
    at(900);
    rec.cursor(9);
    expect(rec.snapshot()!.cursor).toEqual([
      [0, 4],
      [0.5, 5],
      [0.9, 9],
    ]);
  });

  it("returns copies, null when idle, and stop equals the last snapshot", () => {
    const { rec, at } = clocked();
    expect(rec.active).toBe(false);
    expect(rec.snapshot()).toBeNull();
    expect(rec.stop()).toBeNull();
    rec.start(1);
    at(1234);
    rec.heard(["word"], [1000 + 1000]);
    rec.level(0.3);
    rec.cursor(2);
    const snap = rec.snapshot()!;
    snap.words.push({ w: "mutated", t: 9 });
    snap.cursor[0][1] = 99;
    const before = rec.snapshot();
    const final = rec.stop();
    expect(final).toEqual(before);
    expect(final!.words).toEqual([{ w: "word", t: 1 }]);
    expect(final!.cursor[0]).toEqual([0, 1]);
    expect(rec.active).toBe(false);
    expect(rec.snapshot()).toBeNull();
    expect(rec.elapsed()).toBe(0);
  });

  it("starting again drops the old timeline", () => {
    const { rec, at } = clocked();
    rec.start(1);
    at(3000);
    rec.heard(["old"], [4000]);
    rec.start(6);
    at(3500);
    expect(rec.snapshot()).toEqual({
      duration: 0.5,
      words: [],
      levels: { step: 0.1, rms: [] },
      cursor: [[0, 6]],
    });
  });
});
