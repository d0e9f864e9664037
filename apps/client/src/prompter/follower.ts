// Voice follower: turns heard words into the prompter's cursor (a token index).
// Pure and deterministic: the same tokens and the same heard words must always
// give the same cursor, so every constant and tie-break here is behaviour.

import type { ScriptToken } from "../lib/script";

export const FOLLOW_LOOK_AHEAD = 6;
export const REANCHOR_BACK = 40;
export const REANCHOR_AHEAD = 60;
export const ANCHOR_RUN = 3;
export const HISTORY_LENGTH = 8;
export const SHORT_WORD_LIMIT = 2;

const FILLER_LIST = [
  "um", "umm", "uh", "uhh", "uhm", "er", "erm", "ah", "ahh", "eh", "hmm", "hm", "mm", "mhm",
] as const;

export const FILLERS: ReadonlySet<string> = new Set<string>(FILLER_LIST);

export const NUMBER_WORDS: Readonly<Record<string, string>> = Object.freeze({
  "0": "zero",
  "1": "one",
  "2": "two",
  "3": "three",
  "4": "four",
  "5": "five",
  "6": "six",
  "7": "seven",
  "8": "eight",
  "9": "nine",
  "10": "ten",
  "11": "eleven",
  "12": "twelve",
  "13": "thirteen",
  "14": "fourteen",
  "15": "fifteen",
  "16": "sixteen",
  "17": "seventeen",
  "18": "eighteen",
  "19": "nineteen",
  "20": "twenty",
  "1st": "first",
  "2nd": "second",
  "3rd": "third",
});

// A Map so that words like "constructor" never hit Object.prototype.
const NUMBER_LOOKUP = new Map<string, string>(Object.entries(NUMBER_WORDS));

const NOT_LETTER_OR_NUMBER = /[^\p{L}\p{N}]/gu;

/** Lower case (locale-free, final sigma included), keeping only letters and numbers. */
export function normalizeWord(text: string): string {
  return text.toLowerCase().replace(NOT_LETTER_OR_NUMBER, "");
}

/** The normalised word, with the small digits and ordinals spelled out. */
export function canonicalWord(text: string): string {
  const n = normalizeWord(text);
  return NUMBER_LOOKUP.get(n) ?? n;
}

// Reused rows of the distance table: the follower compares many words per heard word.
let rowPrev = new Int32Array(64);
let rowCur = new Int32Array(64);

/**
 * Levenshtein distance over UTF-16 code units when it is at most `bound`;
 * otherwise some value above `bound` (bound + 1 when it gives up early).
 */
export function boundedEditDistance(a: string, b: string, bound: number): number {
  const m = a.length;
  const n = b.length;
  if (Math.abs(m - n) > bound) return bound + 1;
  if (rowPrev.length < n + 1) {
    rowPrev = new Int32Array(n + 1);
    rowCur = new Int32Array(n + 1);
  }
  let prev = rowPrev;
  let cur = rowCur;
  for (let j = 0; j <= n; j++) prev[j] = j;
  for (let i = 1; i <= m; i++) {
    const ca = a.charCodeAt(i - 1);
    cur[0] = i;
    let rowMin = i;
    for (let j = 1; j <= n; j++) {
      const sub = prev[j - 1] + (ca === b.charCodeAt(j - 1) ? 0 : 1);
      const del = prev[j] + 1;
      const ins = cur[j - 1] + 1;
      let v = sub < del ? sub : del;
      if (ins < v) v = ins;
      cur[j] = v;
      if (v < rowMin) rowMin = v;
    }
    if (rowMin > bound) return bound + 1;
    const t = prev;
    prev = cur;
    cur = t;
  }
  return prev[n];
}

/** Whether a heard word and a script word count as the same (both canonical). */
export function wordsMatch(a: string, b: string): boolean {
  if (a.length === 0 || b.length === 0) return false;
  if (a === b) return true;
  const m = a.length < b.length ? a.length : b.length;
  if (m >= 6) return boundedEditDistance(a, b, 2) <= 2;
  if (m >= 4) return boundedEditDistance(a, b, 1) <= 1;
  return false;
}

interface FollowWord {
  w: string;
  t: number;
}

export class Follower {
  private readonly tokens: readonly ScriptToken[];
  private readonly words: readonly FollowWord[];
  private cur = 0;
  private wi = 0;
  private history: string[] = [];
  private pending: number | null = null;

  constructor(tokens: readonly ScriptToken[], start = 0) {
    this.tokens = tokens;
    const words: FollowWord[] = [];
    for (let k = 0; k < tokens.length; k++) {
      const tok = tokens[k];
      if (tok.isDir) continue;
      const w = canonicalWord(tok.text);
      if (w !== "") words.push({ w, t: k });
    }
    this.words = words;
    this.setCursor(start);
  }

  get cursor(): number {
    return this.cur;
  }

  get done(): boolean {
    return this.wi >= this.words.length;
  }

  setCursor(index: number): void {
    const n = this.tokens.length;
    const c = Number.isNaN(index) ? 0 : Math.min(Math.max(index, 0), n);
    this.cur = c;
    // First word at or after the cursor (words are in token order).
    let lo = 0;
    let hi = this.words.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.words[mid].t >= c) hi = mid;
      else lo = mid + 1;
    }
    this.wi = lo;
    this.history = [];
    this.pending = null;
  }

  feed(heard: readonly string[]): number {
    for (const word of heard) {
      const c = canonicalWord(word);
      if (c === "") continue;
      if (FILLERS.has(c)) {
        const expected = this.wi < this.words.length ? this.words[this.wi].w : null;
        if (expected !== c) continue;
      }
      this.history.push(c);
      if (this.history.length > HISTORY_LENGTH) this.history.shift();
      this.step(c);
    }
    return this.cur;
  }

  private advanceTo(k: number): void {
    this.wi = k;
    let c = this.words[k - 1].t + 1;
    const n = this.tokens.length;
    while (c < n && this.tokens[c].isDir) c++;
    this.cur = c;
  }

  private step(c: string): void {
    const words = this.words;
    const count = words.length;

    // A word heard ahead of the expected one is taken only once the word after it follows.
    const p = this.pending;
    this.pending = null;
    if (p !== null && p + 1 < count && wordsMatch(c, words[p + 1].w)) {
      this.advanceTo(p + 2);
      return;
    }

    const end = Math.min(count, this.wi + FOLLOW_LOOK_AHEAD);
    for (let y = this.wi; y < end; y++) {
      if (!wordsMatch(c, words[y].w)) continue;
      if (y === this.wi) {
        this.advanceTo(this.wi + 1);
        return;
      }
      // Short words are too common to suggest a skip.
      if (c.length > SHORT_WORD_LIMIT) this.pending = y;
      break;
    }

    if (this.pending !== null) return;
    const h = this.history;
    if (h.length < ANCHOR_RUN) return;

    // Re-anchor on the last three heard words, nearest position first; a tie goes
    // to the lower index, so a re-read behind the reader beats a jump ahead.
    const h1 = h[h.length - 3];
    const h2 = h[h.length - 2];
    const h3 = h[h.length - 1];
    const from = Math.max(2, this.wi - REANCHOR_BACK);
    const to = Math.min(count - 1, this.wi + REANCHOR_AHEAD);
    let best = -1;
    let bestDist = Infinity;
    for (let y = from; y <= to; y++) {
      if (!wordsMatch(h3, words[y].w)) continue;
      if (!wordsMatch(h2, words[y - 1].w)) continue;
      if (!wordsMatch(h1, words[y - 2].w)) continue;
      const dist = Math.abs(y + 1 - this.wi);
      if (dist < bestDist) {
        bestDist = dist;
        best = y;
      }
    }
    if (best >= 0) this.advanceTo(best + 1);
  }
}
