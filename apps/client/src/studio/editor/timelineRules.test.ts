// Ruler steps, spans and drag clamps of the editor timeline.
import { describe, expect, it } from "vitest";
import { buildEditPlan } from "../plan";
import { makeClip, makeProject, makeTake } from "../plan/testing.testkit";
import {
  moveOverlay,
  moveSection,
  moveVoiceOver,
  resizeOverlay,
  resizeSection,
  rulerTicks,
  timelineSpan,
} from "./timelineRules";

describe("ruler", () => {
  it.each([
    ["45 s edit with clips", 45, 1, [0, 10, 20, 30, 40]],
    ["301 s edit", 301, 1, [0, 60, 120, 180, 240, 300]],
    ["121 s edit", 121, 1, [0, 30, 60, 90, 120]],
    ["40 s edit", 40, 1, [0, 5, 10, 15, 20, 25, 30, 35, 40]],
    ["empty voice-only edit", 0, 0, [0, 5]],
    ["empty edit with a clip-less plan of 33 s", 33, 0, [0, 10, 20, 30, 40]],
  ])("%s", (_name, duration, clips, ticks) => {
    const plan = { duration, clips: Array.from({ length: clips }) as never[] };
    expect(rulerTicks(timelineSpan(plan))).toEqual(ticks);
  });

  it("spans 8 s for an empty voice-only edit and never less than 1 s", () => {
    expect(timelineSpan({ duration: 0, clips: [] })).toBe(8);
    expect(timelineSpan({ duration: 0, clips: [{}] as never[] })).toBe(1);
  });
});

describe("drags", () => {
  const span = 20;
  it.each([
    ["moved before 0", { start: 2, length: 3 }, -5, "move", 0],
    ["moved past the span", { start: 2, length: 3 }, 50, "move", 17],
    ["moved inside", { start: 2, length: 3 }, 1.5, "move", 3.5],
    ["shrunk below 0.5 s", { start: 2, length: 3 }, -10, "resize", 0.5],
    ["grown past the span", { start: 2, length: 3 }, 100, "resize", 18],
  ] as const)("B-roll %s", (_n, at, dx, kind, want) => {
    const got = kind === "move" ? moveOverlay(at, dx, span) : resizeOverlay(at, dx, span);
    expect(got).toBeCloseTo(want, 9);
  });

  it.each([
    [-3, 0],
    [4, 5],
    [100, 19.8],
  ])("voice-over at 1 s moved by %s s starts at %s s", (dx, want) => {
    expect(moveVoiceOver({ start: 1 }, dx, span)).toBeCloseTo(want, 9);
  });

  // Take of 20 s with 5 … 9 s cut: kept 0–5 and 9–20, clip length 16 s.
  const take = makeTake({ id: "a", duration: 20 });
  const plan = buildEditPlan(makeProject({ clips: [makeClip("a", { manualCuts: [{ start: 5, end: 9 }] })] }), { a: take });
  const cp = plan.clips[0];
  const section = { id: "s", start: 1, end: 3, layout: "screen" as const };

  it("a section dragged over a cut lands on kept material with its take-time length", () => {
    for (const dx of [3.5, 4, 4.2, 5]) {
      const moved = moveSection(cp, section, dx);
      const inside = cp.segs.some((s) => moved.start >= s.start - 1e-9 && moved.start < s.end);
      expect(inside).toBe(true);
      expect(moved.end - moved.start).toBeCloseTo(2, 9);
    }
    // Clip time 1 + 4.2 = 5.2 lies 0.2 s into the kept part that starts at 9 s.
    expect(moveSection(cp, section, 4.2).start).toBeCloseTo(9.2, 9);
  });

  it("a section is clamped to the clip and to the take's end", () => {
    expect(moveSection(cp, section, -10).start).toBe(0);
    const far = moveSection(cp, section, 100);
    expect(far.start).toBeCloseTo(19.7, 9);
    expect(far.end).toBe(20);
  });

  it.each([
    ["shrunk to nothing keeps 0.3 s", -10, 1.3],
    ["grown across the cut ends in the next kept part", 3, 10],
    ["grown past the clip ends at the take's end", 100, 20],
  ])("a section %s", (_n, dx, end) => {
    expect(resizeSection(cp, section, dx).end).toBeCloseTo(end, 9);
  });
});
