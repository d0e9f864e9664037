// Measures and drag rules of the editor timeline: span, ruler steps, and where a dragged
// block lands (B-roll and voice-overs in edit time, layout sections in take time).
import type { LayoutSection, Overlay, VoiceOver } from "../../record/studioDb";
import { clipTimeOf, takeTimeAt, type ClipPlan, type EditPlan } from "../plan";

/** Room after a voice-only edit's end, so its blocks can be dragged later. */
export const VOICE_ONLY_ROOM = 8;
export const MIN_OVERLAY_LENGTH = 0.5;
/** A voice-over keeps at least this much of itself before the span's end. */
export const VOICE_OVER_TAIL = 0.2;
export const MIN_SECTION = 0.3;

/** Clamp that never inverts: a range that closed up pins the value at its low end. */
export function clamp(v: number, lo: number, hi: number): number {
  return Math.min(Math.max(v, lo), Math.max(lo, hi));
}

export function timelineSpan(plan: Pick<EditPlan, "duration" | "clips">): number {
  return Math.max(plan.duration + (plan.clips.length === 0 ? VOICE_ONLY_ROOM : 0), 1);
}

export function rulerStep(span: number): number {
  if (span > 300) return 60;
  if (span > 120) return 30;
  if (span > 40) return 10;
  return 5;
}

export function rulerTicks(span: number): number[] {
  const step = rulerStep(span);
  const out: number[] = [];
  for (let k = 0; k * step <= span + 1e-9; k++) out.push(k * step);
  return out;
}

export function pointerTime(x: number, left: number, scale: number, span: number): number {
  return clamp((x - left) / scale, 0, span);
}

export function moveOverlay(at: Pick<Overlay, "start" | "length">, dx: number, span: number): number {
  return clamp(at.start + dx, 0, span - at.length);
}

export function resizeOverlay(at: Pick<Overlay, "start" | "length">, dx: number, span: number): number {
  return clamp(at.length + dx, MIN_OVERLAY_LENGTH, span - at.start);
}

export function moveVoiceOver(at: Pick<VoiceOver, "start">, dx: number, span: number): number {
  return clamp(at.start + dx, 0, span - VOICE_OVER_TAIL);
}

type SectionClip = Pick<ClipPlan, "segs" | "length" | "take">;

/** A moved section starts on kept material and keeps its length in take time. */
export function moveSection(cp: SectionClip, at: LayoutSection, dx: number): LayoutSection {
  const c = clipTimeOf(cp, at.start);
  const x = clamp(c + dx, 0, Math.max(0, cp.length - MIN_SECTION));
  const start = takeTimeAt(cp.segs, x)?.time ?? 0;
  const end = Math.min(cp.take.duration, start + (at.end - at.start));
  return { ...at, start, end };
}

export function resizeSection(cp: SectionClip, at: LayoutSection, dx: number): LayoutSection {
  const x = clamp(clipTimeOf(cp, at.end) + dx, 0, cp.length);
  const end = Math.max(at.start + MIN_SECTION, takeTimeAt(cp.segs, x)?.time ?? 0);
  return { ...at, end };
}
