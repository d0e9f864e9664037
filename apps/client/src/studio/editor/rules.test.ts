// Editor rules: tap-to-cut cycles, trimmed text, B-roll and section placement, autosave.
import { describe, expect, it, vi } from "vitest";
import { buildEditPlan } from "../plan";
import { makeClip, makeProject, makeTake } from "../plan/testing.testkit";
import { Autosaver } from "./autosave";
import {
  brollPlacement,
  cameraMessage,
  itemMarks,
  liveTakeTime,
  newLayoutSection,
  nudgeOffset,
  tapToCut,
  transcriptItems,
  trimmedText,
} from "./rules";

const words = [
  { w: "Hello", t: 0.5 },
  { w: "um", t: 1.0 },
  { w: "world", t: 1.6 },
  { w: "again", t: 2.4 },
];

function planOf(clip = makeClip("a")) {
  const take = makeTake({ id: "a", duration: 4, words });
  const project = makeProject({ clips: [clip] });
  return buildEditPlan(project, { a: take }).clips[0];
}

describe("tapping the transcript in cut mode", () => {
  it("cuts a word and restores it on a second tap", () => {
    let cp = planOf();
    const world = () => transcriptItems(cp).find((i) => i.text === "world")!;
    const before = cp.length;
    cp = planOf(tapToCut(cp, world()));
    expect(cp.clip.manualCuts).toEqual([{ start: 1.56, end: 2.36 }]);
    expect(itemMarks(cp, world(), null).cut).toBe(true);
    expect(cp.length).toBeLessThan(before);
    cp = planOf(tapToCut(cp, world()));
    expect(cp.clip.manualCuts).toEqual([]);
    expect(cp.length).toBeCloseTo(before, 9);
  });

  it("keeps a cut filler on the first tap and cuts it again on the second", () => {
    let cp = planOf();
    const um = () => transcriptItems(cp).find((i) => i.text === "um")!;
    const marks = itemMarks(cp, um(), null);
    expect(marks).toMatchObject({ filler: true, cut: true });
    expect(marks.tooltip).toMatch(/ · cut$/);
    cp = planOf(tapToCut(cp, um()));
    expect(cp.clip.restored).toHaveLength(1);
    expect(itemMarks(cp, um(), null)).toMatchObject({ filler: true, cut: false });
    expect(itemMarks(cp, um(), null).tooltip).toMatch(/ · kept$/);
    cp = planOf(tapToCut(cp, um()));
    expect(cp.clip.restored).toEqual([]);
    expect(itemMarks(cp, um(), null).cut).toBe(true);
  });

  it("lower-cases words, gives the last word 0.7 s and marks the live word", () => {
    const cp = planOf();
    const items = transcriptItems(cp);
    expect(items.map((i) => i.text)).toEqual(["hello", "um", "world", "again"]);
    expect(items.at(-1)!.next).toBeCloseTo(3.1, 9);
    const live = liveTakeTime(cp, 0.6);
    expect(items.filter((i) => itemMarks(cp, i, live).live).map((i) => i.text)).toEqual(["hello"]);
    expect(liveTakeTime(cp, -1)).toBeNull();
  });
});

describe("texts and placements", () => {
  it.each([
    [0, 10, "Nothing trimmed yet"],
    [0.05, 10, "Nothing trimmed yet"],
    [3.24, 56.8, "3.2s trimmed from 01:00"],
    [75, 100, "01:15 trimmed from 02:55"],
  ])("removed %s s of a %s s edit reads %s", (removed, duration, text) => {
    expect(trimmedText({ removed, duration })).toBe(text);
  });

  it.each([
    ["0.5 s before the end of a 10 s edit", 9.5, 10, 4, { start: 9, length: 1 }],
    ["at 0 in an empty edit", 0, 0, 4, { start: 0, length: 4 }],
    ["a long video in the middle", 2, 10, 8, { start: 2, length: 8 }],
    ["a video longer than the room left", 6, 10, 8, { start: 6, length: 4 }],
  ])("B-roll %s", (_n, playhead, duration, own, want) => {
    const got = brollPlacement(playhead, duration, own);
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.length).toBeCloseTo(want.length, 9);
  });

  it("adds a layout section only where the take offers another picture", () => {
    const screen = { mime: "video/webm", width: 1920, height: 1080, size: 1, sound: true };
    const cases = [
      [makeTake({ id: "a", duration: 10 }), null],
      [makeTake({ id: "a", duration: 10, screen }), "screen"],
      [makeTake({ id: "a", duration: 10, screen, camera: false }), null],
    ] as const;
    for (const [take, layout] of cases) {
      const project = makeProject({ clips: [makeClip("a")] });
      const got = newLayoutSection(buildEditPlan(project, { a: take }), project, 9.9, "s1");
      expect(got?.section.layout ?? null).toBe(layout);
      if (got) expect(got.section).toMatchObject({ start: 9.5, end: 10 });
    }
  });

  it("nudges by 0.04 s to three decimals and words the camera message", () => {
    expect(nudgeOffset(0.1, true)).toBe(0.14);
    expect(nudgeOffset(0.1, false)).toBe(0.06);
    expect(cameraMessage(0, true)).toBe("Camera 2 added and lined up by its sound. Use + Add on the Layout track to cut to it.");
    expect(cameraMessage(1, false)).toBe(
      "Camera 3 added, but its sound didn’t match this take, so it starts at the beginning. Select the take to nudge it earlier or later.",
    );
  });
});

describe("autosave", () => {
  it("saves once, 400 ms after the last of several quick changes", async () => {
    vi.useFakeTimers();
    try {
      const saved: number[] = [];
      const saver = new Autosaver<number>(async (v) => void saved.push(v), () => {});
      saver.change(1);
      await vi.advanceTimersByTimeAsync(300);
      saver.change(2);
      await vi.advanceTimersByTimeAsync(300);
      saver.change(3);
      await vi.advanceTimersByTimeAsync(399);
      expect(saved).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(saved).toEqual([3]);
      await vi.advanceTimersByTimeAsync(2000);
      expect(saved).toEqual([3]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps a failed save and tries it again on leaving", async () => {
    let fail = true;
    const saved: string[] = [];
    const results: unknown[] = [];
    const saver = new Autosaver<string>(
      async (v) => {
        if (fail) throw new Error("quota");
        saved.push(v);
      },
      (e) => results.push(e),
    );
    saver.change("edit");
    await saver.flush();
    expect(saver.hasPending).toBe(true);
    expect(results).toHaveLength(1);
    expect(results[0]).toBeInstanceOf(Error);
    fail = false;
    await saver.flush();
    expect(saved).toEqual(["edit"]);
    expect(results.at(-1)).toBeNull();
    expect(saver.hasPending).toBe(false);
  });
});
