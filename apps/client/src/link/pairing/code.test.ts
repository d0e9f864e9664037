import { describe, expect, test } from "vitest";
import { codeLifeText, enterDigits, isPairCode, localPairCode, pairAddress } from "./code";

describe("localPairCode", () => {
  test("six digits, zero-padded", () => {
    expect(localPairCode((b) => ((b[0] = 42), b))).toBe("000042");
    expect(localPairCode((b) => ((b[0] = 999_999), b))).toBe("999999");
    expect(localPairCode((b) => ((b[0] = 1_000_007), b))).toBe("000007");
  });

  test("draws again above the last whole range, so low codes are not favoured", () => {
    const draws = [4_294_967_295, 4_294_000_000, 123];
    let i = 0;
    expect(localPairCode((b) => ((b[0] = draws[i++]), b))).toBe("000123");
    expect(i).toBe(3);
  });

  test("the platform source gives valid codes", () => {
    for (let k = 0; k < 50; k++) expect(isPairCode(localPairCode())).toBe(true);
  });
});

test.each([
  [300_000, "5:00"],
  [600_000, "10:00"],
  [299_001, "5:00"],
  [61_000, "1:01"],
  [9_000, "0:09"],
  [-5, "0:00"],
])("%i ms left reads %s", (ms, text) => {
  expect(codeLifeText(ms)).toBe(text);
});

test("the QR address is the reader's pairing page with the code", () => {
  expect(pairAddress("https://app.example", "012345")).toBe("https://app.example/prompter/pair?code=012345");
});

describe("entering digits", () => {
  const empty = ["", "", "", "", "", ""];
  test.each([
    ["a digit moves on", empty, 0, "4", ["4", "", "", "", "", ""], null, 1],
    ["a letter is dropped", empty, 0, "x", empty, null, null],
    ["clearing a box stays", ["1", "2", "", "", "", ""], 1, "", ["1", "", "", "", "", ""], null, null],
    ["the sixth digit submits", ["1", "2", "3", "4", "5", ""], 5, "6", ["1", "2", "3", "4", "5", "6"], "123456", null],
    ["a paste with a blank fills all six from any box", empty, 3, "123 456", ["1", "2", "3", "4", "5", "6"], "123456", 5],
    ["a short paste fills from the first box", ["9", "9", "9", "", "", ""], 4, "12", ["1", "2", "", "", "", ""], null, 2],
    ["a long paste keeps six", empty, 0, "12345678", ["1", "2", "3", "4", "5", "6"], "123456", 5],
  ] as const)("%s", (_n, digits, index, value, want, submit, focus) => {
    const r = enterDigits([...digits], index, value);
    expect(r.digits).toEqual(want);
    expect(r.submit).toBe(submit);
    expect(r.focus).toBe(focus);
  });

  test.each(["12345", "1234567", "12a456", "", null])("%s is not a code from the address", (code) => {
    expect(isPairCode(code)).toBe(false);
  });
});
