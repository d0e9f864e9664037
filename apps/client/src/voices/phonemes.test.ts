import { dictionary } from "cmu-pronouncing-dictionary";
import { describe, expect, test } from "vitest";
import {
  arpabetPhonemes,
  arpabetToPhonemes,
  numberToWords,
  spellByRules,
  splitForSpeech,
  textToPhonemes,
  yearToWords,
} from "./phonemes";
import { makeLookup } from "./pronunciations";

const lookup = makeLookup(dictionary);
/** The phonemes of words as the dictionary reads them, one part each. */
const said = (...words: string[]) => words.map((w) => arpabetToPhonemes(dictionary[w])).join(" ");

describe("ARPAbet", () => {
  test("39 symbols with the exact code points", () => {
    expect(Object.keys(arpabetPhonemes)).toHaveLength(39);
    expect(arpabetPhonemes.G).toBe("\u0261");
    expect(arpabetPhonemes.G).not.toBe("g");
  });

  test.each([
    ["HH AH0 L OW1", "həlˈO"],
    ["W ER1 L D", "wˈɜɹld"],
    ["B ER0 D", "bəɹd"],
    ["AH1 P", "ˈʌp"],
    ["N AO1 R V EH2 L AH0", "nˈɔɹvˌɛlə"],
    ["AO1 L B AO0 R G # place, danish", "ˈɔlbɔɹɡ"],
    ["  K   AE1 T  ", "kˈæt"],
    ["QQ1 T", "ˈt"], // unknown symbol: the mark stays, the sound goes
    ["XX T", "t"],
    ["", ""],
  ])("%s → %s", (arpabet, expected) => {
    expect(arpabetToPhonemes(arpabet)).toBe(expected);
  });
});

describe("numbers and years", () => {
  test.each([
    [0, "zero"],
    [7, "seven"],
    [19, "nineteen"],
    [20, "twenty"],
    [42, "forty two"],
    [100, "one hundred"],
    [101, "one hundred one"],
    [999, "nine hundred ninety nine"],
    [1000, "one thousand"],
    [1200, "one thousand two hundred"],
    [2_000_001, "two million one"],
    [3_000_000_000, "three billion"],
    [1e12, "one thousand billion"],
    [-5, "minus five"],
    [7.9, "seven"],
    [NaN, ""],
    [Infinity, ""],
  ])("%d → %s", (n, words) => {
    expect(numberToWords(n)).toBe(words);
  });

  test.each([
    [1905, "nineteen oh five"],
    [1900, "nineteen hundred"],
    [2005, "two thousand five"],
    [2000, "two thousand"],
    [2010, "twenty ten"],
    [1100, "eleven hundred"],
    [1999, "nineteen ninety nine"],
  ])("year %d → %s", (y, words) => {
    expect(yearToWords(y)).toBe(words);
  });
});

describe("letter-to-sound rules", () => {
  test.each([
    ["blorft", "blˈɔɹft"],
    ["gryce", "ɡɹjs"], // no vowel-bearing piece: no stress
    ["nation", "nˈæʃən"],
    ["shuffle", "ʃˈʌfl"], // doubled consonant once, final e silent
    ["thought", "θˈOt"],
    ["night", "nˈIt"],
    ["school", "skˈul"],
    ["cite", "sˈɪt"],
    ["gem", "ʤˈɛm"],
    ["quiz", "kwˈɪz"],
    ["happy", "hˈæpi"],
    ["yes", "jˈɛs"],
    ["box", "bˈɑks"],
    ["q", ""],
    ["qq", ""],
    ["Zorp-9!", "zˈɔɹp"],
    ["", ""],
  ])("%s → %s", (word, expected) => {
    expect(spellByRules(word)).toBe(expected);
  });
});

describe("text to phonemes", () => {
  test.each([
    ["", ""],
    ["  @#$ ^ ~ ", ""],
    ["Hello, world!", "həlˈO, wˈɜɹld!"],
    ["(aside) yes", said("aside", "yes")],
    ["- yes", said("yes")],
    ["well-known", `${said("well")}— ${said("known")}`],
    ["Wait – now — then…", `${said("wait")}— ${said("now")}— ${said("then")}…`],
    ["“Go” he said", `${said("go")}" ${said("he", "said")}`],
    ["1905", said("nineteen", "oh", "five")],
    ["2005", said("two", "thousand", "five")],
    ["1900", said("nineteen", "hundred")],
    ["2100", said("two", "thousand", "one", "hundred")],
    ["0999", said("nine", "hundred", "ninety", "nine")],
    ["1,200", said("twelve", "hundred")],
    ["3.14", said("three", "point", "one", "four")],
    ["1.2.3", said("one", "point", "two")],
    ["1905.5", said("one", "thousand", "nine", "hundred", "five", "point", "five")],
    ["50%", said("fifty", "percent")],
    ["R&D", said("r", "and", "d")],
    ["NASA", said("nasa")],
    ["XKCD", "ˈɛks kˈA sˈi dˈi"],
    ["it’s", said("it's")],
    ["'quoted'", said("quoted")],
    ["café", "kˈæf"], // é is dropped; caf is not a dictionary word
  ])("%j", (text, expected) => {
    expect(textToPhonemes(text, lookup)).toBe(expected);
  });

  test.each([
    // stem spelling ends in s or z → ɪz; stem sound ends in p t k f θ → s; else z
    ["zxqs's", { zxqs: "Z IH1 K S" }, "zˈɪksɪz"],
    ["fritz's", { fritz: "F R IH1 T S" }, "fɹˈɪtsɪz"],
    ["snap's", { snap: "S N AE1 P" }, "snˈæps"],
    ["smith's", { smith: "S M IH1 TH" }, "smˈɪθs"],
    ["dog's", { dog: "D AO1 G" }, "dˈɔɡz"],
    ["Dog’s", { dog: "D AO1 G" }, "dˈɔɡz"],
  ])("possessive %s", (text, entries, expected) => {
    expect(textToPhonemes(text, makeLookup(entries, {}))).toBe(expected);
  });

  test("a known full form beats the possessive; an unknown stem falls to the rules", () => {
    expect(textToPhonemes("dog's", makeLookup({ dog: "D AO1 G", "dog's": "D AO1 G Z Z" }, {}))).toBe("dˈɔɡzz");
    expect(textToPhonemes("blorft's", makeLookup({}, {}))).toBe(spellByRules("blorfts"));
  });

  test("initialisms: two to five capitals as written; a word the dictionary knows stays a word", () => {
    const letters = makeLookup({ a: "EY1", b: "B IY1", c: "S IY1" }, {});
    expect(textToPhonemes("ABC", letters)).toBe("ˈA bˈi sˈi");
    expect(textToPhonemes("abc", letters)).toBe(spellByRules("abc"));
    expect(textToPhonemes("ABCABC", letters)).toBe(spellByRules("abcabc"));
    expect(textToPhonemes("A", letters)).toBe("ˈA");
  });

  test("overrides go before the dictionary", () => {
    expect(textToPhonemes("Norvela email", makeLookup(dictionary))).toBe("nˈɔɹvˌɛlə ˈimˌAl");
    expect(textToPhonemes("email", makeLookup(dictionary, {}))).toBe("imˈAl");
  });
});

describe("splitForSpeech", () => {
  const sentence = (n: number, fill = "a") => (fill + " ").repeat(Math.ceil(n / 2)).slice(0, n - 1).trim() + ".";

  test("short sentences pack into one chunk; newlines are blanks", () => {
    expect(splitForSpeech("One.  Two!\nThree?")).toEqual(["One. Two! Three?"]);
  });

  test.each([
    ["", []],
    ["   ", []],
    ["...!?", []],
    [". . !", []],
    ["No end", ["No end"]],
    ['He said "go." Then left', ['He said "go." Then left']],
    ["Wow!!! Really?” Yes", ["Wow!!! Really?” Yes"]],
    ["...Start. end", ["Start. end"]],
  ])("%j", (text, chunks) => {
    expect(splitForSpeech(text)).toEqual(chunks);
  });

  test("sentences never straddle chunks and chunks stay within the limit", () => {
    const s = "This is sentence number one of many.";
    const text = Array.from({ length: 40 }, () => s).join(" ");
    for (const max of [280, 220]) {
      const chunks = splitForSpeech(text, max);
      expect(chunks.join(" ")).toBe(text);
      for (const c of chunks) {
        expect(c.length).toBeLessThanOrEqual(max);
        expect(c.endsWith(".")).toBe(true);
      }
      // Greedy: each chunk plus the next sentence would overflow.
      for (const c of chunks.slice(0, -1)) expect(c.length + 1 + s.length).toBeGreaterThan(max);
    }
  });

  test("a long sentence without commas is cut at blanks into chunks of at most max − 1", () => {
    const words = Array.from({ length: 120 }, (_, i) => `w${i}`);
    const long = words.join(" ") + ".";
    expect(long.length).toBeGreaterThan(400);
    const chunks = splitForSpeech(`Before. ${long} After.`, 280);
    expect(chunks[0]).toBe("Before.");
    expect(chunks.at(-1)).toBe("After.");
    const middle = chunks.slice(1, -1);
    expect(middle.join(" ")).toBe(long);
    for (const c of middle) expect(c.length).toBeLessThanOrEqual(279);
    expect(middle[0].length).toBeGreaterThan(270);
  });

  test("a long sentence is cut after commas, semicolons and colons", () => {
    const clause = "x".repeat(100);
    const long = `${clause}, ${clause}; ${clause}: ${clause}.`;
    expect(splitForSpeech(long, 220)).toEqual([`${clause}, ${clause};`, `${clause}: ${clause}.`]);
    expect(splitForSpeech(`${clause},${clause} ${clause} ${clause}.`, 220)[0]).toBe(`${clause},${clause}`);
  });

  test("a word longer than max stands alone", () => {
    const word = "z".repeat(300);
    expect(splitForSpeech(`Hi. ${word} there.`, 280)).toEqual(["Hi.", word, "there."]);
  });

  test("220 for My voice, 280 by default", () => {
    const text = Array.from({ length: 12 }, (_, i) => sentence(50, String.fromCharCode(97 + i))).join(" ");
    expect(splitForSpeech(text).every((c) => c.length <= 280)).toBe(true);
    expect(splitForSpeech(text)[0].length).toBeGreaterThan(220);
    expect(splitForSpeech(text, 220).every((c) => c.length <= 220)).toBe(true);
  });
});
