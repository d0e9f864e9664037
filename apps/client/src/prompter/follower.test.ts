import { describe, expect, it } from "vitest";
import { tokenizeScript } from "../lib/script";
import {
  ANCHOR_RUN,
  FILLERS,
  FOLLOW_LOOK_AHEAD,
  Follower,
  NUMBER_WORDS,
  REANCHOR_AHEAD,
  REANCHOR_BACK,
  boundedEditDistance,
  canonicalWord,
  normalizeWord,
  wordsMatch,
} from "./follower";

function follow(text: string, start = 0): Follower {
  return new Follower(tokenizeScript(text).tokens, start);
}

// Distinct three-letter words: short words only match when equal, so no two of
// them can be confused and every one can still open a pending skip.
function word(k: number): string {
  const a = "abcdefghijklmnopqrstuvwxyz";
  return "z" + a[Math.floor(k / 26) % 26] + a[k % 26];
}
function wordList(n: number): string[] {
  return Array.from({ length: n }, (_, k) => word(k));
}

describe("word functions", () => {
  it("has the fixed tables and constants", () => {
    expect([FOLLOW_LOOK_AHEAD, REANCHOR_BACK, REANCHOR_AHEAD, ANCHOR_RUN]).toEqual([6, 40, 60, 3]);
    expect([...FILLERS]).toEqual([
      "um", "umm", "uh", "uhh", "uhm", "er", "erm", "ah", "ahh", "eh", "hmm", "hm", "mm", "mhm",
    ]);
    expect(Object.keys(NUMBER_WORDS)).toHaveLength(24);
    expect(NUMBER_WORDS["13"]).toBe("thirteen");
    expect(NUMBER_WORDS["3rd"]).toBe("third");
  });

  it.each([
    ["Don’t", "dont"],
    ["don't", "dont"],
    ["U.S.", "us"],
    ["3.5", "35"],
    ["£20", "20"],
    ["well-known", "wellknown"],
    ["“Hello,”", "hello"],
    ["—", ""],
    ["[pause]", "pause"],
    ["ΟΔΟΣ", "οδος"], // final sigma
    ["ΟΔΟΣ.", "οδος"],
    ["ΣΑΣ", "σας"],
    ["İstanbul", "istanbul"], // full mapping adds a combining dot, which is not a letter
    ["STRASSE", "strasse"],
    ["Ǆemal", "ǆemal"],
    ["𐐀𐐁", "𐐨𐐩"], // outside the BMP
    ["x²", "x²"], // superscript two is a number (No)
    ["Ⅻ", "ⅻ"], // roman numeral letter number
    ["naïve", "naïve"],
    ["café😀", "café"],
  ])("normalizeWord(%s) = %s", (input, out) => {
    expect(normalizeWord(input)).toBe(out);
  });

  it.each([
    ["20", "twenty"],
    ["£20", "twenty"],
    ["1ST", "first"],
    ["2nd", "second"],
    ["3rd.", "third"],
    ["0", "zero"],
    ["21", "21"],
    ["4th", "4th"],
    ["twenty-one", "twentyone"],
    ["constructor", "constructor"],
    ["toString", "tostring"],
    ["__proto__", "proto"],
    ["...", ""],
  ])("canonicalWord(%s) = %s", (input, out) => {
    expect(canonicalWord(input)).toBe(out);
  });

  it("computes the bounded edit distance over UTF-16 code units", () => {
    expect(boundedEditDistance("kitten", "sitting", 3)).toBe(3);
    expect(boundedEditDistance("kitten", "sitting", 2)).toBeGreaterThan(2);
    expect(boundedEditDistance("same", "same", 0)).toBe(0);
    expect(boundedEditDistance("", "ab", 2)).toBe(2);
    expect(boundedEditDistance("ab", "", 2)).toBe(2);
    expect(boundedEditDistance("flaw", "lawn", 2)).toBe(2);
    // length gap beyond the bound gives bound + 1 at once
    expect(boundedEditDistance("abcdef", "ab", 2)).toBe(3);
    // a row whose smallest entry exceeds the bound gives bound + 1
    expect(boundedEditDistance("abcd", "wxyz", 1)).toBe(2);
    expect(boundedEditDistance("abcdefgh", "stuvwxyz", 2)).toBe(3);
    // no early stop, but still above the bound
    expect(boundedEditDistance("abcd", "abxyzw", 2)).toBeGreaterThan(2);
    // one astral character is two code units
    expect(boundedEditDistance("a😀", "a", 2)).toBe(2);
    expect(boundedEditDistance("a😀b", "a😁b", 2)).toBe(1);
  });

  it.each([
    ["colour", "color", true],
    ["recognise", "recognize", true],
    ["then", "than", true],
    ["prompts", "prompted", true],
    ["the", "they", false],
    ["form", "from", false],
    ["their", "there", false],
    ["walking", "walked", false],
    ["cat", "cat", true],
    ["cat", "cut", false],
    ["ab", "ab", true],
    ["", "", false],
    ["", "a", false],
    ["words", "word", true], // m = 4, distance 1
    ["word", "ward", true],
    ["word", "wards", false], // m = 4, distance 2
    ["recorded", "recorder", true], // m = 8, distance 1
    ["reading", "readers", false], // m = 7, distance 3
    ["abcdef", "abcdefgh", true], // m = 6, two insertions
    ["abcdef", "abcdefghi", false],
  ] as const)("wordsMatch(%s, %s) = %s", (a, b, out) => {
    expect(wordsMatch(a, b)).toBe(out);
    expect(wordsMatch(b, a)).toBe(out);
  });
});

describe("Follower", () => {
  it.each(["", "   \n\n ", "[pause]", "[smile] [look up]\n\n[wave]", "— … !"])(
    "never moves on a script without words: %j",
    (text) => {
      const f = follow(text);
      expect(f.done).toBe(true);
      expect(f.cursor).toBe(0);
      expect(f.feed(["pause", "smile", "look", "up", "wave", "um"])).toBe(0);
      expect(f.cursor).toBe(0);
    },
  );

  it("keeps its starting cursor, clamped", () => {
    const n = tokenizeScript("[smile] one two [pause] three").tokens.length;
    expect(follow("[smile] one two [pause] three", 3).cursor).toBe(3); // not moved past the direction
    expect(follow("[smile] one two [pause] three", -4).cursor).toBe(0);
    expect(follow("[smile] one two [pause] three", 99).cursor).toBe(n);
    const f = follow("[smile] one two [pause] three", 3);
    expect(f.feed(["three"])).toBe(5);
    expect(f.done).toBe(true);
  });

  it("follows in-order reading and jumps directions after a word", () => {
    const f = follow("Hey, I'm Sam. [smile, look to camera] If your prints [pause]\n\nkeep failing. [nod] [wave]");
    expect(f.feed(["hey"])).toBe(1);
    expect(f.feed(["im", "sam"])).toBe(4); // past the direction
    expect(f.feed(["if", "your", "prints"])).toBe(8);
    expect(f.feed(["keep"])).toBe(9);
    expect(f.done).toBe(false);
    expect(f.feed(["failing"])).toBe(12); // two directions at the end
    expect(f.done).toBe(true);
  });

  it("puts the cursor on Next after said. [pause]", () => {
    expect(follow("said. [pause] Next").feed(["said"])).toBe(2);
  });

  it("rests on a token without letters rather than skipping it", () => {
    const f = follow("one — two");
    expect(f.feed(["One"])).toBe(1);
    expect(f.feed(["two"])).toBe(3);
  });

  it.each([
    // heard words, cursor after each
    [["the"], [1]],
    [["the", "brown"], [1, 1]],
    [["the", "brown", "fox"], [1, 1, 4]],
    [["the", "brown", "quick"], [1, 1, 2]],
    [["the", "brown", "quick", "fox"], [1, 1, 2, 2]], // fox pending again, brown not heard
    [["the", "fox"], [1, 1]], // last word: nothing can confirm it
    [["the", "fox", "fox"], [1, 1, 1]],
    [["quick", "brown"], [0, 3]], // skip of one word, confirmed
  ])("skips and confirms on The quick brown fox: %j", (heard, cursors) => {
    const f = follow("The quick brown fox");
    expect(heard.map((w) => f.feed([w]))).toEqual(cursors);
  });

  it("takes the first look-ahead match as the pending word", () => {
    // "colour" matches word 1 (color) first; the exact colour at 3 is never looked at
    expect(follow("alpha color bravo colour charlie").feed(["colour", "bravo"])).toBe(3);
    expect(follow("alpha color bravo colour charlie").feed(["colour", "charlie"])).toBe(0);
    // the look-ahead reaches the expected word and the next five only
    expect(follow("aaa bbb ccc ddd eee fff ggg hhh").feed(["fff", "ggg"])).toBe(7);
    expect(follow("aaa bbb ccc ddd eee fff ggg hhh").feed(["ggg", "hhh"])).toBe(0);
  });

  it("never lets a short word wait as a skip", () => {
    expect(follow("we think a cat").feed(["a", "cat"])).toBe(0);
    expect(follow("we think big cat").feed(["big", "cat"])).toBe(4);
    expect(follow("we think ox cat").feed(["ox", "cat"])).toBe(0);
    // the re-anchor still moves on three short words in a row
    const f = follow("one two three of to a four");
    expect([f.feed(["of"]), f.feed(["to"]), f.feed(["a"])]).toEqual([0, 0, 6]);
  });

  it("ignores fillers unless the script expects one next", () => {
    const f = follow("so um then we go");
    expect(f.feed(["um"])).toBe(0);
    expect(f.feed(["so"])).toBe(1);
    expect(f.feed(["Um,"])).toBe(2);
    expect(f.feed(["mhm", "hmm", "then"])).toBe(3);
    // a filler is not a near miss of the expected word either
    expect(follow("umm yes").feed(["um"])).toBe(0);
    expect(follow("umm yes").feed(["umm"])).toBe(1);
  });

  it("keeps fillers and empty words out of the re-anchor run", () => {
    const w = wordList(30);
    // w2 w3 um w4: without the filler the last three heard are w2 w3 w4
    const f = new Follower(tokenizeScript(w.join(" ")).tokens, 20);
    expect(f.feed([w[2], w[3], "um", "—", w[4]])).toBe(5);
    const g = new Follower(tokenizeScript(w.join(" ")).tokens, 20);
    expect(g.feed([w[2], w[3], "xqq", w[4]])).toBe(20);
  });

  it.each([
    ["1st place", ["first", "place"], 2],
    ["first place", ["1st", "place"], 2],
    ["20 times", ["twenty", "times"], 2],
    ["Don’t stop", ["dont", "stop"], 2],
    ["Don't stop", ["Don’t", "stop"], 2],
    ["21 times", ["21", "times"], 2],
    ["21 times", ["twenty", "one"], 0],
    ["21 times", ["twentyone"], 0],
    ["The colour red", ["the", "color", "red"], 3],
    ["We recognise it", ["we", "recognize", "it"], 3],
    ["more then ever", ["more", "than", "ever"], 3],
    ["it prompts me", ["it", "prompted", "me"], 3],
    ["the cat", ["they"], 0],
    ["form one", ["from"], 0],
    ["there now", ["their"], 0],
    ["walking home", ["walked"], 0],
  ] as const)("reads %j by %j", (text, heard, cursor) => {
    expect(follow(text).feed(heard)).toBe(cursor);
  });

  it("re-anchors backwards onto a re-read", () => {
    const w = wordList(40);
    const f = new Follower(tokenizeScript(w.join(" ")).tokens, 20);
    expect(f.feed([w[10]])).toBe(20);
    expect(f.feed([w[11]])).toBe(20);
    expect(f.feed([w[12]])).toBe(13);
    expect(f.feed([w[13]])).toBe(14);
  });

  it("re-anchors forwards past the look-ahead", () => {
    const w = wordList(40);
    const f = new Follower(tokenizeScript(w.join(" ")).tokens, 0);
    expect(f.feed([w[30], w[31]])).toBe(0);
    expect(f.feed([w[32]])).toBe(33);
  });

  it("re-anchors within 40 behind and 60 ahead of the expected word", () => {
    const w = wordList(200);
    const tokens = tokenizeScript(w.join(" ")).tokens;
    const cases: [number, number][] = [
      [60, 61], // last word 40 behind
      [59, 100],
      [160, 161], // last word 60 ahead
      [161, 100],
    ];
    for (const [last, expected] of cases) {
      const f = new Follower(tokens, 100);
      expect(f.feed([w[last - 2], w[last - 1], w[last]]), `phrase ending at ${last}`).toBe(expected);
    }
  });

  it("lets the run behind win a tie with the run ahead", () => {
    const w = wordList(60);
    // the same phrase ends 11 behind and 9 ahead of the expected word 30: both at distance 10,
    // and the one ahead starts beyond the look-ahead
    w.splice(17, 3, "red", "fox", "ran");
    w.splice(37, 3, "red", "fox", "ran");
    const f = new Follower(tokenizeScript(w.join(" ")).tokens, 30);
    expect(f.feed(["red", "fox", "ran"])).toBe(20);
    // one word nearer ahead wins
    const v = wordList(60);
    v.splice(17, 3, "red", "fox", "ran");
    v.splice(36, 3, "red", "fox", "ran");
    expect(new Follower(tokenizeScript(v.join(" ")).tokens, 30).feed(["red", "fox", "ran"])).toBe(39);
  });

  it("follows the look-ahead first when the phrase 5 ahead starts within it", () => {
    // Phrase ending 6 behind and 4 ahead (both 5 away). Its first word opens a pending
    // skip ahead and the second confirms it before the re-anchor is ever asked.
    const w = wordList(60);
    w.splice(22, 3, "red", "fox", "ran");
    w.splice(32, 3, "red", "fox", "ran");
    const f = new Follower(tokenizeScript(w.join(" ")).tokens, 30);
    expect([f.feed(["red"]), f.feed(["fox"]), f.feed(["ran"])]).toEqual([30, 34, 35]);
    // With words too short to wait as a skip, the re-anchor decides and behind wins.
    const v = wordList(60);
    v.splice(22, 3, "of", "it", "on");
    v.splice(32, 3, "of", "it", "on");
    const g = new Follower(tokenizeScript(v.join(" ")).tokens, 30);
    expect([g.feed(["of"]), g.feed(["it"]), g.feed(["on"])]).toEqual([30, 30, 25]);
  });

  it("needs three words heard since the last setCursor", () => {
    const w = wordList(40);
    const f = new Follower(tokenizeScript(w.join(" ")).tokens, 0);
    f.setCursor(20);
    expect(f.feed([w[5], w[6]])).toBe(20);
    expect(f.feed([w[7]])).toBe(8);
    // words heard before a move do not count
    f.setCursor(20);
    f.feed([w[5], w[6]]);
    f.setCursor(20);
    expect(f.feed([w[7]])).toBe(20);
    expect(f.feed([w[8], w[9]])).toBe(10);
  });

  it("drops a pending skip on setCursor", () => {
    const f = follow("The quick brown fox jumps");
    f.feed(["brown"]);
    f.setCursor(0);
    expect(f.feed(["fox"])).toBe(0); // fox is pending now, not a confirmation
    expect(f.feed(["jumps"])).toBe(5);
  });

  it("goes back after the end on three re-read words", () => {
    const w = wordList(12);
    const f = new Follower(tokenizeScript(w.join(" ") + " [end]").tokens, 0);
    expect(f.feed(w)).toBe(13);
    expect(f.done).toBe(true);
    expect(f.feed([w[0], w[1]])).toBe(13);
    expect(f.feed([w[2]])).toBe(3);
    expect(f.done).toBe(false);
    expect(f.feed([w[3], w[4]])).toBe(5);
  });

  it("a re-anchor onto the expected word re-seats the cursor after the last word", () => {
    // setCursor left the cursor on a direction; the re-anchor winner y + 1 = expected word
    // moves the cursor past the directions after the word before it
    const f = follow("aaa bbb ccc [x] ddd eee", 3);
    expect(f.feed(["aaa", "bbb"])).toBe(3);
    expect(f.feed(["ccc"])).toBe(4);
  });

  it("keeps every move inside the script and off directions", () => {
    let seed = 7;
    const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
    const vocab = ["the", "a", "cat", "colour", "color", "[nod]", "20", "twenty", "um", "go", "going", "—"];
    const text = Array.from({ length: 300 }, () => vocab[Math.floor(rand() * vocab.length)]).join(" ");
    const tokens = tokenizeScript(text).tokens;
    const f = new Follower(tokens, 0);
    for (let k = 0; k < 3000; k++) {
      if (rand() < 0.01) f.setCursor(Math.floor(rand() * tokens.length));
      const before = f.cursor;
      const c = f.feed([vocab[Math.floor(rand() * vocab.length)]]);
      expect(c).toBe(f.cursor);
      expect(c).toBeGreaterThanOrEqual(0);
      expect(c).toBeLessThanOrEqual(tokens.length);
      if (c !== before && c < tokens.length) expect(tokens[c].isDir).toBe(false);
      if (c !== before && c > 0) expect(tokens[c - 1].isDir || canonicalWord(tokens[c - 1].text) !== "").toBe(true);
    }
  });
});
