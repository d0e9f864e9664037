import { describe, expect, test } from "vitest";
import { planEditorSave } from "../desk/editorSave";
import { deletedTextPrint } from "./deskFolders";
import { mergeLegacy } from "./legacyList";
import type { Script } from "./scriptRecord";
import { isCopyTitleOf, meetCopies, meetStored, type Meeting, type ScriptText } from "./twoCopies";

const text = (body: string, title = "Intro"): ScriptText => ({ title, body });
const script = (t: ScriptText, fields: Partial<Script> = {}): Script => ({
  id: "s1",
  folder: "Course",
  tags: ["short"],
  createdAt: 1,
  updatedAt: 10,
  ...t,
  ...fields,
});

const start = text("Hello there.");

// One table for every road where two copies of a script meet. "Mine" keeps the id where both
// changed: the editor's typed words over the stored copy, the library's copy over an older
// page's list, a page's write over what another page stored meanwhile. Where the parting
// text is unknown (an older page seen for the first time) two different texts count as both
// changed; the editor always knows what it showed.
const friends = text("Hello, friends.");
const fromB = text("Hello from B.");
const retitled = text("Hello there.", "Intro, take two");
type Case = [string, ScriptText | null, ScriptText, ScriptText, Meeting, ScriptText, ScriptText | null];
const cases: Case[] = [
  // name, parted, mine, theirs, meeting, kept under the id, kept as a copy
  ["nothing changed", start, start, start, "same", start, null],
  ["both typed the same words", start, friends, friends, "same", friends, null],
  ["only mine changed", start, friends, start, "mine", friends, null],
  ["only theirs changed", start, start, fromB, "theirs", fromB, null],
  ["both changed", start, friends, fromB, "both", friends, fromB],
  ["my title, their body", start, retitled, fromB, "both", retitled, fromB],
  ["unknown parting, same words", null, start, start, "same", start, null],
  ["unknown parting, different words", null, friends, start, "both", friends, start],
];

describe("two copies of one script meeting", () => {
  test.each(cases)("%s", (_name, parted, mine, theirs, meeting, kept, copied) => {
    expect(meetCopies(parted, mine, theirs)).toBe(meeting);

    // An older page's list over the library.
    const merge = (stored: Script[]) =>
      mergeLegacy(stored, [script(theirs, { updatedAt: 99, version: 2 })], undefined, () => parted);
    const merged = merge([script(mine, { version: 4 })]);
    const underId = merged.find((s) => s.id === "s1")!;
    expect({ title: underId.title, body: underId.body }).toEqual(kept);
    expect(underId.version).toBe(4);
    const copies = merged.filter((s) => s.id !== "s1");
    expect(copies.map((s) => ({ copyOf: isCopyTitleOf(s.title, copied!.title), body: s.body }))).toEqual(
      copied ? [{ copyOf: true, body: copied.body }] : [],
    );
    // Another page taking the same list in makes the same copy, and a second take adds none.
    expect(merge([script(mine, { version: 4 })])).toEqual(merged);
    expect(merge(merged).filter((s) => s.id !== "s1")).toHaveLength(copies.length);

    // A page's write over a copy another page stored meanwhile.
    const partedScript = parted && script(parted, { version: 3 });
    const met = meetStored(partedScript, script(mine, { version: 4 }), script(theirs, { version: 3 }));
    expect(met.stored && { title: met.stored.title, body: met.stored.body }).toEqual(kept);
    expect(met.stored?.version).toBe(4);
    expect(met.copy && { copyOf: isCopyTitleOf(met.copy.title, copied!.title), body: met.copy.body }).toEqual(
      copied && { copyOf: true, body: copied.body },
    );
    // Every road draws the copy of one text under one id.
    if (copied) expect(met.copy!.id).toBe(copies[0].id);

    // An editor's save over the stored copy.
    if (!parted) return;
    const plan = planEditorSave(script(parted), script(theirs, { version: 7 }), mine);
    const savedText = plan.save ? { title: plan.save.title, body: plan.save.body } : theirs;
    expect(savedText).toEqual(kept);
    if (plan.save) expect(plan.save.version).toBe(7);
    expect(plan.copy && { copyOf: isCopyTitleOf(plan.copy.title, copied!.title), body: plan.copy.body }).toEqual(
      copied && { copyOf: true, body: copied.body },
    );
    if (copied) expect(plan.copy!.id).toBe(copies[0].id);
  });

  const later = text("Hello there. Typed later.");
  test.each([
    // name, the older page's words, the parting text, the words deleted (their fingerprint), copies made
    ["words typed after the delete are kept as a copy", later, start, null, 1],
    ["the words as they were deleted stay deleted", start, start, null, 0],
    ["parting unknown: words other than those deleted are kept as a copy", later, null, start, 1],
    ["parting unknown: the words as they were deleted stay deleted", start, null, start, 0],
    ["parting and deleted words unknown: it stays deleted", later, null, null, 0],
  ] as const)("an older page's list holding a script deleted here: %s", (_name, theirs, parted, gone, copies) => {
    const print = (id: string) => (id === "s1" && gone ? deletedTextPrint(gone) : undefined);
    const merged = mergeLegacy([], [script(theirs)], new Set(["s1"]), () => parted, print);
    expect(merged.map((s) => [s.id.startsWith("copy-"), isCopyTitleOf(s.title, theirs.title), s.body])).toEqual(
      copies ? [[true, true, theirs.body]] : [],
    );
  });

  test("a copy deleted on this desk is not made again", () => {
    const merged = mergeLegacy([script(text("Mine."))], [script(text("Theirs."))]);
    const copyId = merged[1].id;
    expect(mergeLegacy([script(text("Mine."))], [script(text("Theirs."))], new Set([copyId]))).toEqual([merged[0]]);
  });
});
