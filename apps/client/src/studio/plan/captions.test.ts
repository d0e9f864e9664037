import { describe, expect, it } from "vitest";
import { tokenizeScript } from "../../lib/script";
import type { VoiceOver } from "../../record/studioDb";
import type { CursorPair } from "../../record/timeline";
import { clipCaptions, scriptCaptions, tokenTimes, voiceOverCaptions, type Caption } from "./captions";
import type { KeptSegment } from "./segments";

const round = (caps: Caption[]) => caps.map((c) => [+c.start.toFixed(6), +c.end.toFixed(6), c.text]);

describe("tokenTimes", () => {
  // Tokens: 0 Hello, 1 there, 2 [smile], 3 friend., 4 Next, 5 line, 6 here.
  const { tokens } = tokenizeScript("Hello there [smile] friend.\n\nNext line here.");
  const cases: [string, CursorPair[], [number, number][]][] = [
    ["no cursor, no times", [], []],
    ["a word is timed when the cursor leaves it, 0.3 s early", [[0, 0], [1, 1], [2, 2]], [[0, 0.7], [1, 1.7]]],
    ["never before the start", [[0, 0], [0.1, 1]], [[0, 0]]],
    ["a jump forward times every word passed; directions are left out", [[0, 0], [2, 4]], [[0, 1.7], [1, 1.7], [3, 1.7]]],
    ["going back forgets words from there on and re-times the word before",
      [[0, 0], [1, 1], [2, 3], [3, 4], [4, 2], [5, 5]], [[0, 0.7], [1, 3.7], [3, 4.7], [4, 4.7]]],
    ["going back to the first word forgets everything", [[0, 0], [1, 3], [2, 0]], []],
    ["a cursor starting further on times from there", [[0, 3], [1, 5]], [[3, 0.7], [4, 0.7]]],
  ];
  it.each(cases)("%s", (_name, cursor, expected) => {
    const times = tokenTimes(tokens, cursor);
    expect([...times.entries()].sort((a, b) => a[0] - b[0]).map(([k, t]) => [k, +t.toFixed(6)])).toEqual(expected);
  });
});

/** Tokens of the text, each word timed at the given second (in word order, directions skipped). */
function timed(text: string, seconds: number[]) {
  const { tokens } = tokenizeScript(text);
  const times = new Map<number, number>();
  let k = 0;
  for (const t of tokens) if (!t.isDir && k < seconds.length) times.set(t.i, seconds[k++]);
  return { tokens, times };
}

describe("scriptCaptions", () => {
  const ten = "aaaaaaaaaa";
  const cases: [string, string, number[], number, [number, number, string][]][] = [
    ["a full stop ends a caption; a caption ends where the next begins", "One two three. Four five", [0, 0.5, 1, 1.5, 2], 10,
      [[0, 1.5, "One two three."], [1.5, 2.6, "Four five"]]],
    ["at least 0.8 s long", "Hi. There.", [1, 5], 10, [[1, 1.8, "Hi."], [5, 5.8, "There."]]],
    ["shorter when the next caption starts sooner", "Hi. There.", [1, 1.5], 10, [[1, 1.5, "Hi."], [1.5, 2.3, "There."]]],
    ["never longer than 6 s", "a b c d e f g", [0, 1.4, 2.8, 4.2, 5.6, 7, 8.4], 20, [[0, 6, "a b c d e f g"]]],
    ["the last caption stops at the take's end", "a b", [0, 0.5], 0.9, [[0, 0.9, "a b"]]],
    ["more than 1.5 s between words starts a new caption", "a b", [0, 1.6], 10, [[0, 0.8, "a"], [1.6, 2.4, "b"]]],
    ["a new paragraph starts a new caption", "a\n\nb", [0, 0.1], 10, [[0, 0.1, "a"], [0.1, 0.9, "b"]]],
    ["32 characters fit on a line, 33 do not", `${ten} ${ten} ${ten} ${ten}`, [0, 0.2, 0.4, 0.6], 10,
      [[0, 0.6, `${ten} ${ten} ${ten}`], [0.6, 1.4, ten]]],
    ["a comma ends a caption past 60% of the line", "aaaaaaaaaa bbbbbbbbbb, cc", [0, 0.2, 0.4], 10,
      [[0, 0.4, "aaaaaaaaaa bbbbbbbbbb,"], [0.4, 1.2, "cc"]]],
    ["a comma early in the line does not", "aaaaa bbbbb, cc", [0, 0.2, 0.4], 10, [[0, 1, "aaaaa bbbbb, cc"]]],
    ["a word pushed to a new line that ends with a comma stands alone", `${ten} ${ten} ${ten} dddddddddd, e`, [0, 0.2, 0.4, 0.6, 0.8], 10,
      [[0, 0.6, `${ten} ${ten} ${ten}`], [0.6, 0.8, "dddddddddd,"], [0.8, 1.6, "e"]]],
    ["directions and untimed words are left out", "a [pause] b c", [0, 0.3], 10, [[0, 0.9, "a b"]]],
  ];
  it.each(cases)("%s", (_name, text, seconds, duration, expected) => {
    const { tokens, times } = timed(text, seconds);
    expect(round(scriptCaptions(tokens, times, duration))).toEqual(expected);
  });
});

describe("clipCaptions", () => {
  // Clip time 0–3 is take 0–3, 3–5 is take 5–7, 5–7.5 is take 7.5–10.
  const segs: KeptSegment[] = [{ start: 0, end: 3 }, { start: 5, end: 7 }, { start: 7.5, end: 10 }];
  const cases: [string, Caption, [number, number] | null][] = [
    ["inside a kept part", { start: 1, end: 2, text: "x" }, [1, 2]],
    ["entirely inside a cut", { start: 3.5, end: 4.8, text: "x" }, null],
    ["kept part of 0.15 s", { start: 4.9, end: 5.15, text: "x" }, null],
    ["kept part of exactly 0.2 s", { start: 4.8, end: 5.2, text: "x" }, null],
    ["kept part of 0.25 s", { start: 4.8, end: 5.25, text: "x" }, [3, 3.25]],
    ["across a cut, the parts close up", { start: 6, end: 8, text: "x" }, [4, 5.5]],
    ["across the first cut", { start: 2.5, end: 5.5, text: "x" }, [2.5, 3.5]],
    ["over the take's end", { start: 9.9, end: 11, text: "x" }, null],
    ["a caption that ends before it starts", { start: 2, end: 1, text: "x" }, null],
  ];
  it.each(cases)("%s", (_name, caption, expected) => {
    const out = clipCaptions([caption], segs);
    expect(out.map((c) => [+c.start.toFixed(6), +c.end.toFixed(6)])).toEqual(expected ? [expected] : []);
    for (const c of out) expect(c.text).toBe(caption.text);
  });

  it("keeps caption order and nothing survives without kept parts", () => {
    const caps = [{ start: 0.5, end: 1, text: "a" }, { start: 6, end: 6.5, text: "b" }, { start: 8, end: 9, text: "c" }];
    expect(clipCaptions(caps, segs).map((c) => c.text)).toEqual(["a", "b", "c"]);
    expect(clipCaptions(caps, [])).toEqual([]);
  });
});

describe("voiceOverCaptions", () => {
  const vo = (start: number, length: number, text: string): VoiceOver => ({
    id: `vo-${start}`, fileId: `f-${start}`, text, voice: "me", speed: 1, start, length,
  });

  it("spreads each block's words over its sound, seven words at most to a caption, blocks in time order", () => {
    const caps = voiceOverCaptions([vo(10, 2, "Second block."), vo(0, 3, "One two three four five six seven eight.")]);
    // Weights: letters + 2, and + 4 more for the sentence end: 5 5 7 6 6 5 7 11 of 52.
    const seventh = (3 * 41) / 52;
    expect(round(caps)).toEqual([
      [0, +seventh.toFixed(6), "One two three four five six seven"],
      [+seventh.toFixed(6), 3, "eight."],
      [10, 12, "Second block."],
    ]);
  });

  it("keeps a line to 42 characters and breaks after a sentence", () => {
    const caps = voiceOverCaptions([vo(0, 10, "Wonderfully extraordinary unbelievable circumstances happen. Yes indeed")]);
    expect(caps.map((c) => c.text)).toEqual(["Wonderfully extraordinary unbelievable", "circumstances happen.", "Yes indeed"]);
    for (let k = 1; k < caps.length; k++) expect(caps[k].start).toBeCloseTo(caps[k - 1].end, 9);
  });

  it("gives nothing for blocks without words or without length", () => {
    expect(voiceOverCaptions([vo(0, 2, "   "), vo(3, 0, "Hello there.")])).toEqual([]);
    expect(voiceOverCaptions([])).toEqual([]);
  });
});
