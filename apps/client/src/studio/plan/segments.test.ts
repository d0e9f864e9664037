import { describe, expect, it } from "vitest";
import type { Cut } from "./cuts";
import { clipTimeOf, keptLength, keptSegments, keptTimeOf, takeTimeAt, type KeptSegment } from "./segments";

const cut = (start: number, end: number): Cut => ({ start, end, kind: "manual", label: "cut" });
const pairs = (segs: KeptSegment[]) => segs.map((s) => [+s.start.toFixed(6), +s.end.toFixed(6)]);

describe("keptSegments", () => {
  const cases: [string, number, Cut[], [number, number][]][] = [
    ["nothing cut keeps the whole take", 10, [], [[0, 10]]],
    ["two cuts 0.01 s apart leave no piece between them", 10, [cut(2, 3), cut(3.01, 4)], [[0, 2], [4, 10]]],
    ["a gap of 0.05 s stays as a kept piece", 10, [cut(2, 3), cut(3.05, 4)], [[0, 2], [3, 3.05], [4, 10]]],
    ["an opening sliver of 0.01 s is dropped", 10, [cut(0.01, 1)], [[1, 10]]],
    ["a closing sliver of 0.01 s is dropped", 10, [cut(9, 9.99)], [[0, 9]]],
    ["cuts given out of order", 10, [cut(6, 7), cut(1, 2)], [[0, 1], [2, 6], [7, 10]]],
    ["empty and backward cuts are ignored", 10, [cut(5, 5), cut(6, 4), cut(NaN, 3)], [[0, 10]]],
    ["a cut running past the end", 10, [cut(8, 12)], [[0, 8]]],
    ["cuts beyond the end keep nothing beyond the take", 10, [cut(8, 11), cut(12, 13)], [[0, 8]]],
    ["a cut from before the start", 10, [cut(-1, 2)], [[2, 10]]],
    ["everything cut", 10, [cut(0, 10)], []],
  ];
  it.each(cases)("%s", (_name, duration, cuts, expected) => {
    const segs = keptSegments(duration, cuts);
    expect(pairs(segs)).toEqual(expected);
    for (const s of segs) expect(s.end - s.start).toBeGreaterThan(0.02);
  });

  it("sums the kept length", () => {
    expect(keptLength(keptSegments(10, [cut(2, 3), cut(3.05, 4)]))).toBeCloseTo(8.05, 12);
    expect(keptLength([])).toBe(0);
  });
});

describe("time conversions", () => {
  // Clip time 0–2 is take 1–3, 2–3 is take 5–6, 3–5 is take 8–10.
  const segs: KeptSegment[] = [{ start: 1, end: 3 }, { start: 5, end: 6 }, { start: 8, end: 10 }];

  it.each([
    [0.5, null, 0],
    [1, 0, 0],
    [2, 1, 1],
    [3, 2, 2],
    [4, null, 2],
    [5, 2, 2],
    [5.5, 2.5, 2.5],
    [7, null, 3],
    [9, 4, 4],
    [10, 5, 5],
    [11, null, 5],
  ])("take time %d → kept %s, clip %d", (t, kept, clip) => {
    expect(keptTimeOf(segs, t)).toBe(kept);
    expect(clipTimeOf({ segs }, t)).toBe(clip);
  });

  it.each([
    [0, 0, 1],
    [1.5, 0, 2.5],
    [2, 1, 5],
    [2.5, 1, 5.5],
    [3, 2, 8],
    [5, 2, 10],
    [7, 2, 10],
  ])("clip time %d → segment %d at take time %d", (x, seg, time) => {
    expect(takeTimeAt(segs, x)).toEqual({ seg, time });
  });

  it("finds no take time without kept segments", () => {
    expect(takeTimeAt([], 1)).toBeNull();
    expect(keptTimeOf([], 1)).toBeNull();
    expect(clipTimeOf({ segs: [] }, 1)).toBe(0);
  });
});
