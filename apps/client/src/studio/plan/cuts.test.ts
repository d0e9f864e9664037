import { describe, expect, it } from "vitest";
import type { CursorPair, HeardWord } from "../../record/timeline";
import {
  cutKey,
  detectCuts,
  detectFillers,
  detectPauses,
  detectRetakes,
  FILLER_WORDS,
  mergeCuts,
  silenceThreshold,
  type Cut,
} from "./cuts";
import { levelsWithQuiet, makeTake } from "./testing.testkit";

const w = (word: string, t: number): HeardWord => ({ w: word, t });
const span = (c: Cut) => [+c.start.toFixed(6), +c.end.toFixed(6)];

describe("detectFillers", () => {
  const cases: [string, HeardWord[], number, [number, number, string][]][] = [
    ["a filler with room after it is cut 0.6 s long", [w("erm", 2), w("right", 5)], 10, [[1.95, 2.6, "erm"]]],
    ["punctuation and capitals are ignored", [w("Um,", 1), w("so", 3)], 10, [[0.95, 1.6, "um"]]],
    ["a word 0.1 s later leaves 0.1 s: cut", [w("uh", 1), w("so", 1.1)], 10, [[0.95, 1.05, "uh"]]],
    ["a word 0.07 s later leaves too little", [w("uh", 1), w("so", 1.07)], 10, []],
    ["the last word stops short of the take's end", [w("go", 9), w("hmm", 9.8)], 10, [[9.75, 9.95, "hmm"]]],
    ["a filler at the very start begins at 0", [w("ah", 0.02), w("hi", 2)], 10, [[0, 0.62, "ah"]]],
    ["words that only look like fillers stay", [w("umbrella", 1), w("mm-hmm", 2), w("don't", 3), w("er-", 4)], 10, [[3.95, 4.6, "er"]]],
    ["no heard words, no cuts", [], 10, []],
  ];
  it.each(cases)("%s", (_name, words, duration, expected) => {
    const cuts = detectFillers(words, duration);
    expect(cuts.map((c) => [...span(c), c.label])).toEqual(expected);
    for (const c of cuts) expect(c.kind).toBe("filler");
  });

  it("knows the twelve filler words in every spelling the recogniser gives", () => {
    expect(FILLER_WORDS).toHaveLength(12);
    for (const f of FILLER_WORDS) {
      const cuts = detectFillers([w(f.toUpperCase() + "...", 1)], 10);
      expect(cuts.map((c) => c.label)).toEqual([f]);
    }
  });
});

describe("silenceThreshold", () => {
  const cases: [string, number[], number][] = [
    ["no levels", [], 0.01],
    ["between the quiet and the speaking level", [0.05, 0.002, 0.05, 0.002, 0.05, 0.002, 0.05, 0.002, 0.05, 0.002], 0.01],
    ["digital silence is floored", new Array(20).fill(0), 0.004],
    ["loud everywhere is capped", new Array(20).fill(1), 0.08],
    ["percentiles by index in the sorted list", [0.04, 0.01, 0.09, 0.0025, 0.16, 0.03, 0.02, 0.05, 0.06, 0.07], Math.sqrt(0.01 * 0.07)],
  ];
  it.each(cases)("%s", (_name, rms, expected) => {
    expect(silenceThreshold(rms)).toBeCloseTo(expected, 12);
  });
});

describe("detectPauses", () => {
  const cases: [string, number[], number, [number, number, string][]][] = [
    ["a take quiet from start to end", levelsWithQuiet(50, [[0, 50]]), 5, []],
    ["a quiet opening of 0.3 s stays whole", levelsWithQuiet(50, [[0, 3]]), 5, []],
    ["a quiet opening of 1.0 s keeps its last 0.35 s", levelsWithQuiet(50, [[0, 10]]), 5, [[0, 0.65, "1.0s pause"]]],
    ["an inner run of 0.7 s is not cut", levelsWithQuiet(50, [[20, 27]]), 5, []],
    ["an inner run of 0.9 s loses its middle 0.55 s", levelsWithQuiet(50, [[20, 29]]), 5, [[2.175, 2.725, "0.9s pause"]]],
    ["an inner run of exactly 0.8 s is cut wherever it lies", levelsWithQuiet(50, [[12, 20], [27, 35]]), 5,
      [[1.375, 1.825, "0.8s pause"], [2.875, 3.325, "0.8s pause"]]],
    ["a quiet ending keeps 0.35 s after the speech", levelsWithQuiet(50, [[40, 50]]), 5, [[4.35, 5, "1.0s pause"]]],
    ["a quiet ending measured to the take's end, too short to cut", levelsWithQuiet(50, [[45, 50]]), 4.93, []],
    ["a long inner run", levelsWithQuiet(100, [[30, 62]]), 10, [[3.175, 6.025, "3.2s pause"]]],
  ];
  it.each(cases)("%s", (_name, rms, duration, expected) => {
    const cuts = detectPauses({ step: 0.1, rms }, duration);
    expect(cuts.map((c) => [...span(c), c.label])).toEqual(expected);
    for (const c of cuts) expect(c.kind).toBe("pause");
  });

  it("finds nothing without levels or with a broken step", () => {
    expect(detectPauses({ step: 0.1, rms: [] }, 5)).toEqual([]);
    expect(detectPauses({ step: 0, rms: levelsWithQuiet(50, [[20, 40]]) }, 5)).toEqual([]);
  });

  it("takes the minimum pause and the kept silence as arguments", () => {
    const rms = levelsWithQuiet(50, [[20, 26]]);
    expect(detectPauses({ step: 0.1, rms }, 5).length).toBe(0);
    expect(detectPauses({ step: 0.1, rms }, 5, 0.5, 0.2).map(span)).toEqual([[2.1, 2.5]]);
  });
});

describe("detectRetakes", () => {
  const reading: CursorPair[] = [[0, 0], [1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 2], [7, 3], [8, 4]];
  const cases: [string, CursorPair[], HeardWord[], number, [number, number][]][] = [
    ["no words near the jump: ends 0.7 s before it", reading, [], 2, [[1, 5.3]]],
    ["ends just before the last word heard in the 2 s before the jump", reading, [w("a", 4.5), w("b", 5.5), w("c", 6.5)], 2, [[1, 5.45]]],
    ["a word heard more than 2 s before does not count", reading, [w("a", 3.9)], 2, [[1, 5.3]]],
    ["one token back is a restart with the default", [[0, 0], [1, 1], [2, 2], [3, 1]], [], 2, [[0, 2.3]]],
    ["one token back is not with minBack 3", [[0, 0], [1, 1], [2, 2], [3, 1]], [], 3, []],
    ["a restart too quick to cut", [[0, 0], [0.5, 1], [0.9, 0]], [], 2, []],
    ["where the line began is unknown", [[0, 5], [1, 6], [2, 7], [3, 4]], [], 2, []],
    ["two restarts of one line merge", [...reading, [9, 5], [10, 2]], [], 2, [[1, 9.3]]],
  ];
  it.each(cases)("%s", (_name, cursor, words, minBack, expected) => {
    const cuts = detectRetakes(cursor, words, minBack);
    expect(cuts.map(span)).toEqual(expected);
    for (const c of cuts) expect([c.kind, c.label]).toEqual(["retake", "restarted line"]);
  });

  it("forgets the re-read words, so a second restart starts at the second reading", () => {
    // First pass reaches token 6, restart at token 4, read on to 8, restart at token 7.
    const cursor: CursorPair[] = [[0, 0], [1, 2], [2, 4], [3, 6], [4, 4], [5, 5], [6, 6], [7, 8], [9, 7]];
    // Token 6 was first reached at 3 s, then forgotten and reached again at 6 s.
    expect(detectRetakes(cursor).map(span)).toEqual([[2, 3.3], [6, 8.3]]);
  });

  it("gives nothing for an empty cursor", () => {
    expect(detectRetakes([])).toEqual([]);
  });
});

describe("mergeCuts", () => {
  const c = (start: number, end: number, label = "x"): Cut => ({ start, end, kind: "manual", label });
  const cases: [string, Cut[], [number, number, string][]][] = [
    ["0.01 s apart become one", [c(0, 1, "a"), c(1.01, 2, "b")], [[0, 2, "a"]]],
    ["0.05 s apart stay two", [c(0, 1, "a"), c(1.05, 2, "b")], [[0, 1, "a"], [1.05, 2, "b"]]],
    ["sorted by start first", [c(2, 3, "b"), c(0, 1, "a")], [[0, 1, "a"], [2, 3, "b"]]],
    ["a cut inside another leaves the outer end", [c(0, 5, "outer"), c(1, 2, "inner")], [[0, 5, "outer"]]],
    ["overlapping cuts take the larger end", [c(0.5, 3, "b"), c(0, 1, "a"), c(2.9, 4, "c")], [[0, 4, "a"]]],
    ["nothing to merge", [], []],
  ];
  it.each(cases)("%s", (_name, cuts, expected) => {
    const before = JSON.stringify(cuts);
    expect(mergeCuts(cuts).map((m) => [m.start, m.end, m.label])).toEqual(expected);
    expect(JSON.stringify(cuts)).toBe(before);
  });
});

describe("cutKey", () => {
  it.each([
    [{ kind: "pause", start: 12.3 }, "pause@12.30"],
    [{ kind: "filler", start: 0 }, "filler@0.00"],
    [{ kind: "retake", start: 61.456 }, "retake@61.46"],
  ] as const)("%o → %s", (cut, key) => {
    expect(cutKey(cut)).toBe(key);
  });
});

describe("detectCuts", () => {
  const take = makeTake({
    duration: 5,
    words: [w("so", 0.5), w("um", 1), w("yes", 2)],
    rms: levelsWithQuiet(50, [[25, 35]]),
    cursor: [[0, 0], [1, 1], [2, 2], [3, 3], [4, 1]],
  });

  it("finds fillers, pauses and restarted lines of a take", () => {
    const found = detectCuts(take);
    expect(found.fillers.map(span)).toEqual([[0.95, 1.6]]);
    expect(found.pauses.map(span)).toEqual([[2.675, 3.325]]);
    expect(found.retakes.map(span)).toEqual([[0, 1.95]]);
  });

  it("runs once per take object and afresh for an updated record", () => {
    const first = detectCuts(take);
    expect(detectCuts(take)).toBe(first);
    const updated = { ...take, timeline: { ...take.timeline, words: [] } };
    const again = detectCuts(updated);
    expect(again).not.toBe(first);
    expect(again.fillers).toEqual([]);
    expect(again.pauses).toEqual(first.pauses);
  });
});
