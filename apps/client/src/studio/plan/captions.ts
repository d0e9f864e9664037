// Captions: script words timed from the prompter's cursor, grouped into lines,
// carried over the kept parts of a take; and captions for voice-over blocks.
import type { ScriptToken } from "../../lib/script";
import type { CursorPair } from "../../record/timeline";
import type { VoiceOver } from "../../record/studioDb";
import { captionLines, wordTimesByWeight } from "../../packs/model";
import { EPS } from "./cuts";
import type { KeptSegment } from "./segments";

export interface Caption {
  start: number;
  end: number;
  text: string;
}

/**
 * When each script word was read: a word is timed when the cursor moves past it,
 * `lead` seconds early since the cursor runs a little behind the voice. Going back
 * forgets the words from there on, so a re-read line carries its last reading.
 */
export function tokenTimes(tokens: readonly ScriptToken[], cursor: readonly CursorPair[], lead = 0.3): Map<number, number> {
  const times: number[] = [];
  let top = -1; // highest index that may hold a time
  let last = cursor.length > 0 ? cursor[0][1] : 0;
  for (const [a, o] of cursor) {
    const at = Math.max(0, a - lead);
    if (o > last) {
      for (let tok = Math.max(0, last); tok < o; tok++) times[tok] = at;
      if (o - 1 > top) top = o - 1;
    } else if (o < last) {
      for (let tok = Math.max(0, o); tok <= top; tok++) times[tok] = NaN;
      top = Math.min(top, o - 1);
      if (o > 0) {
        times[o - 1] = at;
        top = o - 1;
      }
    }
    last = o;
  }
  const out = new Map<number, number>();
  for (let tok = 0; tok <= top; tok++) {
    const t = times[tok];
    if (t === undefined || Number.isNaN(t)) continue;
    if (tok < tokens.length && tokens[tok].isDir) continue;
    out.set(tok, t);
  }
  return out;
}

/** Words in one caption are read within this many seconds of each other. */
const CAPTION_WORD_GAP = 1.5;
/** A caption stays this long after its last word is read. */
const CAPTION_TAIL = 0.6;
const CAPTION_SHORTEST = 0.8;
const CAPTION_LONGEST = 6;
/** After this share of a line is filled, a clause mark ends the caption. */
const CLAUSE_BREAK_FILL = 0.6;

const SENTENCE_MARK = /[.!?]$/;
const CLAUSE_MARK = /[,;:]$/;

interface Item {
  text: string;
  time: number;
  p: number;
}

/** Captions in take time from the script's timed words, at most maxChars a line. */
export function scriptCaptions(
  tokens: readonly ScriptToken[],
  times: ReadonlyMap<number, number>,
  duration: number,
  maxChars = 32,
): Caption[] {
  const caps: Caption[] = [];
  let group: Item[] = [];
  let used = 0; // sum over the group of word length + 1
  const close = () => {
    caps.push({
      start: group[0].time,
      end: group[group.length - 1].time + CAPTION_TAIL,
      text: group.map((g) => g.text).join(" "),
    });
    group = [];
    used = 0;
  };
  for (const tok of tokens) {
    if (tok.isDir) continue;
    const time = times.get(tok.i);
    if (time === undefined) continue;
    const item: Item = { text: tok.text, time, p: tok.p };
    const L = used + item.text.length;
    const last = group[group.length - 1];
    if (last && (L > maxChars || item.p !== last.p || item.time - last.time > CAPTION_WORD_GAP + EPS)) close();
    group.push(item);
    used += item.text.length + 1;
    if (SENTENCE_MARK.test(item.text) || (CLAUSE_MARK.test(item.text) && L > CLAUSE_BREAK_FILL * maxChars)) close();
  }
  if (group.length > 0) close();
  for (let k = 0; k < caps.length; k++) {
    const c = caps[k];
    const next = k + 1 < caps.length ? caps[k + 1].start : duration;
    c.end = Math.min(Math.max(c.end, c.start + CAPTION_SHORTEST), next, c.start + CAPTION_LONGEST);
  }
  return caps;
}

/** A caption whose kept part is this short or shorter is dropped. */
const CLIP_CAPTION_SHORTEST = 0.2;

/** Script captions carried into clip time; the parts that fall in cuts close up. */
export function clipCaptions(captions: readonly Caption[], segs: readonly KeptSegment[]): Caption[] {
  // Clip time where each kept segment begins, so each caption looks only at the segments it overlaps.
  const before = new Float64Array(segs.length);
  let sum = 0;
  for (let k = 0; k < segs.length; k++) {
    before[k] = sum;
    sum += segs[k].end - segs[k].start;
  }
  const out: Caption[] = [];
  for (const cap of captions) {
    // First segment that ends after the caption starts.
    let lo = 0;
    let hi = segs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (segs[mid].end <= cap.start) lo = mid + 1;
      else hi = mid;
    }
    let first = NaN;
    let lastEnd = NaN;
    for (let k = lo; k < segs.length && segs[k].start < cap.end; k++) {
      const s = segs[k];
      const from = Math.max(cap.start, s.start);
      const to = Math.min(cap.end, s.end);
      if (!(to > from)) continue;
      if (Number.isNaN(first)) first = before[k] + (from - s.start);
      lastEnd = before[k] + (to - s.start);
    }
    if (!Number.isNaN(first) && lastEnd - first > CLIP_CAPTION_SHORTEST + EPS) {
      out.push({ start: first, end: lastEnd, text: cap.text });
    }
  }
  return out;
}

const VOICE_LINE_WORDS = 7;
const VOICE_LINE_CHARS = 42;

/** Captions for voice-over blocks, each block's words spread over its sound. */
export function voiceOverCaptions(voiceovers: readonly VoiceOver[]): Caption[] {
  const caps: Caption[] = [];
  const byStart = voiceovers.slice().sort((a, b) => a.start - b.start);
  for (const vo of byStart) {
    const words = wordTimesByWeight(vo.text, vo.start, vo.start + vo.length);
    for (const line of captionLines(words, VOICE_LINE_WORDS, VOICE_LINE_CHARS)) {
      caps.push({
        start: line[0].start,
        end: line[line.length - 1].end,
        text: line.map((w) => w.text).join(" "),
      });
    }
  }
  return caps;
}
