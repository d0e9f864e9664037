// Kept parts of a take and the conversions between take time and clip time.
import { EPS, JOIN_GAP, mergeCuts, type Cut } from "./cuts";

export interface KeptSegment {
  start: number;
  end: number;
}

/** What is left of 0 … duration once the cuts are taken out; pieces of JOIN_GAP or less are dropped. */
export function keptSegments(duration: number, cuts: readonly Cut[]): KeptSegment[] {
  // `!(end > start)` also drops cuts with missing numbers.
  const merged = mergeCuts(cuts.filter((c) => c.end > c.start));
  const segs: KeptSegment[] = [];
  let cursor = 0;
  for (const cut of merged) {
    // A cut that begins past the end of the take keeps nothing beyond the take.
    const end = Math.min(cut.start, duration);
    if (end > cursor + JOIN_GAP + EPS) segs.push({ start: cursor, end });
    cursor = Math.max(cursor, cut.end);
  }
  if (duration > cursor + JOIN_GAP + EPS) segs.push({ start: cursor, end: duration });
  return segs;
}

export function keptLength(segs: readonly KeptSegment[]): number {
  let sum = 0;
  for (const s of segs) sum += s.end - s.start;
  return sum;
}

/** Clip time of a take time, or null when that moment was cut out. */
export function keptTimeOf(segs: readonly KeptSegment[], t: number): number | null {
  let sum = 0;
  for (const s of segs) {
    if (t < s.start) return null;
    if (t <= s.end) return sum + (t - s.start);
    sum += s.end - s.start;
  }
  return null;
}

/** Like keptTimeOf, but a cut-out moment maps to where the next kept part starts, and later ones to the end. */
export function clipTimeOf(plan: { segs: readonly KeptSegment[] }, t: number): number {
  let sum = 0;
  for (const s of plan.segs) {
    if (t < s.start) return sum;
    if (t <= s.end) return sum + (t - s.start);
    sum += s.end - s.start;
  }
  return sum;
}

/** Take time at a clip time; times past the clip stop at the end of its last kept part. */
export function takeTimeAt(segs: readonly KeptSegment[], x: number): { seg: number; time: number } | null {
  let sum = 0;
  for (let k = 0; k < segs.length; k++) {
    const s = segs[k];
    const len = s.end - s.start;
    if (x < sum + len || k === segs.length - 1) return { seg: k, time: Math.min(s.end, s.start + (x - sum)) };
    sum += len;
  }
  return null;
}
