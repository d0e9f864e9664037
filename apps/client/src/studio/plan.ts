// The edit plan: what plays for one Studio edit. Cuts in force, kept parts, each clip's
// place on the edit's time line and the captions; preview and export both follow it.
import { tokenizeScript } from "../lib/script";
import type { Clip, Project, Take } from "../record/studioDb";
import { cutKey, detectCuts, type Cut } from "./plan/cuts";
import { clipCaptions, scriptCaptions, tokenTimes, voiceOverCaptions, type Caption } from "./plan/captions";
import { keptLength, keptSegments, takeTimeAt, type KeptSegment } from "./plan/segments";
import { takeById } from "./plan/layouts";

export * from "./plan/cuts";
export * from "./plan/segments";
export * from "./plan/captions";
export * from "./plan/layouts";
export type { LayoutId, LayoutSection, Overlay, VoiceOver, MusicTrack, Clip } from "../record/studioDb";

export interface FoundCut {
  cut: Cut;
  on: boolean;
}

export interface ClipPlan {
  clip: Clip;
  take: Take;
  /** Every detected cut with its state: fillers, then pauses, then restarted lines. */
  found: FoundCut[];
  /** The cuts in force: found cuts that are on, then the manual cuts. */
  cuts: Cut[];
  segs: KeptSegment[];
  /** Edit time at which this clip starts. */
  offset: number;
  length: number;
  captions: Caption[];
}

export interface EditPlan {
  clips: ClipPlan[];
  duration: number;
  captions: Caption[];
  /** Seconds cut out of the takes in total. */
  removed: number;
}

export interface PlanLocation {
  index: number;
  plan: ClipPlan;
  /** Take time. */
  source: number;
  seg: number;
}

export type TakeMap = ReadonlyMap<string, Take> | Record<string, Take>;

function foundCuts(list: readonly Cut[], on: boolean, restored: ReadonlySet<string>): FoundCut[] {
  return list.map((cut) => ({ cut, on: on && !restored.has(cutKey(cut)) }));
}

// Script captions depend only on the take, so a take object is captioned once, like detection.
const takeCaptions = new WeakMap<Take, Caption[]>();

function captionsOfTake(take: Take): Caption[] {
  let caps = takeCaptions.get(take);
  if (!caps) {
    const { tokens } = tokenizeScript(take.scriptBody);
    caps = scriptCaptions(tokens, tokenTimes(tokens, take.timeline.cursor), take.duration);
    takeCaptions.set(take, caps);
  }
  return caps;
}

function planClip(clip: Clip, take: Take, project: Project, offset: number): ClipPlan {
  const detected = detectCuts(take);
  const restored = new Set(clip.restored ?? []);
  const { cleanup } = project;
  const found = [
    ...foundCuts(detected.fillers, cleanup.fillers, restored),
    ...foundCuts(detected.pauses, cleanup.pauses, restored),
    ...foundCuts(detected.retakes, cleanup.retakes, restored),
  ];
  const cuts: Cut[] = found.filter((f) => f.on).map((f) => f.cut);
  for (const m of clip.manualCuts ?? []) cuts.push({ start: m.start, end: m.end, kind: "manual", label: "cut" });
  const segs = keptSegments(take.duration, cuts);
  const length = keptLength(segs);
  const captions = clipCaptions(captionsOfTake(take), segs).map((c) => ({
    start: c.start + offset,
    end: c.end + offset,
    text: c.text,
  }));
  return { clip, take, found, cuts, segs, offset, length, captions };
}

export function buildEditPlan(project: Project, takes: TakeMap): EditPlan {
  const clips: ClipPlan[] = [];
  let offset = 0;
  let removed = 0;
  for (const clip of project.clips) {
    const take = takeById(takes, clip.takeId);
    if (!take || !(take.duration > 0)) continue;
    const plan = planClip(clip, take, project, offset);
    clips.push(plan);
    removed += take.duration - plan.length;
    offset += plan.length;
  }
  if (clips.length > 0) {
    return { clips, duration: offset, captions: clips.flatMap((c) => c.captions), removed };
  }
  // A voice-only edit (or one whose takes are all gone) lasts as long as its blocks.
  const voiceovers = project.voiceovers ?? [];
  let duration = 0;
  for (const item of [...voiceovers, ...(project.overlays ?? [])]) duration = Math.max(duration, item.start + item.length);
  return { clips, duration, captions: voiceOverCaptions(voiceovers), removed: 0 };
}

/** The clip and take time at an edit time; past the end, the end of the last clip. */
export function locateInPlan(plan: EditPlan, t: number): PlanLocation | null {
  const list = plan.clips;
  for (let k = 0; k < list.length; k++) {
    const cp = list[k];
    if (t < cp.offset + cp.length || k === list.length - 1) {
      const loc = takeTimeAt(cp.segs, Math.max(0, t - cp.offset));
      return loc ? { index: k, plan: cp, source: loc.time, seg: loc.seg } : null;
    }
  }
  return null;
}

export function captionAt(plan: EditPlan, t: number): string | null {
  for (const c of plan.captions) if (c.start <= t && t < c.end) return c.text;
  return null;
}
