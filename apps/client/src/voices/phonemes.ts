// English text to the phoneme line the voice model reads, and the sentence
// chunker that keeps each model call short. Pure functions only.

/** A word (lower case, a–z and the apostrophe) to its ARPAbet string, or undefined when unknown. */
export type PronunciationLookup = (word: string) => string | undefined;

/** ARPAbet symbol → phoneme symbols. The G sound is U+0261, not the ASCII letter. */
export const arpabetPhonemes: Readonly<Record<string, string>> = Object.freeze({
  AA: "\u0251",
  AE: "\u00e6",
  AH: "\u028c",
  AO: "\u0254",
  AW: "W",
  AY: "I",
  EH: "\u025b",
  ER: "\u025c\u0279",
  EY: "A",
  IH: "\u026a",
  IY: "i",
  OW: "O",
  OY: "Y",
  UH: "\u028a",
  UW: "u",
  B: "b",
  CH: "\u02a7",
  D: "d",
  DH: "\u00f0",
  F: "f",
  G: "\u0261",
  HH: "h",
  JH: "\u02a4",
  K: "k",
  L: "l",
  M: "m",
  N: "n",
  NG: "\u014b",
  P: "p",
  R: "\u0279",
  S: "s",
  SH: "\u0283",
  T: "t",
  TH: "\u03b8",
  V: "v",
  W: "w",
  Y: "j",
  Z: "z",
  ZH: "\u0292",
});

const PRIMARY = "\u02c8";
const SECONDARY = "\u02cc";
const SCHWA = "\u0259";

const symbolOf = (name: string): string => (Object.hasOwn(arpabetPhonemes, name) ? arpabetPhonemes[name] : "");

/** One word's ARPAbet string to phoneme symbols, without separators. Non-symbols (comments) are skipped. */
export function arpabetToPhonemes(arpabet: string): string {
  let out = "";
  for (const token of arpabet.trim().split(/\s+/)) {
    const m = /^([A-Z]+)([012])?$/.exec(token);
    if (!m) continue;
    const [, name, digit] = m;
    if (digit === undefined) {
      out += symbolOf(name);
      continue;
    }
    let sound = symbolOf(name);
    if (digit === "0" && name === "AH") sound = SCHWA;
    else if (digit === "0" && name === "ER") sound = SCHWA + "\u0279";
    out += (digit === "1" ? PRIMARY : digit === "2" ? SECONDARY : "") + sound;
  }
  return out;
}

const ONES = [
  "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
  "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
];
const TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"];
const SCALES: [number, string][] = [
  [1e9, "billion"],
  [1e6, "million"],
  [1e3, "thousand"],
];

/** An integer in English words, blank-separated ("one hundred one": no "and"). */
export function numberToWords(value: number): string {
  if (!Number.isFinite(value)) return "";
  if (value < 0) return "minus " + numberToWords(-value);
  const n = Math.floor(value);
  if (n < 20) return ONES[n];
  if (n < 100) return TENS[Math.floor(n / 10)] + (n % 10 ? " " + ONES[n % 10] : "");
  if (n < 1000) return ONES[Math.floor(n / 100)] + " hundred" + (n % 100 ? " " + numberToWords(n % 100) : "");
  const [size, word] = SCALES.find(([s]) => s <= n)!;
  const rest = n % size;
  return numberToWords(Math.floor(n / size)) + " " + word + (rest ? " " + numberToWords(rest) : "");
}

/** A four-digit year: 1905 nineteen oh five, 1900 nineteen hundred, 2005 two thousand five. */
export function yearToWords(year: number): string {
  if (year >= 2000 && year <= 2009) return numberToWords(year);
  const high = numberToWords(Math.floor(year / 100));
  const low = Math.floor(year) % 100;
  if (low === 0) return high + " hundred";
  if (low < 10) return high + " oh " + ONES[low];
  return high + " " + numberToWords(low);
}

interface Rule {
  letters: string;
  sound: string;
  /** Extra condition on what follows the matched letters. */
  when?: (rest: string) => boolean;
}

const beforeFrontVowel = (rest: string) => /^[eiy]/.test(rest);
const atEnd = (rest: string) => rest === "";

// First match wins, so longer spellings come before their parts.
const RULES: Rule[] = [
  { letters: "tion", sound: "\u0283\u0259n" },
  { letters: "sion", sound: "\u0292\u0259n" },
  { letters: "ough", sound: "O" },
  { letters: "igh", sound: "I" },
  { letters: "tch", sound: "\u02a7" },
  { letters: "sch", sound: "sk" },
  { letters: "ch", sound: "\u02a7" },
  { letters: "sh", sound: "\u0283" },
  { letters: "th", sound: "\u03b8" },
  { letters: "ph", sound: "f" },
  { letters: "wh", sound: "w" },
  { letters: "ck", sound: "k" },
  { letters: "ng", sound: "\u014b" },
  { letters: "qu", sound: "kw" },
  { letters: "ee", sound: "i" },
  { letters: "ea", sound: "i" },
  { letters: "oo", sound: "u" },
  { letters: "ou", sound: "W" },
  { letters: "ow", sound: "O" },
  { letters: "ai", sound: "A" },
  { letters: "ay", sound: "A" },
  { letters: "oi", sound: "Y" },
  { letters: "oy", sound: "Y" },
  { letters: "au", sound: "\u0254" },
  { letters: "aw", sound: "\u0254" },
  { letters: "ie", sound: "i" },
  { letters: "ei", sound: "A" },
  { letters: "ue", sound: "u" },
  { letters: "ar", sound: "\u0251\u0279" },
  { letters: "or", sound: "\u0254\u0279" },
  { letters: "er", sound: "\u0259\u0279" },
  { letters: "ir", sound: "\u025c\u0279" },
  { letters: "ur", sound: "\u025c\u0279" },
  { letters: "a", sound: "\u00e6" },
  { letters: "e", sound: "", when: atEnd },
  { letters: "e", sound: "\u025b" },
  { letters: "i", sound: "\u026a" },
  { letters: "o", sound: "\u0251" },
  { letters: "u", sound: "\u028c" },
  { letters: "y", sound: "i", when: atEnd },
  { letters: "y", sound: "j" },
  { letters: "c", sound: "s", when: beforeFrontVowel },
  { letters: "c", sound: "k" },
  { letters: "g", sound: "\u02a4", when: beforeFrontVowel },
  { letters: "g", sound: "\u0261" },
  { letters: "j", sound: "\u02a4" },
  { letters: "x", sound: "ks" },
  { letters: "r", sound: "\u0279" },
];

const PLAIN_CONSONANTS = "bdfhklmnpstvwz";
const VOWEL_BEARING = /[aeiou\u00e6\u025b\u026a\u0251\u028cAIOWY\u0259\u025c\u0254]/;

/** Letter-to-sound reading of a word no lookup knows; the first vowel-bearing piece takes the stress. */
export function spellByRules(word: string): string {
  let rest = word.toLowerCase().replace(/[^a-z]/g, "");
  let out = "";
  let stressed = false;
  while (rest) {
    let sound: string | undefined;
    let used = 0;
    for (const rule of RULES) {
      if (rest.startsWith(rule.letters) && (!rule.when || rule.when(rest.slice(rule.letters.length)))) {
        sound = rule.sound;
        used = rule.letters.length;
        break;
      }
    }
    if (sound === undefined && PLAIN_CONSONANTS.includes(rest[0])) {
      sound = rest[0];
      used = rest[1] === rest[0] ? 2 : 1;
    }
    if (sound === undefined) {
      rest = rest.slice(1);
      continue;
    }
    if (!stressed && VOWEL_BEARING.test(sound)) {
      sound = PRIMARY + sound;
      stressed = true;
    }
    out += sound;
    rest = rest.slice(used);
  }
  return out;
}

const TOKEN = /(\d+(?:[.,]\d+)*)|([A-Za-z]+(?:'[A-Za-z]+)*)|([.,!?;:\u2014\u2013\u2026"\u201c\u201d()-])/g;

function readWord(word: string, lookup: PronunciationLookup): string {
  const lower = word.toLowerCase();
  const known = lookup(lower);
  if (known !== undefined) return arpabetToPhonemes(known);
  if (lower.endsWith("'s")) {
    const stem = lower.slice(0, -2);
    const stemArpabet = stem ? lookup(stem) : undefined;
    if (stemArpabet !== undefined) {
      const sound = arpabetToPhonemes(stemArpabet);
      const suffix = /[sz]$/.test(stem) ? "\u026az" : /[ptkf\u03b8]$/.test(sound) ? "s" : "z";
      return sound + suffix;
    }
  }
  if (/^[A-Z]{2,5}$/.test(word)) {
    const letters = [...lower].map((letter) => lookup(letter));
    if (letters.every((a) => a !== undefined)) return letters.map((a) => arpabetToPhonemes(a!)).join(" ");
  }
  return spellByRules(lower);
}

function numberWords(token: string): string {
  const plain = token.replace(/,/g, "");
  const [whole, decimals = ""] = plain.split(".");
  const value = Number(whole);
  let words =
    whole.length === 4 && value >= 1100 && value <= 2099 && !decimals ? yearToWords(value) : numberToWords(value);
  if (decimals) words += " point " + [...decimals].map((d) => ONES[Number(d)]).join(" ");
  return words;
}

/** A chunk of text to the phoneme line: words blank-separated, punctuation glued to the word before. */
export function textToPhonemes(text: string, lookup: PronunciationLookup): string {
  const normal = text
    .replace(/[\u2019\u2018]/g, "'")
    .replace(/&/g, " and ")
    .replace(/%/g, " percent");
  const parts: string[] = [];
  for (const m of normal.matchAll(TOKEN)) {
    const [, number, word, mark] = m;
    if (mark !== undefined) {
      if (mark === "(" || mark === ")" || parts.length === 0) continue;
      const glued = /[\u2014\u2013-]/.test(mark) ? "\u2014" : /[\u201c\u201d]/.test(mark) ? '"' : mark;
      parts[parts.length - 1] += glued;
    } else if (number !== undefined) {
      for (const w of numberWords(number).split(" ")) if (w) parts.push(readWord(w, lookup));
    } else {
      parts.push(readWord(word, lookup));
    }
  }
  return parts.filter((p) => p !== "").join(" ");
}

/** Packs pieces into chunks of at most `max` characters; see splitForSpeech. */
class ChunkPacker {
  readonly chunks: string[] = [];
  private current = "";
  constructor(private readonly max: number) {}

  add(piece: string): void {
    const joined = (this.current + " " + piece).trim();
    if (joined.length <= this.max) this.current = joined;
    else {
      this.close();
      this.current = piece;
    }
  }

  /** Word by word, counting one leading blank, so such a chunk holds at most max − 1 characters. */
  addWords(piece: string): void {
    for (const word of piece.split(" ")) {
      if (!word) continue;
      if (this.current && (this.current + " " + word).length > this.max) this.close();
      this.current += " " + word;
    }
  }

  close(): void {
    const chunk = this.current.trim();
    if (chunk) this.chunks.push(chunk);
    this.current = "";
  }
}

/** Text cut at sentence ends into chunks of at most about `max` characters. */
export function splitForSpeech(text: string, max = 280): string[] {
  const flat = text.replace(/\s+/g, " ").trim();
  const packer = new ChunkPacker(max);
  for (const m of flat.matchAll(/([^.!?]+)([.!?]+["\u201d]?)?|[.!?]+["\u201d]?/g)) {
    if (m[1] === undefined || !m[1].trim()) continue; // terminators after no text
    const sentence = m[0].trim();
    if (sentence.length <= max) {
      packer.add(sentence);
      continue;
    }
    packer.close();
    for (const raw of sentence.split(/(?<=[,;:])\s+/)) {
      const piece = raw.trim();
      if (!piece) continue;
      if (piece.length > max) packer.addWords(piece);
      else packer.add(piece);
    }
    packer.close();
  }
  packer.close();
  return packer.chunks;
}
