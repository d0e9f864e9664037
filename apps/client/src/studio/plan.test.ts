import { describe, expect, it } from "vitest";
import { rng } from "../../e2e/rng";
import type { Clip, Project, Take } from "../record/studioDb";
import {
  buildEditPlan,
  captionAt,
  clipTimeOf,
  cutKey,
  locateInPlan,
  mergeCuts,
  type EditPlan,
} from "./plan";
import { generateReading, levelsWithQuiet, makeClip, makeProject, makeTake } from "./plan/testing.testkit";

const r6 = (x: number) => +x.toFixed(6);
const spans = (list: { start: number; end: number }[]) => list.map((s) => [r6(s.start), r6(s.end)]);

// A 20 s reading with one of each found cut:
// "um" at 2 s (cut 1.95–2.6), a line restarted at 14 s (cut 3–13.45), 1.2 s of quiet at 16 s (cut 16.175–17.025).
const take = makeTake({
  id: "t1",
  duration: 20,
  scriptBody: "Alpha beta gamma delta. Epsilon zeta eta theta.",
  words: [
    { w: "Alpha", t: 0.5 }, { w: "um", t: 2 }, { w: "beta", t: 3 }, { w: "gamma", t: 4 }, { w: "delta", t: 5 },
    { w: "beta", t: 13.5 }, { w: "gamma", t: 14.5 }, { w: "delta", t: 15.5 },
    { w: "epsilon", t: 17.5 }, { w: "zeta", t: 18 }, { w: "eta", t: 18.5 }, { w: "theta", t: 19 },
  ],
  rms: levelsWithQuiet(200, [[160, 172]]),
  cursor: [[0, 0], [3, 1], [4, 2], [5, 3], [6, 4], [14, 2], [15, 3], [16, 4], [17, 5], [18, 6], [19, 7]],
});
const zero = makeTake({ id: "t0", duration: 0 });
const takes = new Map<string, Take>([[take.id, take], [zero.id, zero]]);
const ALL_KEPT = [[0, 1.95], [2.6, 3], [13.45, 16.175], [17.025, 20]];

describe("buildEditPlan", () => {
  it("plans each clip in order: found cuts, cuts in force, kept parts, place and captions", () => {
    const project = makeProject({ clips: [makeClip("t1", { id: "a" }), makeClip("t1", { id: "b" })] });
    const plan = buildEditPlan(project, takes);
    expect(plan.clips.map((c) => c.clip.id)).toEqual(["a", "b"]);
    const first = plan.clips[0];
    expect(first.take).toBe(take);
    expect(first.found.map((f) => [f.cut.kind, f.cut.label, f.on])).toEqual([
      ["filler", "um", true],
      ["pause", "1.2s pause", true],
      ["retake", "restarted line", true],
    ]);
    expect(cutKey(first.found[1].cut)).toBe("pause@16.18");
    expect(first.cuts.map((c) => c.kind)).toEqual(["filler", "pause", "retake"]);
    expect(spans(first.segs)).toEqual(ALL_KEPT);
    expect(first.length).toBeCloseTo(8.05, 9);
    expect(plan.clips.map((c) => r6(c.offset))).toEqual([0, 8.05]);
    expect(r6(plan.duration)).toBe(16.1);
    expect(r6(plan.removed)).toBe(23.9);
    const words = [[2.05, 2.35, "Alpha"], [2.6, 5.075, "beta gamma delta."], [5.075, 7.35, "Epsilon zeta eta"]] as const;
    const expected = [...words, ...words.map(([s, e, text]) => [s + 8.05, e + 8.05, text] as const)];
    expect(plan.captions.map((c) => [r6(c.start), r6(c.end), c.text])).toEqual(expected.map(([s, e, text]) => [r6(s), r6(e), text]));
    expect(plan.clips[1].captions).toEqual(plan.captions.slice(3));
  });

  it("a restored key turns that cut off but keeps it among the found cuts", () => {
    const pauseKey = cutKey({ kind: "pause", start: 16.175 });
    const plan = buildEditPlan(makeProject({ clips: [makeClip("t1", { restored: [pauseKey] })] }), takes);
    const [c] = plan.clips;
    expect(c.found.map((f) => f.on)).toEqual([true, false, true]);
    expect(c.cuts.map((x) => x.kind)).toEqual(["filler", "retake"]);
    expect(spans(c.segs)).toEqual([[0, 1.95], [2.6, 3], [13.45, 20]]);
  });

  it("switching a clean-up off turns its cuts off without touching the restored list", () => {
    const clip = makeClip("t1", { restored: ["filler@1.95"] });
    const project = makeProject({ clips: [clip], cleanup: { fillers: true, pauses: false, retakes: true } });
    const [c] = buildEditPlan(project, takes).clips;
    expect(c.found.map((f) => f.on)).toEqual([false, false, true]);
    expect(clip.restored).toEqual(["filler@1.95"]);
    expect(spans(c.segs)).toEqual([[0, 3], [13.45, 20]]);
  });

  it("manual cuts stay in force whatever the clean-up and never appear among the found cuts", () => {
    const clip = makeClip("t1", { manualCuts: [{ start: 5, end: 6 }] });
    const project = makeProject({ clips: [clip], cleanup: { fillers: false, pauses: false, retakes: false } });
    const [c] = buildEditPlan(project, takes).clips;
    expect(c.found.map((f) => [f.cut.kind, f.on])).toEqual([["filler", false], ["pause", false], ["retake", false]]);
    expect(c.cuts).toEqual([{ start: 5, end: 6, kind: "manual", label: "cut" }]);
    expect(spans(c.segs)).toEqual([[0, 5], [6, 20]]);
  });

  it("skips clips whose take is missing or empty, adding nothing to removed", () => {
    const project = makeProject({ clips: [makeClip("gone"), makeClip("t0"), makeClip("t1", { id: "kept" })] });
    const plan = buildEditPlan(project, takes);
    expect(plan.clips.map((c) => [c.clip.id, c.offset])).toEqual([["kept", 0]]);
    expect(r6(plan.removed)).toBe(11.95);
  });

  const voiceOnly: [string, Partial<Project>, number, [number, number, string][]][] = [
    ["every take gone: timed by voice-overs and B-roll",
      {
        clips: [makeClip("gone"), makeClip("t0")],
        voiceovers: [{ id: "v", fileId: "f", text: "Hello there.", voice: "me", speed: 1, start: 1, length: 2 }],
        overlays: [{ id: "o", fileId: "g", kind: "image", name: "a.png", start: 2, length: 5, layout: "full" }],
      },
      7, [[1, 3, "Hello there."]]],
    ["nothing at all", { voiceovers: undefined }, 0, []],
  ];
  it.each(voiceOnly)("a voice-only edit, %s", (_name, fields, duration, captions) => {
    const plan = buildEditPlan(makeProject(fields), takes);
    expect(plan.clips).toEqual([]);
    expect(plan.duration).toBe(duration);
    expect(plan.removed).toBe(0);
    expect(plan.captions.map((c) => [r6(c.start), r6(c.end), c.text])).toEqual(captions);
  });

  it("captions voice-overs only when there are no clips", () => {
    const project = makeProject({
      clips: [makeClip("t1")],
      voiceovers: [{ id: "v", fileId: "f", text: "Spoken over.", voice: "me", speed: 1, start: 0, length: 2 }],
    });
    expect(buildEditPlan(project, takes).captions.map((c) => c.text)).toEqual(["Alpha", "beta gamma delta.", "Epsilon zeta eta"]);
  });

  it("accepts the takes as a plain record too", () => {
    const project = makeProject({ clips: [makeClip("t1")] });
    expect(buildEditPlan(project, { t1: take })).toEqual(buildEditPlan(project, takes));
  });
});

describe("locateInPlan and captionAt", () => {
  const plan = buildEditPlan(makeProject({ clips: [makeClip("t1", { id: "a" }), makeClip("t1", { id: "b" })] }), takes);
  it.each([
    [0, 0, 0, 0],
    [2, 0, 1, 2.65],
    [2.4, 0, 2, 13.5],
    [8.06, 1, 0, 0.01],
    [10.1, 1, 1, 2.7],
    [16.1, 1, 3, 20],
    [100, 1, 3, 20],
  ])("edit time %d → clip %d, segment %d, take time %d", (t, index, seg, source) => {
    const loc = locateInPlan(plan, t)!;
    expect([loc.index, loc.seg, r6(loc.source)]).toEqual([index, seg, source]);
    expect(loc.plan).toBe(plan.clips[index]);
  });

  it("finds nothing in an empty plan or a last clip that was cut away entirely", () => {
    expect(locateInPlan(buildEditPlan(makeProject(), takes), 0)).toBeNull();
    const gone = buildEditPlan(makeProject({ clips: [makeClip("t1", { manualCuts: [{ start: 0, end: 20 }] })] }), takes);
    expect(gone.clips[0].length).toBe(0);
    expect(locateInPlan(gone, 0)).toBeNull();
  });

  it.each([
    [2.1, "Alpha"],
    [2.35, null],
    [2.6, "beta gamma delta."],
    [5.1, "Epsilon zeta eta"],
    [-1, null],
    [16, null],
  ])("caption at %d s: %s", (t, text) => {
    expect(captionAt(plan, t)).toBe(text);
  });
});

// ---- invariants over generated readings ----

function check(plan: EditPlan, project: Project): void {
  let total = 0;
  let removed = 0;
  for (const cp of plan.clips) {
    const dur = cp.take.duration;
    const badSeg = cp.segs.findIndex(
      (s, k) => !(s.start >= 0 && s.end <= dur && s.end - s.start > 0.02 && (k === 0 || s.start > cp.segs[k - 1].end)),
    );
    expect(badSeg, "kept segments ordered, disjoint and inside the take").toBe(-1);
    const merged = mergeCuts(cp.cuts.filter((c) => c.end > c.start));
    let cut = 0;
    for (const c of merged) cut += Math.max(0, Math.min(c.end, dur) - Math.max(c.start, 0));
    const slack = dur - cp.length - cut;
    expect(slack).toBeGreaterThanOrEqual(-1e-6);
    expect(slack).toBeLessThanOrEqual(0.02 * (merged.length + 1) + 1e-6);
    let overlap = 0;
    for (const s of cp.segs) {
      for (const c of cp.cuts) overlap = Math.max(overlap, Math.min(s.end, c.end) - Math.max(s.start, c.start));
    }
    expect(overlap).toBeLessThanOrEqual(0.001);
    expect(cp.offset).toBeCloseTo(total, 6);
    total += cp.length;
    removed += dur - cp.length;
  }
  expect(plan.duration).toBeCloseTo(total, 6);
  expect(plan.removed).toBeCloseTo(removed, 6);
  expect(plan.clips.length).toBe(project.clips.length);
  const badCaption = plan.captions.findIndex(
    (c, k) => !(c.end > c.start && (k === 0 || c.start >= plan.captions[k - 1].end - 1e-9)),
  );
  expect(badCaption, "captions ordered and not overlapping").toBe(-1);
}

function checkLocate(plan: EditPlan, rand: () => number): void {
  for (let n = 0; n < 200; n++) {
    const t = rand() * plan.duration;
    const loc = locateInPlan(plan, t)!;
    expect(loc.plan.offset + clipTimeOf(loc.plan, loc.source)).toBeCloseTo(t, 6);
  }
  plan.clips.forEach((cp, index) => {
    for (let n = 0; n < 50 && cp.segs.length > 0; n++) {
      const s = cp.segs[Math.floor(rand() * cp.segs.length)];
      const source = s.start + (0.01 + 0.98 * rand()) * (s.end - s.start);
      const loc = locateInPlan(plan, cp.offset + clipTimeOf(cp, source))!;
      expect(loc.index).toBe(index);
      expect(loc.source).toBeCloseTo(source, 6);
    }
  });
}

function randomProject(rand: () => number, pool: Take[]): Project {
  const clips: Clip[] = [];
  const count = 1 + Math.floor(rand() * 4);
  for (let k = 0; k < count; k++) {
    const t = pool[Math.floor(rand() * pool.length)];
    const manualCuts = [];
    for (let m = Math.floor(rand() * 4); m > 0; m--) {
      const start = rand() * (t.duration + 4) - 2;
      manualCuts.push({ start, end: start + (rand() < 0.1 ? -1 : rand() * 6) });
    }
    clips.push(makeClip(t.id, { id: `c${k}`, manualCuts }));
  }
  return makeProject({ clips, cleanup: { fillers: rand() < 0.8, pauses: rand() < 0.8, retakes: rand() < 0.8 } });
}

describe("plan invariants on generated readings", () => {
  const kinds = { filler: 0, pause: 0, retake: 0, restoredChecked: 0 };

  it.each([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])("seed %d", (seed) => {
    const rand = rng(seed);
    const pool = Array.from({ length: 1 + Math.floor(rand() * 3) }, (_, k) =>
      generateReading(rand, { id: `g${k}`, words: 150 + Math.floor(rand() * 450), restarts: Math.floor(rand() * 6) }),
    );
    const map = new Map(pool.map((t) => [t.id, t]));
    const project = randomProject(rand, pool);
    const plan = buildEditPlan(project, map);
    check(plan, project);
    checkLocate(plan, rand);
    for (const cp of plan.clips) for (const f of cp.found) kinds[f.cut.kind as "filler" | "pause" | "retake"]++;

    // Restoring one cut's key switches that cut off and nothing else.
    plan.clips.forEach((cp, index) => {
      const keys = cp.found.map((f) => cutKey(f.cut));
      const pick = cp.found.findIndex((f, k) => f.on && keys.indexOf(keys[k]) === keys.lastIndexOf(keys[k]));
      if (pick < 0) return;
      const clips = project.clips.map((c, k) => (k === index ? { ...c, restored: [keys[pick]] } : c));
      const again = buildEditPlan({ ...project, clips }, map);
      const before = cp.found.map((f, k) => (k === pick ? false : f.on));
      expect(again.clips[index].found.map((f) => f.on)).toEqual(before);
      expect(again.clips[index].cuts).toEqual(cp.cuts.filter((c) => c !== cp.found[pick].cut));
      again.clips.forEach((other, k) => {
        if (k !== index) expect(other.found.map((f) => f.on)).toEqual(plan.clips[k].found.map((f) => f.on));
      });
      check(again, project);
      kinds.restoredChecked++;
    });
  });

  it("the generated readings exercised every kind of cut and the restore check", () => {
    expect(kinds.filler).toBeGreaterThan(0);
    expect(kinds.pause).toBeGreaterThan(0);
    expect(kinds.retake).toBeGreaterThan(0);
    expect(kinds.restoredChecked).toBeGreaterThan(0);
  });

  it("holds for an hour-long take", () => {
    const rand = rng(60);
    const long = generateReading(rand, { id: "hour", words: 9000, restarts: 50 });
    expect(long.duration).toBeGreaterThan(3000);
    const project = makeProject({ clips: [makeClip("hour")] });
    const plan = buildEditPlan(project, new Map([["hour", long]]));
    check(plan, project);
    checkLocate(plan, rand);
    expect(plan.clips[0].found.filter((f) => f.cut.kind === "retake").length).toBeGreaterThan(20);
    expect(plan.captions.length).toBeGreaterThan(500);
  });
});
