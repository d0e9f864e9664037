import { describe, expect, it } from "vitest";
import { consentLine, matchConsent, normaliseWord } from "./consent";

const words = (text: string) => text.split(/\s+/).filter(Boolean);

describe("consentLine", () => {
  it.each([
    ["Sam", "I’m Sam, and I agree to Norvela making a copy of my voice for my own videos."],
    ["  Ada Lovelace ", "I’m Ada Lovelace, and I agree to Norvela making a copy of my voice for my own videos."],
    ["   ", "I’m your name, and I agree to Norvela making a copy of my voice for my own videos."],
  ])("%j", (name, line) => expect(consentLine(name)).toBe(line));
});

describe("normaliseWord", () => {
  it.each([
    ["Videos", "video"],
    ["VOICE,", "voice"],
    ["Norvela's", "norvela"],
    ["I’m", "im"],
    ["don't", "don't"],
    ["42", ""],
    ["boss", "bos"],
  ])("%s → %s", (word, out) => expect(normaliseWord(word)).toBe(out));
});

describe("matchConsent", () => {
  const all = ["agree", "making", "copy", "my", "voice", "for", "my", "own", "videos"];
  it.each([
    ["the line read with the name Sam", "I'm Sam and I agree to Norvela making a copy of my voice for my own videos", true, 9, []],
    ["recognised in capitals with punctuation and singular video", "I'M SAM, AND I AGREE TO NORVELA MAKING A COPY OF MY VOICE FOR MY OWN VIDEO.", true, 9, []],
    ["agree missing never passes, with all else matched", "Sam making a copy of my voice for my own videos", false, 8, ["agree"]],
    ["agree missing: later words are looked for from the start only", "I'm Sam and I to Norvela making a copy of my voice for my own videos", false, 0, all],
    ["seven without copy does not pass", "I agree to Norvela making a cup of my voice for my videos", false, 7, ["copy", "own"]],
    ["exactly seven with the required words passes", "I agree making a copy of my voice for videos", true, 7, ["my", "own"]],
    ["six matches are not enough", "I agree making a copy of voice for videos", false, 6, ["my", "my", "own"]],
    ["the next word may be the sixth heard word on", "I agree one two three four five making a copy of my voice for my own videos", true, 9, []],
    ["not the seventh, and the cursor stays put", "I agree one two three four five six making a copy of my voice for my own videos", false, 1, all.slice(1)],
    ["words out of order do not count", "videos own my for voice my copy making agree", false, 1, all.slice(1)],
    ["nothing heard", "", false, 0, all],
  ])("%s", (_, heard, ok, count, missing) => {
    const r = matchConsent(words(heard as string));
    expect(r).toEqual({ ok, heard: count, needed: 7, missing });
  });

  it("a line said twice, the first time garbled, keeps the attempt from the second agree", () => {
    const heard = words("I agree to uh making um the thing I'm Sam and I agree to Norvela making a copy of my voice for my own videos");
    expect(matchConsent(heard)).toEqual({ ok: true, heard: 9, needed: 7, missing: [] });
    // The first attempt alone would have stopped early.
    expect(matchConsent(heard.slice(0, 9)).ok).toBe(false);
  });

  it("the share sets how many are needed", () => {
    expect(matchConsent(words("agree copy voice"), 0.3)).toMatchObject({ ok: true, needed: 3 });
    expect(matchConsent(words("agree copy voice"))).toMatchObject({ ok: false, needed: 7 });
  });
});
