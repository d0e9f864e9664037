// Finding what to cut from a take: filler words, long pauses and restarted lines.
import type { CursorPair, HeardWord, TakeLevels, TakeTimeline } from "../../record/timeline";

export type CutKind = "filler" | "pause" | "retake" | "manual";

export interface Cut {
  start: number;
  end: number;
  kind: CutKind;
  label: string;
}

export interface DetectedCuts {
  fillers: Cut[];
  pauses: Cut[];
  retakes: Cut[];
}

/** The part of a take that detection reads. */
export interface DetectableTake {
  duration: number;
  timeline: Pick<TakeTimeline, "words" | "levels" | "cursor">;
}

// Times are sums of tenths and differences of floats: a run of exactly 0.8 s may
// come out as 0.7999999999. Thresholds compare with this much slack.
export const EPS = 1e-9;

/** Cuts closer than this join, and kept pieces this short are dropped. */
export const JOIN_GAP = 0.02;

export const FILLER_WORDS: readonly string[] = [
  "um", "umm", "uh", "uhh", "uhm", "er", "erm", "ah", "ahh", "hmm", "mm", "mhm",
];
const FILLER_SET = new Set(FILLER_WORDS);

// A filler's cut reaches this far before its heard time and stops this short of the next word.
const FILLER_PAD = 0.05;
const FILLER_LONGEST = 0.6;
const FILLER_SHORTEST = 0.08;

/** Names one detected cut across rebuilds: detection is deterministic for a take. */
export function cutKey(cut: Pick<Cut, "kind" | "start">): string {
  return `${cut.kind}@${cut.start.toFixed(2)}`;
}

export function fillerForm(word: string): string {
  return word.toLowerCase().replace(/[^a-z']/g, "");
}

export function detectFillers(words: readonly HeardWord[], duration: number): Cut[] {
  const cuts: Cut[] = [];
  for (let k = 0; k < words.length; k++) {
    const form = fillerForm(words[k].w);
    if (!FILLER_SET.has(form)) continue;
    const t = words[k].t;
    const next = k + 1 < words.length ? words[k + 1].t : duration;
    const start = Math.max(0, t - FILLER_PAD);
    const end = Math.min(next - FILLER_PAD, t + FILLER_LONGEST, duration);
    if (end - start > FILLER_SHORTEST + EPS) cuts.push({ start, end, kind: "filler", label: form });
  }
  return cuts;
}

const THRESHOLD_FLOOR = 0.004;
const THRESHOLD_CEIL = 0.08;
const LEVEL_FLOOR = 0.0001;

/**
 * The level below which the voice counts as silent: the geometric mean of the
 * quiet end (10th percentile) and the speaking level (70th), so it adapts to the room.
 */
export function silenceThreshold(rms: readonly number[]): number {
  if (rms.length === 0) return 0.01;
  const sorted = Float64Array.from(rms).sort();
  const n = sorted.length;
  const p10 = sorted[Math.floor(n * 0.1)];
  const p70 = sorted[Math.floor(n * 0.7)];
  const t = Math.sqrt(Math.max(p10, LEVEL_FLOOR) * Math.max(p70, LEVEL_FLOOR));
  return Math.min(THRESHOLD_CEIL, Math.max(THRESHOLD_FLOOR, t));
}

const PAUSE_SHORTEST_CUT = 0.1;

export function pauseLabel(seconds: number): string {
  return `${seconds.toFixed(1)}s pause`;
}

/**
 * Quiet runs become cuts: an inner run of at least minPause keeps keep/2 of silence
 * on each side; a quiet opening or ending keeps keep beside the speech.
 */
export function detectPauses(levels: TakeLevels, duration: number, minPause = 0.8, keep = 0.35): Cut[] {
  const { step, rms } = levels;
  const cuts: Cut[] = [];
  if (rms.length === 0 || !(step > 0)) return cuts;
  const threshold = silenceThreshold(rms);
  const n = rms.length;

  const close = (c: number, l: number) => {
    const runStart = c * step;
    const runEnd = Math.min(l * step, duration);
    const v = runEnd - runStart;
    const leading = c === 0;
    const trailing = l === n;
    let start: number;
    let end: number;
    if (leading && trailing) return;
    if (leading) {
      if (!(v > keep + EPS)) return;
      start = 0;
      end = runEnd - keep;
    } else if (trailing) {
      if (!(v > keep + EPS)) return;
      start = runStart + keep;
      end = duration;
    } else {
      if (!(v >= minPause - EPS)) return;
      start = runStart + keep / 2;
      end = runEnd - keep / 2;
    }
    if (end - start > PAUSE_SHORTEST_CUT + EPS) cuts.push({ start, end, kind: "pause", label: pauseLabel(v) });
  };

  let open = -1;
  for (let k = 0; k < n; k++) {
    if (rms[k] < threshold) {
      if (open < 0) open = k;
    } else if (open >= 0) {
      close(open, k);
      open = -1;
    }
  }
  if (open >= 0) close(open, n);
  return cuts;
}

// Without a heard word just before a jump back, the restarted line is taken to end
// this long before the jump (the cursor lead plus a little reaction time).
const RETAKE_REACTION = 0.4;
const RETAKE_LOOKBACK = 2;
const RETAKE_SHORTEST = 0.3;

function isSortedByTime(words: readonly HeardWord[]): boolean {
  for (let k = 1; k < words.length; k++) if (words[k].t < words[k - 1].t) return false;
  return true;
}

/** Time of the last heard word (in list order) whose time lies in from … to, or NaN. */
function lastWordBetween(words: readonly HeardWord[], sorted: boolean, from: number, to: number): number {
  if (!sorted) {
    for (let k = words.length - 1; k >= 0; k--) if (words[k].t >= from && words[k].t <= to) return words[k].t;
    return NaN;
  }
  let lo = 0;
  let hi = words.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (words[mid].t <= to) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && words[lo - 1].t >= from ? words[lo - 1].t : NaN;
}

/**
 * A jump of the cursor back over read text means the reader started the line again:
 * cut from where the line first began to just before the jump.
 */
export function detectRetakes(
  cursor: readonly CursorPair[],
  words: readonly HeardWord[] = [],
  minBack = 2,
  lead = 0.3,
): Cut[] {
  if (cursor.length === 0) return [];
  const cuts: Cut[] = [];
  const sorted = isSortedByTime(words);
  // reached[token] = when the cursor first reached it; NaN where unknown.
  const reached: number[] = [];
  let top = -1; // highest index that may hold a time, so removal stays bounded
  const set = (token: number, t: number) => {
    reached[token] = t;
    if (token > top) top = token;
  };
  const timeOf = (token: number) => (token <= top ? (reached[token] ?? NaN) : NaN);

  set(cursor[0][1], cursor[0][0]);
  let prev = cursor[0][1];
  let furthest = -1;
  for (const [c, u] of cursor) {
    if (u > prev) {
      for (let tok = prev + 1; tok <= u; tok++) if (Number.isNaN(timeOf(tok))) set(tok, c);
    } else if (u < prev && furthest - u >= minBack - 1) {
      const start = timeOf(Math.max(0, u - 1));
      const heard = lastWordBetween(words, sorted, c - RETAKE_LOOKBACK, c);
      const end = Number.isNaN(heard) ? c - lead - RETAKE_REACTION : heard - FILLER_PAD;
      if (!Number.isNaN(start) && end - start > RETAKE_SHORTEST + EPS) {
        cuts.push({ start, end, kind: "retake", label: "restarted line" });
      }
      for (let tok = Math.max(0, u); tok <= top; tok++) reached[tok] = NaN;
      top = Math.min(top, u);
      set(u, c);
    }
    furthest = Math.max(furthest, u);
    prev = u;
  }
  return mergeCuts(cuts);
}

/** Sorts by start and joins cuts that touch or lie within JOIN_GAP; the first keeps its kind and label. */
export function mergeCuts(cuts: readonly Cut[]): Cut[] {
  const byStart = cuts.slice().sort((a, b) => a.start - b.start);
  const out: Cut[] = [];
  for (const cut of byStart) {
    const last = out[out.length - 1];
    if (last && cut.start <= last.end + JOIN_GAP + EPS) {
      if (cut.end > last.end) last.end = cut.end;
    } else {
      out.push({ ...cut });
    }
  }
  return out;
}

const detected = new WeakMap<object, DetectedCuts>();

/** Detection runs once per take object; an updated take record is a new object and is detected afresh. */
export function detectCuts(take: DetectableTake): DetectedCuts {
  const known = detected.get(take);
  if (known) return known;
  const { words, levels, cursor } = take.timeline;
  const result: DetectedCuts = {
    fillers: detectFillers(words, take.duration),
    pauses: detectPauses(levels, take.duration),
    retakes: detectRetakes(cursor, words),
  };
  detected.set(take, result);
  return result;
}
