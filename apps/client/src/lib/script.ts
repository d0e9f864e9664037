// Script bodies: paragraphs, tokens, directions, counts, and the shared formatters.
// Every cursor in the program is an index into tokenizeScript(body).tokens.

export interface ScriptToken {
  i: number;
  text: string;
  isDir: boolean;
  p: number;
}

export interface TokenizedScript {
  paragraphs: ScriptToken[][];
  tokens: ScriptToken[];
}

export interface ScriptCounts {
  words: number;
  directions: number;
  paragraphs: number;
}

// JS \s is exactly the white-space set the model uses.
const BLANK_LINE = /\n\s*\n/;
const LINE_BREAK = /\s*\n\s*/g;
const TOKEN = /\[[^\]]+\]|\S+/g;
const BRACKET_GROUP = /\[[^\]]*\]\s?/g;

export function splitParagraphs(text: string): string[] {
  const normal = text.replace(/\r\n?/g, "\n");
  const out: string[] = [];
  for (const piece of normal.split(BLANK_LINE)) {
    const para = piece.replace(LINE_BREAK, " ").trim();
    if (para) out.push(para);
  }
  return out;
}

export function tokenizeScript(text: string): TokenizedScript {
  const paragraphs: ScriptToken[][] = [];
  const tokens: ScriptToken[] = [];
  splitParagraphs(text).forEach((para, p) => {
    const list: ScriptToken[] = [];
    for (const m of para.matchAll(TOKEN)) {
      const tok: ScriptToken = { i: tokens.length, text: m[0], isDir: m[0][0] === "[", p };
      list.push(tok);
      tokens.push(tok);
    }
    paragraphs.push(list);
  });
  return { paragraphs, tokens };
}

export function countScript(text: string): ScriptCounts {
  const { paragraphs, tokens } = tokenizeScript(text);
  let directions = 0;
  for (const t of tokens) if (t.isDir) directions++;
  return { words: tokens.length - directions, directions, paragraphs: paragraphs.length };
}

// Multiplying first keeps exact halves exact, so they round upwards as they should.
export function readSeconds(words: number, wpm: number): number {
  return Math.round((words * 60) / wpm);
}

export function previewWords(text: string, n = 4): string {
  const rest = text.replace(BRACKET_GROUP, "").trim();
  const pieces = rest.split(/\s+/);
  if (pieces.length <= n) return rest;
  return pieces.slice(0, n).join(" ") + "…";
}

export function plainText(text: string): string {
  return splitParagraphs(text).join(" ").replace(BRACKET_GROUP, "").trim();
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDuration(seconds: number): string {
  let s = Math.round(seconds);
  if (!(s > 0)) s = 0;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function formatTimer(milliseconds: number): string {
  let s = Math.floor(milliseconds / 1000);
  if (!(s > 0)) s = 0;
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

const countFormat = new Intl.NumberFormat("en-GB", { maximumFractionDigits: 3 });

export function formatCount(n: number): string {
  return countFormat.format(n);
}

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

// Building a date formatter costs far more than using one; a library draws hundreds of times.
let weekdayFormat: Intl.DateTimeFormat | null = null;
let dayMonthFormat: Intl.DateTimeFormat | null = null;

export function relativeTime(timestamp: number, now: number = Date.now()): string {
  const d = now - timestamp;
  if (d < MINUTE) return "Just now";
  if (d < HOUR) return `${Math.floor(d / MINUTE)}m ago`;
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const m = midnight.getTime();
  if (timestamp >= m) return `${Math.floor(d / HOUR)}h ago`;
  if (timestamp >= m - DAY) return "Yesterday";
  const date = new Date(timestamp);
  if (timestamp >= m - 6 * DAY) {
    weekdayFormat ??= new Intl.DateTimeFormat("en-GB", { weekday: "short" });
    return weekdayFormat.format(date);
  }
  dayMonthFormat ??= new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short" });
  const parts = dayMonthFormat.formatToParts(date);
  const day = parts.find((x) => x.type === "day")?.value ?? String(date.getDate());
  const month = parts.find((x) => x.type === "month")?.value ?? "";
  return `${day} ${month}`;
}

export function newId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}
