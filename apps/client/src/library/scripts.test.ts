// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { queueLibraryChange } from "../account/sync";
import { writeStored } from "../lib/stored";
import {
  LIBRARY_KEYS,
  addFolders,
  deleteScript,
  mergeNewer,
  onScriptChange,
  readFolders,
  readScripts,
  saveScript,
  writeScripts,
  type Script,
  type ScriptChange,
  type ScriptList,
  type ScriptSource,
} from "./scripts";

const script = (id: string, updatedAt = 1, extra: Partial<Script> = {}): Script => ({
  id,
  title: id,
  folder: "",
  tags: [],
  body: id + " body",
  createdAt: 1,
  updatedAt,
  ...extra,
});

let changes: ScriptChange[] = [];
let stop = () => {};
beforeEach(() => {
  for (const key of Object.values(LIBRARY_KEYS)) writeStored(key, []);
  changes = [];
  stop = onScriptChange((c) => changes.push(c));
});
afterEach(() => stop());

describe("writes and their announcements", () => {
  test("save puts a new id in front and a known one in place, as given, and says who did it", () => {
    saveScript("desk", script("a", 5), "user");
    saveScript("desk", script("b", 6), "user");
    saveScript("desk", script("a", 3, { title: "older but kept" }), "sync");
    expect(readScripts("desk").map((s) => [s.id, s.title, s.updatedAt])).toEqual([
      ["b", "b", 6],
      ["a", "older but kept", 3],
    ]);
    expect(changes.map((c) => [c.type, c.list, c.source])).toEqual([
      ["save", "desk", "user"],
      ["save", "desk", "user"],
      ["save", "desk", "sync"],
    ]);
  });

  test("delete hands over what was stored, and is announced for an unknown id too", () => {
    const a = script("a");
    saveScript("reader", a, "link");
    changes = [];
    deleteScript("reader", "a", "link");
    deleteScript("reader", "nope", "link");
    expect(readScripts("reader")).toEqual([]);
    expect(changes).toEqual([
      { type: "delete", list: "reader", source: "link", id: "a", script: a },
      { type: "delete", list: "reader", source: "link", id: "nope", script: undefined },
    ]);
  });

  test("a whole list is written exactly as given, with the list before it", () => {
    saveScript("desk", script("old"), "user");
    changes = [];
    const after = writeScripts("desk", (cur) => [script("new"), ...cur.map((s) => ({ ...s, version: 2 }))], "sync");
    expect(readScripts("desk")).toBe(after);
    expect(after.map((s) => [s.id, s.version, s.updatedAt])).toEqual([
      ["new", undefined, 1],
      ["old", 2, 1],
    ]);
    expect(changes).toEqual([{ type: "replace", list: "desk", source: "sync", before: [script("old")], after }]);
  });

  test("each list is kept apart", () => {
    saveScript("desk", script("d"), "user");
    saveScript("reader", script("r"), "reader");
    expect(readScripts("desk").map((s) => s.id)).toEqual(["d"]);
    expect(readScripts("reader").map((s) => s.id)).toEqual(["r"]);
  });

  test("folders: only new, non-empty names are added, in order", () => {
    addFolders(["Course", "", "Shop", "Course"]);
    addFolders(["Shop", "Channel"]);
    expect(readFolders()).toEqual(["Course", "Shop", "Channel"]);
  });
});

describe("the merge rule", () => {
  const list = [script("a", 5), script("b", 5)];
  test.each([
    ["a new id goes to the front", script("c", 1), ["c", "a", "b"], true],
    ["a later updatedAt replaces in place", script("b", 6, { title: "newer" }), ["a", "b"], true],
    ["an equal updatedAt keeps the stored copy", script("b", 5, { title: "same" }), ["a", "b"], false],
    ["an earlier updatedAt keeps the stored copy", script("a", 4, { title: "older" }), ["a", "b"], false],
  ])("%s", (_name, incoming, ids, changed) => {
    const next = mergeNewer(list, incoming);
    expect(next.map((s) => s.id)).toEqual(ids);
    expect(next !== list).toBe(changed);
    if (changed) expect(next.find((s) => s.id === incoming.id)).toBe(incoming);
  });
});

describe("the cloud outbox follows only the user's and the reader's own changes at the desk", () => {
  const cases: [ScriptList, ScriptSource, boolean][] = [
    ["desk", "user", true],
    ["desk", "reader", true],
    ["desk", "sync", false],
    ["desk", "link", false],
    ["reader", "user", false],
    ["reader", "reader", false],
    ["reader", "link", false],
    ["reader", "sync", false],
  ];
  test.each(cases)("%s list, source %s → queued: %s", (list, source, queued) => {
    const saved: string[] = [];
    const removed: string[] = [];
    const queue = { save: (id: string) => saved.push(id), remove: (s: { id: string }) => removed.push(s.id) };
    const a = script("a");
    queueLibraryChange({ type: "save", list, source, script: a }, queue);
    queueLibraryChange({ type: "delete", list, source, id: "a", script: a }, queue);
    queueLibraryChange({ type: "delete", list, source, id: "gone", script: undefined }, queue);
    queueLibraryChange(
      { type: "replace", list, source, before: [script("x"), script("y")], after: [script("z")] },
      queue,
    );
    expect([saved, removed]).toEqual(
      queued
        ? [
            ["a", "z"],
            ["a", "x", "y"],
          ]
        : [[], []],
    );
  });
});
