// @vitest-environment jsdom
// An older page of the profile, still open after an update, writes its whole list under the
// old key: the library takes it in without losing what this version holds. (A file of its
// own: every page started in a file keeps hearing the window's storage events.)
import "fake-indexeddb/auto";
import { expect, test, vi } from "vitest";
import type { Script } from "./scriptRecord";

const script = (id: string, extra: Partial<Script> = {}): Script => ({
  id,
  title: "Title " + id,
  folder: "",
  tags: [],
  body: id + " body",
  createdAt: 1,
  updatedAt: 1,
  ...extra,
});

/** Another page's write of a key, as this page hears it. */
function otherPageWrites(key: string, value: unknown): void {
  const text = JSON.stringify(value);
  const oldValue = localStorage.getItem(key);
  localStorage.setItem(key, text);
  window.dispatchEvent(new StorageEvent("storage", { key, oldValue, newValue: text, storageArea: localStorage }));
}

test("an old page's whole list removes no script the store holds, and its key goes once stored", async () => {
  const lib = await import("./scripts");
  const stored = await import("../lib/stored");
  await lib.whenLibraryLoaded();
  lib.saveScript("desk", script("both"), "user");
  lib.saveScript("desk", script("made-new", { updatedAt: 9 }), "user");
  lib.saveScript("desk", script("gone"), "sync");
  lib.saveScript("reader", script("reader-new"), "reader");
  await lib.whenScriptsSaved();
  // The old page knows its own scripts only: one edited there, one deleted there, one made there.
  stored.writeStored("norvela.desk.deleted", ["gone"]);
  otherPageWrites("norvela.desk.scripts", [script("both")]);
  otherPageWrites("norvela.desk.scripts", [
    script("both", { title: "edited there", updatedAt: 5 }),
    script("made-old", { updatedAt: 6 }),
  ]);
  otherPageWrites("norvela.tab.scripts", []);
  const expected = [
    ["both", "edited there"],
    ["made-old", "Title made-old"],
    ["made-new", "Title made-new"],
  ];
  await vi.waitFor(() => expect(lib.readScripts("desk").map((s) => [s.id, s.title])).toEqual(expected));
  expect(lib.readScripts("reader").map((s) => s.id)).toEqual(["reader-new"]);
  await vi.waitFor(() => expect(localStorage.getItem("norvela.desk.scripts")).toBeNull());
  expect(localStorage.getItem("norvela.tab.scripts")).toBeNull();

  // What the next start reads is the merged list.
  vi.resetModules();
  const next = await import("./scripts");
  await next.whenLibraryLoaded();
  expect(next.readScripts("desk").map((s) => [s.id, s.title])).toEqual(expected);
  expect(next.readScripts("reader").map((s) => s.id)).toEqual(["reader-new"]);
});

test("an old page's write is taken as its event carries it, though the key reads otherwise by then", async () => {
  vi.resetModules();
  const lib = await import("./scripts");
  await lib.whenLibraryLoaded();
  await lib.followOldListsNow();
  const before = lib.readScripts("desk").length;
  // The page's own removal of the key landed after the old page wrote it again.
  const text = JSON.stringify([script("made-late", { updatedAt: 7 })]);
  localStorage.removeItem("norvela.desk.scripts");
  window.dispatchEvent(
    new StorageEvent("storage", { key: "norvela.desk.scripts", oldValue: null, newValue: text, storageArea: localStorage }),
  );
  await vi.waitFor(() => expect(lib.getScript("desk", "made-late")?.title).toBe("Title made-late"));
  expect(lib.readScripts("desk")).toHaveLength(before + 1);
  await lib.whenScriptsSaved();
});
