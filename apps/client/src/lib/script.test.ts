import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import {
  countScript,
  formatCount,
  formatDuration,
  formatTimer,
  newId,
  plainText,
  previewWords,
  readSeconds,
  relativeTime,
  splitParagraphs,
  tokenizeScript,
} from "./script";

const SAM =
  "Hey, I'm Sam. [smile, look to camera] If your prints keep failing at layer three, it's probably not your fault.";

describe("splitParagraphs", () => {
  it.each<[string, string, string[]]>([
    ["empty", "", []],
    ["only white space", " \n\t\n \u00a0\u3000 ", []],
    ["one line break joins lines", "one\ntwo", ["one two"]],
    ["white space around a line break collapses", "one  \n   two", ["one two"]],
    ["blank line splits", "one\n\ntwo", ["one", "two"]],
    ["line of spaces splits", "one\n   \ntwo", ["one", "two"]],
    ["many blank lines are one break", "one\n\n\n\n  \n\ntwo", ["one", "two"]],
    ["CRLF like LF", "one\r\ntwo\r\n\r\nthree", ["one two", "three"]],
    ["lone CR like LF", "one\rtwo\r\rthree", ["one two", "three"]],
    ["trims ends", "  a b  \n\n\tc\u2003", ["a b", "c"]],
    ["unicode spaces count", "a\u2028\n\u3000\nb", ["a", "b"]],
    ["inner spacing of a line is kept", "a   b", ["a   b"]],
  ])("%s", (_name, text, want) => {
    expect(splitParagraphs(text)).toEqual(want);
  });
});

describe("tokenizeScript", () => {
  const texts = (s: string) => tokenizeScript(s).tokens.map((t) => [t.text, t.isDir, t.p]);

  it("numbers tokens over the whole script and shares records", () => {
    const t = tokenizeScript("Hello there [pause]\n\nSecond  one");
    expect(t.tokens).toEqual([
      { i: 0, text: "Hello", isDir: false, p: 0 },
      { i: 1, text: "there", isDir: false, p: 0 },
      { i: 2, text: "[pause]", isDir: true, p: 0 },
      { i: 3, text: "Second", isDir: false, p: 1 },
      { i: 4, text: "one", isDir: false, p: 1 },
    ]);
    expect(t.paragraphs.length).toBe(2);
    expect(t.paragraphs[1][0]).toBe(t.tokens[3]);
  });

  it.each<[string, string, (string | boolean | number)[][]]>([
    ["multi-word direction", "Hey, I'm Sam. [smile, look to camera] If", [
      ["Hey,", false, 0], ["I'm", false, 0], ["Sam.", false, 0],
      ["[smile, look to camera]", true, 0], ["If", false, 0],
    ]],
    ["bracket glued after a word is part of the word", "word[x] next", [["word[x]", false, 0], ["next", false, 0]]],
    ["direction glued before letters splits", "[beat]Go", [["[beat]", true, 0], ["Go", false, 0]]],
    ["second [ ends at first ]", "[a [b] c] d", [["[a [b]", true, 0], ["c]", false, 0], ["d", false, 0]]],
    ["empty brackets", "[] x", [["[]", true, 0], ["x", false, 0]]],
    ["unclosed bracket", "[look up now", [["[look", true, 0], ["up", false, 0], ["now", false, 0]]],
    ["letters ending in ] are a word", "done]", [["done]", false, 0]]],
    ["never spans paragraphs", "[open\n\nclose]", [["[open", true, 0], ["close]", false, 1]]],
    ["direction spans a single line break", "[look\nup] go", [["[look up]", true, 0], ["go", false, 0]]],
    ["no-break space separates", "a\u00a0b", [["a", false, 0], ["b", false, 0]]],
    ["white space inside direction kept", "[a  b]", [["[a  b]", true, 0]]],
  ])("%s", (_name, text, want) => {
    expect(texts(text)).toEqual(want);
  });

  it("gives nothing for an empty body", () => {
    expect(tokenizeScript("  \n\n ")).toEqual({ paragraphs: [], tokens: [] });
  });
});

describe("countScript", () => {
  it.each<[string, { words: number; directions: number; paragraphs: number }]>([
    ["", { words: 0, directions: 0, paragraphs: 0 }],
    [" \n \n", { words: 0, directions: 0, paragraphs: 0 }],
    ["[pause]", { words: 0, directions: 1, paragraphs: 1 }],
    [SAM, { words: 16, directions: 1, paragraphs: 1 }],
    ["a b\n\n[x] c\n\n[y z]", { words: 3, directions: 2, paragraphs: 3 }],
  ])("%j", (text, want) => {
    expect(countScript(text)).toEqual(want);
  });
});

describe("readSeconds", () => {
  it.each([
    [25, 120, 13],
    [150, 150, 60],
    [0, 150, 0],
    [1, 150, 0],
    [7, 120, 4],
    [5, 600, 1],
    [1, 121, 0],
    [301, 150, 120],
  ])("%i words at %i wpm → %i s", (w, wpm, want) => {
    expect(readSeconds(w, wpm)).toBe(want);
  });
});

describe("previewWords", () => {
  it.each<[string, number | undefined, string]>([
    [SAM, undefined, "Hey, I'm Sam. If…"],
    [SAM, 7, "Hey, I'm Sam. If your prints keep…"],
    ["one\ntwo  three", undefined, "one\ntwo  three"],
    ["  a b c d  ", undefined, "a b c d"],
    ["a b c d e", undefined, "a b c d…"],
    ["[pause] [smile]", undefined, ""],
    ["", undefined, ""],
    ["[]x y", undefined, "x y"],
    ["[over\ntwo lines] go", undefined, "go"],
    ["[a]  b", undefined, "b"],
  ])("%j n=%s", (text, n, want) => {
    expect(n === undefined ? previewWords(text) : previewWords(text, n)).toBe(want);
  });
});

describe("plainText", () => {
  it.each([
    [SAM, "Hey, I'm Sam. If your prints keep failing at layer three, it's probably not your fault."],
    ["One\ntwo\n\n[beat] Three", "One two Three"],
    ["a [open\n\nstill] b", "a b"],
    ["[x]", ""],
    ["", ""],
  ])("%j", (text, want) => {
    expect(plainText(text)).toBe(want);
  });
});

describe("formatters", () => {
  it.each([
    [0, "0:00"], [0.5, "0:01"], [0.49, "0:00"], [59.5, "1:00"], [61, "1:01"],
    [3725, "62:05"], [-3, "0:00"], [-0.5, "0:00"], [NaN, "0:00"],
  ])("formatDuration(%s) = %s", (s, want) => {
    expect(formatDuration(s)).toBe(want);
  });

  it.each([
    [0, "00:00"], [59_999, "00:59"], [61_999, "01:01"], [6_000_000, "100:00"], [-1, "00:00"],
  ])("formatTimer(%s) = %s", (ms, want) => {
    expect(formatTimer(ms)).toBe(want);
  });

  it.each([
    [12345, "12,345"], [0, "0"], [999, "999"], [1234567.891234, "1,234,567.891"], [-1500, "-1,500"], [2.5, "2.5"],
  ])("formatCount(%s) = %s", (n, want) => {
    expect(formatCount(n)).toBe(want);
  });
});

describe("relativeTime", () => {
  const oldTz = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Europe/London";
  });
  afterAll(() => {
    process.env.TZ = oldTz;
    vi.useRealTimers();
  });
  // Local time in the pinned zone.
  const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

  it.each<[string, number, number, string]>([
    ["future", at(2026, 3, 10, 12, 0, 30), at(2026, 3, 10, 12), "Just now"],
    ["59 s", at(2026, 3, 10, 12) - 59_000, at(2026, 3, 10, 12), "Just now"],
    ["minutes", at(2026, 3, 10, 11, 55), at(2026, 3, 10, 12), "5m ago"],
    ["59 min 59 s", at(2026, 3, 10, 12) - 3_599_999, at(2026, 3, 10, 12), "59m ago"],
    ["minute rule before midnight", at(2026, 3, 9, 23, 59), at(2026, 3, 10, 0, 30), "31m ago"],
    ["hours today", at(2026, 3, 10, 0, 0), at(2026, 3, 10, 12, 30), "12h ago"],
    ["yesterday late", at(2026, 3, 9, 22, 0), at(2026, 3, 10, 0, 30), "Yesterday"],
    ["yesterday at its midnight", at(2026, 3, 9, 0, 0), at(2026, 3, 10, 23, 0), "Yesterday"],
    ["weekday", at(2026, 3, 8, 23, 59), at(2026, 3, 10, 9), "Sun"],
    ["six days back is still a weekday", at(2026, 3, 4, 0, 0), at(2026, 3, 10, 9), "Wed"],
    ["older gives day and month", at(2026, 3, 3, 23, 59), at(2026, 3, 10, 9), "3 Mar"],
    ["September in en-GB", at(2025, 9, 5, 10), at(2026, 3, 10, 9), "5 Sept"],
    ["no year", at(2024, 12, 25, 10), at(2026, 3, 10, 9), "25 Dec"],
  ])("%s", (_name, ts, now, want) => {
    expect(relativeTime(ts, now)).toBe(want);
  });

  it("uses exact 24 hours for yesterday across a clock change", () => {
    // Clocks go forward on 29 March 2026: midnight on the 30th minus 24 h is 23:00 on the 28th.
    const now = at(2026, 3, 30, 10);
    expect(relativeTime(at(2026, 3, 28, 23, 30), now)).toBe("Yesterday");
    expect(relativeTime(at(2026, 3, 28, 22, 30), now)).toBe("Sat");
  });

  it("reads the clock when now is not given", () => {
    vi.useFakeTimers();
    vi.setSystemTime(at(2026, 3, 10, 12));
    expect(relativeTime(at(2026, 3, 10, 9, 30))).toBe("2h ago");
    vi.useRealTimers();
  });
});

describe("newId", () => {
  it("makes distinct v4 UUIDs", () => {
    const a = newId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newId()).not.toBe(a);
  });

  it("falls back without randomUUID", () => {
    vi.stubGlobal("crypto", {});
    try {
      const id = newId();
      expect(id).toMatch(/^[0-9a-z]+$/);
      expect(id.length).toBeGreaterThan(8);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
