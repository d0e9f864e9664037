import { describe, expect, it } from "vitest";
import type { Angle, LayoutId, LayoutSection, Take, TakeScreen } from "../../record/studioDb";
import type { CursorPair } from "../../record/timeline";
import {
  angleForLayout,
  availableLayouts,
  cueLayouts,
  defaultLayout,
  layoutAt,
  layoutLabel,
  refreshCueLayouts,
} from "./layouts";
import { makeClip, makeProject, makeTake } from "./testing.testkit";

const SCREEN: TakeScreen = { mime: "video/webm", width: 1920, height: 1080, size: 1, sound: false };
const angle = (id: string, camera?: number): Angle => ({
  id, name: id, mime: "video/webm", width: 1280, height: 720, size: 1, duration: 10, offset: 0, synced: "sound",
  ...(camera === undefined ? {} : { camera }),
});

describe("availableLayouts and defaultLayout", () => {
  const cases: [string, Partial<Take>, LayoutId[]][] = [
    ["a camera take", {}, ["camera"]],
    ["a screen take with voice only", { screen: SCREEN, camera: false }, ["screen"]],
    ["a screen take with a camera", { screen: SCREEN, camera: true }, ["bubble", "screen", "camera"]],
    ["a screen take that doesn't say", { screen: SCREEN }, ["bubble", "screen", "camera"]],
    ["further cameras follow in their order", { angles: [angle("b", 3), angle("a", 2)] }, ["camera", "angle:b", "angle:a"]],
  ];
  it.each(cases)("%s", (_name, fields, expected) => {
    expect(availableLayouts(makeTake(fields))).toEqual(expected);
  });

  const defaults: [string, Partial<Take>, boolean | undefined, LayoutId][] = [
    ["no screen: the camera", {}, true, "camera"],
    ["screen and camera with the bubble shown", { screen: SCREEN, camera: true }, true, "bubble"],
    ["an older edit without bubble settings shows the bubble", { screen: SCREEN }, undefined, "bubble"],
    ["the bubble switched off", { screen: SCREEN, camera: true }, false, "screen"],
    ["no camera beside the screen", { screen: SCREEN, camera: false }, true, "screen"],
  ];
  it.each(defaults)("default: %s", (_name, fields, show, expected) => {
    const project = makeProject(
      show === undefined ? {} : { bubble: { show, corner: "bl", size: "m", shape: "circle" } },
    );
    expect(defaultLayout(makeTake(fields), project)).toBe(expected);
  });
});

describe("layoutAt", () => {
  const take = makeTake({ screen: SCREEN, camera: true, angles: [angle("a", 2)] });
  const project = makeProject();
  const sections: LayoutSection[] = [
    { id: "s1", start: 0, end: 10, layout: "screen" },
    { id: "s2", start: 5, end: 15, layout: "camera" },
    { id: "s3", start: 12, end: 14, layout: "angle:gone" },
    { id: "s4", start: 20, end: 22, layout: "angle:a" },
  ];
  it.each([
    [2, "screen"],
    [7, "camera"],
    [10, "camera"],
    [13, "camera"],
    [15, "bubble"],
    [21, "angle:a"],
    [22, "bubble"],
  ] as [number, LayoutId][])("at %d s: %s", (t, expected) => {
    expect(layoutAt(makeClip("take-1", { layouts: sections }), take, project, t)).toBe(expected);
  });

  it("falls back to the default without sections, or when a section's picture is gone", () => {
    expect(layoutAt(makeClip("take-1"), take, project, 3)).toBe("bubble");
    const noAngles = { ...take, angles: [] };
    expect(layoutAt(makeClip("take-1", { layouts: sections }), noAngles, project, 21)).toBe("bubble");
  });
});

describe("angleForLayout and layoutLabel", () => {
  const take = makeTake({ screen: SCREEN, angles: [angle("num", 3), angle("plain")] });

  it("finds the angle a layout names", () => {
    expect(angleForLayout("angle:plain", take)?.id).toBe("plain");
    expect(angleForLayout("angle:missing", take)).toBeNull();
    expect(angleForLayout("camera", take)).toBeNull();
  });

  const labels: [LayoutId, Partial<Take>, string][] = [
    ["bubble", {}, "Screen + camera"],
    ["screen", {}, "Screen only"],
    ["camera", {}, "Camera only"],
    ["camera", { angles: [angle("x")] }, "Camera 1"],
    ["angle:num", { angles: [angle("num", 3), angle("plain")] }, "Camera 3"],
    ["angle:plain", { angles: [angle("num", 3), angle("plain")] }, "Camera 3"],
    ["angle:plain", { angles: [angle("plain")] }, "Camera 2"],
    ["angle:missing", { angles: [angle("plain")] }, "Camera"],
  ];
  it.each(labels)("%s → %s", (id, fields, expected) => {
    expect(layoutLabel(id, makeTake(fields))).toBe(expected);
  });
});

describe("cueLayouts", () => {
  // Tokens 0–2 camera 1, [camera 2] at 3, 4–6 camera 2, [screen] at 7, 8–10 screen, [camera 1] at 11, 12–14 camera 1.
  const script = "Intro words here [camera 2] second part words [screen] screen part words [camera 1] back to me";
  const cursor: CursorPair[] = [[0, 0], [1, 1], [2, 2], [3, 4], [4, 5], [5, 6], [6, 8], [7, 9], [8, 10], [9, 12], [10, 13], [11, 14]];
  const cued = (fields: Partial<Take>, body = script) => makeTake({ scriptBody: body, duration: 12, cursor, ...fields });
  const s = (n: number, start: number, end: number, layout: LayoutId): LayoutSection => ({ id: `cue-${n}`, start, end, layout });

  const cases: [string, Take, LayoutSection[]][] = [
    ["a screen take with camera 2 numbered", cued({ screen: SCREEN, camera: true, angles: [angle("b", 2)] }),
      [s(0, 0, 3, "camera"), s(1, 3, 6, "angle:b"), s(3, 9, 12, "camera")]],
    ["a screen take without its own camera", cued({ screen: SCREEN, camera: false, angles: [angle("b", 2)] }),
      [s(1, 3, 6, "angle:b")]],
    ["unnumbered angles are taken in list order", cued({ angles: [angle("x"), angle("y")] }), [s(1, 3, 6, "angle:x")]],
    ["numbered angles without camera 2", cued({ angles: [angle("x", 3), angle("y")] }), []],
    ["no angle at all", cued({}), []],
    ["a script without cues", cued({ screen: SCREEN }, "Just words here and more"), []],
    ["a screen take without a screen cue keeps to the screen", cued({ screen: SCREEN, angles: [angle("b", 2)] },
      "Intro words here [camera 2] second part words [camera 3] screen part words [camera 1] back to me"),
      [s(1, 3, 6, "angle:b")]],
  ];
  it.each(cases)("%s", (_name, take, expected) => {
    expect(cueLayouts(take)).toEqual(expected);
  });
});

describe("refreshCueLayouts", () => {
  const take = makeTake({
    id: "t1",
    scriptBody: "One two [camera 2] three four",
    duration: 4,
    cursor: [[0, 0], [1, 1], [2, 3], [3, 4]],
    angles: [angle("b", 2)],
  });
  const plain = makeTake({ id: "t2", scriptBody: "No cues at all" });
  const takes = new Map([[take.id, take], [plain.id, plain]]);
  const fresh: LayoutSection[] = [{ id: "cue-1", start: 2, end: 4, layout: "angle:b" }];

  it("fills sections from cues and marks them automatic", () => {
    const project = makeProject({ clips: [makeClip("t1")] });
    const out = refreshCueLayouts(project, takes);
    expect(out.clips[0].layouts).toEqual(fresh);
    expect(out.clips[0].cues).toBe("auto");
    expect(project.clips[0].layouts).toBeUndefined();
  });

  it("leaves edited clips, unknown takes, equal sections and empty ones alone", () => {
    const edited = makeClip("t1", { id: "e", cues: "edited", layouts: [] });
    const same = makeClip("t1", { id: "s", cues: "auto", layouts: fresh.map((f) => ({ ...f })) });
    const project = makeProject({ clips: [edited, makeClip("missing"), same, makeClip("t2")] });
    expect(refreshCueLayouts(project, takes)).toBe(project);
    expect(refreshCueLayouts(project, Object.fromEntries(takes))).toBe(project);
  });

  it("replaces stale automatic sections", () => {
    const stale = makeClip("t1", { cues: "auto", layouts: [{ id: "cue-1", start: 1, end: 4, layout: "angle:b" }] });
    const out = refreshCueLayouts(makeProject({ clips: [stale] }), takes);
    expect(out.clips[0].layouts).toEqual(fresh);
  });
});
