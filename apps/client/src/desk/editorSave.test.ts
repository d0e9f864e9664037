import { describe, expect, it } from "vitest";
import { utf8Length, wellFormed } from "../lib/wellFormed";
import { copyTitle } from "../library/twoCopies";
import { followCaret, followStored, planEditorSave } from "./editorSave";
import type { Script } from "./store";

const script = (fields: Partial<Script> = {}): Script => ({
  id: "s1",
  title: "Intro",
  folder: "Course",
  tags: ["short"],
  body: "Hello there.",
  createdAt: 1,
  updatedAt: 10,
  version: 3,
  ...fields,
});

describe("an editor's save over the stored copy", () => {
  const shown = script();
  it.each([
    ["nothing changed elsewhere", shown, "Hello there, friends.", { body: "Hello there, friends.", version: 3 }, null],
    [
      "only the version and tags changed elsewhere",
      script({ version: 7, tags: ["new"], updatedAt: 12 }),
      "Hello there, friends.",
      { body: "Hello there, friends.", version: 7, tags: ["new"] },
      null,
    ],
    [
      "the other place typed the same words",
      script({ body: "Hello there, friends.", version: 8, updatedAt: 20 }),
      "Hello there, friends.",
      { body: "Hello there, friends.", version: 8 },
      null,
    ],
    [
      "the text changed elsewhere: the editor's words win the id, the others are kept",
      script({ body: "Hello there, from B.", version: 8, updatedAt: 20 }),
      "Hello there, friends.",
      { body: "Hello there, friends.", version: 8 },
      { title: copyTitle("Intro", 20), body: "Hello there, from B.", folder: "Course", tags: ["short"] },
    ],
    [
      "the title changed elsewhere",
      script({ title: "Intro, take two", updatedAt: 20 }),
      "Hello there.!",
      { title: "Intro", body: "Hello there.!" },
      { title: copyTitle("Intro, take two", 20), body: "Hello there." },
    ],
    [
      "deleted elsewhere: the typed words are kept under the id",
      undefined,
      "Hello there, friends.",
      { id: "s1", body: "Hello there, friends.", version: 3 },
      null,
    ],
  ])("%s", (_name, stored, body, save, copy) => {
    const plan = planEditorSave(shown, stored, { title: "Intro", body });
    expect(plan.save).toMatchObject(save);
    if (copy === null) expect(plan.copy).toBeNull();
    else {
      expect(plan.copy).toMatchObject(copy);
      expect(plan.copy!.id).not.toBe("s1");
      expect(plan.copy!.version).toBeUndefined();
    }
  });

  it("names a copy of one text alike from every page, by the time of its words, and apart from the titles taken", () => {
    const at = new Date(2026, 11, 17, 14, 32, 5).getTime();
    const stored = script({ body: "From B.", updatedAt: at });
    const one = planEditorSave(shown, stored, { title: "Intro", body: "From A." }).copy!;
    const other = planEditorSave(shown, stored, { title: "Intro", body: "From C." }).copy!;
    expect(other).toEqual(one);
    expect(one.title).toBe("Intro (conflicted copy, 14:32)");
    const taken = new Set([one.title]);
    const later = planEditorSave(shown, script({ body: "From D.", updatedAt: at + 1000 }), { title: "Intro", body: "A." }, (t) =>
      taken.has(t),
    ).copy!;
    expect(later.title).toBe("Intro (conflicted copy, 14:32:06)");
    expect(later.id).not.toBe(one.id);
    taken.add(later.title);
    expect(copyTitle("Intro", at + 1000, (t) => taken.has(t))).toBe("Intro (conflicted copy, 14:32:06, 2)");
  });

  it("saves a blank title as untitled and text without lone surrogates", () => {
    const plan = planEditorSave(shown, shown, { title: "  ", body: "Half \ud83d, whole \ud83d\ude00, tail \ude00" });
    expect(plan.save).toMatchObject({ title: "Untitled script", body: "Half \ufffd, whole \ud83d\ude00, tail \ufffd" });
  });
});

describe("an open editor following its stored copy", () => {
  const shown = script();
  it.each([
    ["the copy it shows", shown, false, "wait"],
    ["a new version of the same text", script({ version: 9 }), false, "keep"],
    ["a new version of the same text while typing", script({ version: 9 }), true, "keep"],
    ["new text while idle", script({ body: "From B." }), false, "show"],
    ["new text while typing", script({ body: "From B." }), true, "wait"],
    ["the script deleted", undefined, false, "wait"],
  ] as const)("%s: %s", (_name, stored, typing, want) => {
    expect(followStored(shown, stored, typing)).toBe(want);
  });
});

describe("text the server can carry", () => {
  it.each([
    ["plain", "plain", 5],
    ["é", "é", 2],
    ["€", "€", 3],
    ["\ud83d\ude00", "\ud83d\ude00", 4],
    ["a\ud83d", "a\ufffd", 4],
    ["\ude00b", "\ufffdb", 4],
    ["\ude00\ud83d", "\ufffd\ufffd", 6],
  ])("%j becomes %j of %i bytes", (text, want, bytes) => {
    expect(wellFormed(text)).toBe(want);
    expect(utf8Length(text)).toBe(bytes);
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });
});

describe("the caret over a stored copy that changed under it", () => {
  // "|" marks the caret before and where it must land after.
  it.each([
    ["words added at the end, caret at the end", "One. Two.|", "One. Two. Gamma|"],
    ["words added after the caret", "One.| Two.", "One.| Two. Gamma"],
    ["words added before the caret", "One. Two.|", "Zero. One. Two.|"],
    ["words added right at the caret", "One.| Two.", "One.Gamma| Two."],
    ["words removed before the caret", "One. Two. Three.|", "One. Three.|"],
    ["the caret's own words replaced: the caret after the new ones and their full stop", "One. T|wo. Three.", "One. Deux.| Three."],
    ["the caret's paragraph replaced whole, caret before its full stop", "Alpha from A|.\n\nTwo.", "Replaced whole by B.|\n\nTwo."],
    ["the caret's paragraph replaced whole, caret at its end", "Alpha from A.|\n\nTwo.", "Replaced whole by B.|\n\nTwo."],
    ["words removed right after the caret", "One.| Two. Three.", "One.| Three."],
    ["the whole text replaced", "abc|", "xyz|"],
    ["caret at the start, words added there", "|One.", "Zero. |One."],
  ])("%s", (_name, before, after) => {
    const at = before.indexOf("|");
    const want = after.indexOf("|");
    expect(followCaret(before.replace("|", ""), after.replace("|", ""), at)).toBe(want);
  });
});
