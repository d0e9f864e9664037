import { describe, expect, test } from "vitest";
import { mergeLegacy, readLegacyList } from "./legacyList";
import type { Script } from "./scriptRecord";

const script = (id: string, updatedAt = 1, title = id): Script => ({
  id,
  title,
  folder: "",
  tags: [],
  body: id + " body",
  createdAt: 1,
  updatedAt,
});

const ids = (list: Script[]) => list.map((s) => `${s.id}@${s.updatedAt}`);

describe("merging an old list into the stored one", () => {
  test.each<[string, Script[], Script[], string[], string[]]>([
    ["nothing stored: the old list as it is", [], [script("a"), script("b")], [], ["a@1", "b@1"]],
    ["an empty old list removes nothing", [script("a"), script("b")], [], [], ["a@1", "b@1"]],
    [
      "a script only the store holds stays, after the old list",
      [script("new", 9), script("a")],
      [script("a"), script("b")],
      [],
      ["a@1", "b@1", "new@9"],
    ],
    [
      "the same words keep the stored copy, whatever the stamps",
      [script("a", 5), script("b", 1)],
      [script("a", 2), script("b", 3)],
      [],
      ["a@5", "b@1"],
    ],
    [
      "other words keep the stored copy under the id, and the old page's beside it, whatever the stamps",
      [script("a", 4, "stored")],
      [script("a", 9, "old")],
      [],
      ["a@4", expect.stringMatching(/^copy-.*@9$/) as unknown as string],
    ],
    [
      "an id deleted on this desk comes back from neither side",
      [script("gone-new"), script("kept")],
      [script("gone-old"), script("kept")],
      ["gone-new", "gone-old"],
      ["kept@1"],
    ],
  ])("%s", (_name, stored, legacy, deleted, expected) => {
    expect(ids(mergeLegacy(stored, legacy, new Set(deleted)))).toEqual(expected);
  });

  test("keeps the stored copy itself where it wins, and the stored list itself where nothing changes", () => {
    const stored = [script("a", 5)];
    expect(mergeLegacy(stored, [script("a", 2)])[0]).toBe(stored[0]);
    expect(mergeLegacy(stored, [])).toBe(stored);
  });
});

describe("reading an old list", () => {
  const a = script("a");
  const b = script("b");
  const whole = JSON.stringify([a, b, script("c")]);
  test.each<[string, string | null, string[], number]>([
    ["absent", null, [], 0],
    ["a whole list", whole, ["a", "b", "c"], 0],
    ["each id once, its first entry", JSON.stringify([a, b, { ...a, title: "again" }]), ["a", "b"], 0],
    ["cut short inside an entry: the whole entries before it", whole.slice(0, whole.length - 20), ["a", "b"], 1],
    ["cut short right after an entry", whole.slice(0, JSON.stringify([a, b]).length - 1) + ",", ["a", "b"], 1],
    ["cut short before any entry", "[", [], 1],
    ["not a list: the scripts an object holds", JSON.stringify({ one: a, two: b }), ["a", "b"], 0],
    ["not a list: a single value", JSON.stringify("scripts"), [], 1],
    ["not JSON at all", "<html>", [], 1],
    ["entries that are no script", JSON.stringify([a, 7, null, { folder: "x" }]), ["a"], 3],
  ])("%s", (_name, text, expected, unreadable) => {
    const found = readLegacyList(text);
    if (text === null) {
      expect(found).toBeNull();
      return;
    }
    expect(found!.scripts.map((s) => s.id)).toEqual(expected);
    expect(found!.unreadable).toBe(unreadable);
  });

  test("an entry without an id keeps its words under an id that is the same on every read", () => {
    const text = JSON.stringify([{ title: "No id", body: "Words to keep.", updatedAt: 5 }, { body: "Only a body" }]);
    const first = readLegacyList(text)!;
    expect(first.unreadable).toBe(0);
    expect(first.scripts).toEqual([
      { id: expect.stringMatching(/^old-/), title: "No id", folder: "", tags: [], body: "Words to keep.", createdAt: 5, updatedAt: 5 },
      { id: expect.stringMatching(/^old-/), title: "Untitled script", folder: "", tags: [], body: "Only a body", createdAt: 0, updatedAt: 0 },
    ]);
    expect(first.scripts[0].id).not.toBe(first.scripts[1].id);
    expect(readLegacyList(text)!.scripts.map((s) => s.id)).toEqual(first.scripts.map((s) => s.id));
  });

  test("a list of 5,000 cut short keeps every whole entry", () => {
    const list = Array.from({ length: 5000 }, (_, i) => script("s" + i));
    const text = JSON.stringify(list);
    const found = readLegacyList(text.slice(0, text.length - 30))!;
    expect(found.scripts).toHaveLength(4999);
    expect(found.scripts[4998]).toEqual(list[4998]);
    expect(found.unreadable).toBe(1);
  });
});
