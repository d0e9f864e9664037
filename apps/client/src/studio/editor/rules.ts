// The Studio editor's rules as plain functions: transcript items and taps, trimmed-time
// text, where added B-roll and layout sections go, camera nudges and messages.
import { formatTimer } from "../../lib/script";
import type { Clip, LayoutId, LayoutSection, Project, Take, TimeSpan } from "../../record/studioDb";
import {
  availableLayouts,
  cutKey,
  defaultLayout,
  locateInPlan,
  type ClipPlan,
  type EditPlan,
  type FoundCut,
} from "../plan";

export type SelectionKind = "clip" | "overlay" | "voiceover" | "layout" | "camera" | "music";
export interface EditorSelection {
  kind: SelectionKind;
  id: string;
}
export type TapMode = "cut" | "play";

/** Times on screen: mm:ss, never negative. */
export function mmss(seconds: number): string {
  return formatTimer(Math.max(0, seconds) * 1000);
}

export function trimmedText(plan: Pick<EditPlan, "removed" | "duration">): string {
  if (!(plan.removed > 0.05)) return "Nothing trimmed yet";
  const removed = plan.removed < 60 ? `${plan.removed.toFixed(1)}s` : mmss(plan.removed);
  return `${removed} trimmed from ${mmss(plan.duration + plan.removed)}`;
}

// ---- transcript ----------------------------------------------------------------

export interface TranscriptItem {
  kind: "word" | "pause";
  text: string;
  t: number;
  /** A word's next word time; a pause's end. */
  next: number;
}

/** How close before a cut a time still counts as inside it. */
const CUT_LEAD = 0.01;
const LAST_WORD = 0.7;
const WORD_PAD = 0.04;
const MIN_WORD_CUT = 0.1;

export function transcriptItems(cp: Pick<ClipPlan, "take" | "found">): TranscriptItem[] {
  const words = cp.take.timeline?.words ?? [];
  const items: TranscriptItem[] = words.map((w, k) => ({
    kind: "word",
    text: w.w.toLowerCase(),
    t: w.t,
    next: k + 1 < words.length ? words[k + 1].t : Math.min(cp.take.duration, w.t + LAST_WORD),
  }));
  for (const f of cp.found) {
    if (f.cut.kind === "pause") items.push({ kind: "pause", text: f.cut.label, t: f.cut.start, next: f.cut.end });
  }
  return items.sort((a, b) => a.t - b.t);
}

export function foundCutAt(cp: Pick<ClipPlan, "found">, r: number): FoundCut | null {
  return cp.found.find((f) => f.cut.start - CUT_LEAD <= r && r < f.cut.end) ?? null;
}

export function manualCutAt(clip: Pick<Clip, "manualCuts">, r: number): TimeSpan | null {
  return (clip.manualCuts ?? []).find((m) => m.start - CUT_LEAD <= r && r < m.end) ?? null;
}

const lookupTime = (item: TranscriptItem) => (item.kind === "pause" ? item.t + CUT_LEAD : item.t);

/** The take time under the playhead within this clip, or null outside it. */
export function liveTakeTime(cp: Pick<ClipPlan, "offset" | "length" | "segs">, playhead: number): number | null {
  const r = playhead - cp.offset;
  if (r < 0 || r > cp.length) return null;
  let before = 0;
  for (let k = 0; k < cp.segs.length; k++) {
    const s = cp.segs[k];
    const len = s.end - s.start;
    if (r <= before + len || k === cp.segs.length - 1) return s.start + (r - before);
    before += len;
  }
  return null;
}

/** The clip after a tap in "cut" mode: a manual cut goes, a found cut flips, or a word gets cut. */
export function tapToCut(cp: Pick<ClipPlan, "clip" | "found">, item: TranscriptItem): Clip {
  const clip = cp.clip;
  const manual = item.kind === "word" ? manualCutAt(clip, item.t) : null;
  if (manual) return { ...clip, manualCuts: clip.manualCuts.filter((m) => m !== manual) };
  const found = foundCutAt(cp, lookupTime(item));
  if (found) {
    const key = cutKey(found.cut);
    const restored = clip.restored ?? [];
    return {
      ...clip,
      restored: restored.includes(key) ? restored.filter((k) => k !== key) : [...restored, key],
    };
  }
  if (item.kind !== "word") return clip;
  const cut = { start: Math.max(0, item.t - WORD_PAD), end: Math.max(item.t + MIN_WORD_CUT, item.next - WORD_PAD) };
  return { ...clip, manualCuts: [...(clip.manualCuts ?? []), cut] };
}

export interface ItemMarks {
  pause: boolean;
  filler: boolean;
  cut: boolean;
  live: boolean;
  tooltip: string | undefined;
}

export function itemMarks(cp: Pick<ClipPlan, "clip" | "found">, item: TranscriptItem, live: number | null): ItemMarks {
  const found = foundCutAt(cp, lookupTime(item));
  const manual = item.kind === "word" ? manualCutAt(cp.clip, item.t) : null;
  return {
    pause: item.kind === "pause",
    filler: found?.cut.kind === "filler",
    cut: !!found?.on || !!manual,
    live: live !== null && live >= item.t && live < item.next,
    tooltip: found ? `${found.cut.label}${found.on ? " · cut" : " · kept"}` : undefined,
  };
}

// ---- adding things -----------------------------------------------------------------

export const PICTURE_LENGTH = 4;
export const MAX_VIDEO_BROLL = 8;

/** Where new B-roll of its own length goes, given the playhead and the edit's length. */
export function brollPlacement(playhead: number, duration: number, ownLength: number): { start: number; length: number } {
  const start = Math.max(0, Math.min(playhead, Math.max(0, duration - 1)));
  const room = duration - start;
  const length = Math.max(0.5, room > 1e-9 ? Math.min(ownLength, room) : ownLength);
  return { start, length };
}

/** The edit time used to pick "the clip at the playhead", kept off the very end. */
export function playheadForClip(playhead: number, duration: number): number {
  return Math.min(playhead, Math.max(0, duration - 0.05));
}

/** A new layout section at the playhead, or null when the take offers only one picture. */
export function newLayoutSection(
  plan: EditPlan,
  project: Project,
  playhead: number,
  id: string,
): { clipId: string; section: LayoutSection } | null {
  const loc = locateInPlan(plan, playheadForClip(playhead, plan.duration));
  if (!loc) return null;
  const take = loc.plan.take;
  const offered = availableLayouts(take);
  if (offered.length < 2) return null;
  const def = defaultLayout(take, project);
  const layout: LayoutId = def === "bubble" ? "screen" : (offered.find((l) => l !== def) ?? offered[0]);
  const start = Math.max(0, Math.min(loc.source, take.duration - 0.5));
  return { clipId: loc.plan.clip.id, section: { id, start, end: Math.min(take.duration, start + 4), layout } };
}

export const NUDGE = 0.04;

export function nudgeOffset(offset: number, earlier: boolean): number {
  return Math.round((offset + (earlier ? NUDGE : -NUDGE)) * 1000) / 1000;
}

export function cameraMessage(anglesBefore: number, aligned: boolean): string {
  const n = anglesBefore + 2;
  return aligned
    ? `Camera ${n} added and lined up by its sound. Use + Add on the Layout track to cut to it.`
    : `Camera ${n} added, but its sound didn’t match this take, so it starts at the beginning. Select the take to nudge it earlier or later.`;
}

export function moveClip(project: Project, index: number, by: -1 | 1): Project {
  const j = index + by;
  if (j < 0 || j >= project.clips.length) return project;
  const clips = [...project.clips];
  [clips[index], clips[j]] = [clips[j], clips[index]];
  return { ...project, clips };
}

/** Text cut to `keep` characters and "…" when longer than `over`. */
export function shorten(text: string, over: number, keep: number): string {
  return text.length > over ? text.slice(0, keep) + "…" : text;
}

/** A take held by the editor is replaced when the stored one moved on in a way the edit sees. */
export function takeChanged(held: Take, stored: Take): boolean {
  if (held.status !== stored.status || held.duration !== stored.duration) return true;
  const pairs = (t: Take) => JSON.stringify((t.angles ?? []).map((a) => [a.id, a.offset]));
  return pairs(held) !== pairs(stored);
}
