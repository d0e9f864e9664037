import { describe, expect, test } from "vitest";
import { loadPronunciations, makeLookup, pronunciationLoader, pronunciationOverrides } from "./pronunciations";

describe("the built dictionary chunk", () => {
  test("parses to all 135,155 entries and is looked up through own keys only", async () => {
    const dictionary = (await import("virtual:norvela-cmudict")).default;
    expect(Object.keys(dictionary)).toHaveLength(135_155);
    const lookup = await loadPronunciations();
    expect(await loadPronunciations()).toBe(lookup);
    expect(lookup("constructor")).toBe("K AH0 N S T R AH1 K T ER0");
    expect(lookup("constructor")).toBe(dictionary["constructor"]);
    expect(lookup("__proto__")).toBeUndefined();
    expect(lookup("hasownproperty")).toBeUndefined();
    expect(lookup("norvela")).toBe("N AO1 R V EH2 L AH0");
    expect(lookup("email")).toBe("IY1 M EY2 L");
    expect(dictionary["email"]).toBe("IY0 M EY1 L");
    expect(lookup("zzyzzx")).toBeUndefined();
  }, 90_000); // the test runner transforms the 4 MB chunk first
});

describe("makeLookup", () => {
  test("a key present only on a prototype is unknown, and nothing is copied", () => {
    const base = Object.create({ ghost: "G OW1 S T" }) as Record<string, string>;
    base.real = "R IY1 L";
    const lookup = makeLookup(base, {});
    expect(lookup("ghost")).toBeUndefined();
    expect(lookup("real")).toBe("R IY1 L");
    base.later = "L EY1 T ER0";
    expect(lookup("later")).toBe("L EY1 T ER0");
  });

  test.each(["constructor", "__proto__", "tostring", "valueof", "isprototypeof"])("%s is unknown in an empty table", (word) => {
    expect(makeLookup({}, {})(word)).toBeUndefined();
  });

  test("an own __proto__ entry from JSON is a word; overrides replace the dictionary", () => {
    const parsed = JSON.parse('{"__proto__": "P R OW1 T OW0", "app": "AE1 P P"}') as Record<string, string>;
    expect(makeLookup(parsed, {})("__proto__")).toBe("P R OW1 T OW0");
    expect(makeLookup(parsed)("app")).toBe(pronunciationOverrides.app);
  });
});

test("a failed dictionary load is shared while pending and tried again on the next call", async () => {
  let calls = 0;
  const load = pronunciationLoader(async () => {
    calls++;
    if (calls === 1) throw new Error("offline");
    return { word: "W ER1 D" };
  });
  const [a, b] = [load(), load()];
  await expect(a).rejects.toThrow("offline");
  await expect(b).rejects.toThrow("offline");
  expect(calls).toBe(1);
  expect((await load())("word")).toBe("W ER1 D");
  await load();
  expect(calls).toBe(2);
});
