import { describe, expect, it } from "vitest";
import { captionLines, wordTimesByWeight, type TimedWord } from "./model";

const near = (a: number, b: number) => Math.abs(a - b) < 1e-9;

describe("wordTimesByWeight", () => {
  // Each case lists the words' weights worked out by hand: letters and digits + 2,
  // + 4 more after a sentence, + 2 more after a clause mark.
  it.each<[string, string, [string, number][]]>([
    ["plain words", "big red dog", [["big", 5], ["red", 5], ["dog", 5]]],
    ["full stop, question, exclamation", "Hi. Why? No!", [["Hi.", 8], ["Why?", 9], ["No!", 8]]],
    ["ellipsis", "wait… then", [["wait…", 10], ["then", 6]]],
    ["one closing mark after the stop", "\"Go!\" said (him.) ‘yes.’ “ok?”", [["\"Go!\"", 8], ["said", 6], ["(him.)", 9], ["‘yes.’", 9], ["“ok?”", 8]]],
    ["two closing marks or a straight single quote are no sentence end", "end.\") no.' x", [["end.\")", 5], ["no.'", 4], ["x", 3]]],
    ["clause marks", "one, two; three: four— five– six", [["one,", 7], ["two;", 7], ["three:", 9], ["four—", 8], ["five–", 8], ["six", 5]]],
    ["letters and digits of any script", "42% café 日本語 Ωμέγα", [["42%", 4], ["café", 6], ["日本語", 5], ["Ωμέγα", 7]]],
    ["a word of only marks", "— ok", [["—", 4], ["ok", 4]]],
    ["white space of any kind splits", "  a\tb\n\nc\u00a0 ", [["a", 3], ["b", 3], ["c", 3]]],
  ])("%s", (_name, text, want) => {
    const total = want.reduce((s, [, w]) => s + w, 0);
    const got = wordTimesByWeight(text, 10, 10 + total * 0.5);
    expect(got.map((w) => w.text)).toEqual(want.map(([t]) => t));
    let t = 10;
    got.forEach((w, i) => {
      expect(near(w.start, t)).toBe(true);
      t += want[i][1] * 0.5;
      expect(near(w.end, t)).toBe(true);
    });
    expect(got[got.length - 1].end).toBe(10 + total * 0.5);
  });

  it.each<[string, string, number, number]>([
    ["no words", " \n ", 0, 5],
    ["empty span", "some words", 3, 3],
    ["backward span", "some words", 4, 3],
    ["span not a number", "some words", 0, Number.NaN],
  ])("gives nothing for %s", (_name, text, start, end) => {
    expect(wordTimesByWeight(text, start, end)).toEqual([]);
  });

  it("keeps an hour of words back to back and ends on the given end", () => {
    const text = Array.from({ length: 9000 }, (_, i) => (i % 11 === 10 ? "end." : i % 7 === 0 ? "clause," : "word")).join(" ");
    const got = wordTimesByWeight(text, 0, 3600);
    expect(got.length).toBe(9000);
    const gaps = got.filter((x, i) => i > 0 && x.start !== got[i - 1].end);
    expect(gaps).toEqual([]);
    expect(got.every((x) => x.end > x.start)).toBe(true);
    expect(got[8999].end).toBe(3600);
  });
});

describe("captionLines", () => {
  const w = (s: string): TimedWord[] => s.split(" ").map((text, i) => ({ text, start: i, end: i + 1 }));
  const show = (groups: TimedWord[][]) => groups.map((g) => g.map((x) => x.text).join(" "));

  it.each<[string, string, number, number, string[]]>([
    ["word limit", "a b c d e f g h i j", 7, 42, ["a b c d e f g", "h i j"]],
    ["character limit", "aaaa bbbb cccc dddd eeee", 7, 16, ["aaaa bbbb cccc", "dddd eeee"]],
    ["an exact fit stays on the line", "abcd efgh ij", 7, 9, ["abcd efgh", "ij"]],
    ["a sentence closes its line", "One. Two three? Four", 7, 42, ["One.", "Two three?", "Four"]],
    ["a closing quote after the stop still closes", "He said “no.” then left", 7, 42, ["He said “no.”", "then left"]],
    ["a word longer than the limit stands alone", "a supercalifragilistic b", 7, 10, ["a", "supercalifragilistic", "b"]],
    ["a long first word", "supercalifragilistic b c", 7, 10, ["supercalifragilistic", "b c"]],
    ["tall talk scene", "so this is how the whole thing works out", 3, 16, ["so this is", "how the whole", "thing works out"]],
    ["characters, not code units", "😀😀😀 😀😀😀 x", 7, 9, ["😀😀😀 😀😀😀 x"]],
  ])("%s", (_name, text, most, chars, want) => {
    expect(show(captionLines(w(text), most, chars))).toEqual(want);
  });

  it("returns the given word records, every one once and in order", () => {
    const list = w("one two three. four five six seven eight nine ten eleven");
    const groups = captionLines(list, 4, 20);
    expect(groups.flat()).toEqual(list);
    groups.flat().forEach((x, i) => expect(x).toBe(list[i]));
    expect(groups.every((g) => g.length > 0)).toBe(true);
    expect(captionLines([], 7, 42)).toEqual([]);
  });
});
