// @vitest-environment jsdom
// The library as stored on the device: one record a script, read back in list order on
// the next start, lists moved over from local storage, and writes the device refuses.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Script } from "./scripts";
import { refuseWrites } from "./refusingDb.testkit";
import { render, renderHook } from "@testing-library/react";
import { createElement } from "react";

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

/** About 120 words, different for every i. */
function body(i: number): string {
  const words: string[] = [];
  for (let w = 0; w < 120; w++)
    words.push(["camera", "light", "print", "layer", "reader", "pause"][(i + w * 7) % 6] + (w % 11));
  return words.join(" ");
}

/** A page as it starts: fresh modules over the same IndexedDB and local storage. */
async function openPage() {
  vi.resetModules();
  const lib = await import("./scripts");
  const stored = await import("../lib/stored");
  // Settled within the test: a page left from an earlier test must not take in a later one's old keys.
  await lib.followOldListsNow();
  const errors: string[] = [];
  stored.setStoredErrorSink((e) => errors.push(e.message));
  return { lib, stored, errors };
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
});
afterEach(() => vi.restoreAllMocks());

describe("the stored library", () => {
  test("comes back on the next start with every change, in list order", async () => {
    const first = await openPage();
    await first.lib.whenLibraryLoaded();
    first.lib.saveScript("desk", script("a"), "user");
    first.lib.saveScript("desk", script("b"), "user");
    first.lib.saveScript("desk", script("c"), "user");
    first.lib.saveScript("desk", script("a", { title: "edited" }), "user");
    first.lib.deleteScript("desk", "b", "user");
    // A pulled list puts new scripts at the end.
    first.lib.writeScripts("desk", (cur) => [...cur, script("p1"), script("p2")], "sync");
    first.lib.saveScript("reader", script("r"), "reader");
    await first.lib.whenScriptsSaved();

    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    expect(next.lib.readScripts("desk").map((s) => [s.id, s.title])).toEqual([
      ["c", "Title c"],
      ["a", "edited"],
      ["p1", "Title p1"],
      ["p2", "Title p2"],
    ]);
    expect(next.lib.readScripts("reader").map((s) => s.id)).toEqual(["r"]);
    expect(localStorage.getItem("norvela.desk.scripts")).toBeNull();
  });

  test("writes only the scripts that changed, at 5,000 scripts", async () => {
    const page = await openPage();
    await page.lib.whenLibraryLoaded();
    const library = Array.from({ length: 5000 }, (_, i) => script("s" + i, { body: body(i) }));
    page.lib.writeScripts("desk", library, "sync");
    await page.lib.whenScriptsSaved();

    const put = vi.spyOn(IDBObjectStore.prototype, "put");
    page.lib.saveScript("desk", { ...library[4321], title: "One edit" }, "user");
    await page.lib.whenScriptsSaved();
    expect(put).toHaveBeenCalledTimes(1);

    put.mockClear();
    // A push round gives 200 scripts their server version.
    page.lib.writeScripts("desk", (cur) => cur.map((s, i) => (i < 200 ? { ...s, version: 3 } : s)), "sync");
    await page.lib.whenScriptsSaved();
    expect(put).toHaveBeenCalledTimes(200);

    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    const back = next.lib.readScripts("desk");
    expect(back).toHaveLength(5000);
    expect(back[4321].title).toBe("One edit");
    expect(back.filter((s) => s.version === 3)).toHaveLength(200);
    expect(back.map((s) => s.id)).toEqual(library.map((s) => s.id));
  });

  test("changes made while the stored lists are read are laid over them", async () => {
    const first = await openPage();
    first.lib.writeScripts("desk", [script("a"), script("b")], "sync");
    await first.lib.whenScriptsSaved();

    const next = await openPage();
    // Before the stored lists are in: a new script, and an updater that must see the stored ones.
    next.lib.saveScript("desk", script("new"), "user");
    next.lib.writeScripts("desk", (cur) => cur.map((s) => ({ ...s, version: 7 })), "sync");
    // No read while the lists are being read shows the stored ones without that change.
    while (!next.lib.isLibraryLoaded()) {
      expect(next.lib.readScripts("desk").map((s) => s.id)).toContain("new");
      await new Promise((r) => setImmediate(r));
    }
    expect(next.lib.readScripts("desk").map((s) => [s.id, s.version])).toEqual([
      ["new", 7],
      ["a", 7],
      ["b", 7],
    ]);
    // Stored before the next test starts: its pages hear this one's on the profile's channel.
    await next.lib.whenScriptsSaved();
  });

  test("another page of the profile follows the stored changes", async () => {
    const one = await openPage();
    await one.lib.whenLibraryLoaded();
    const two = await openPage();
    await two.lib.whenLibraryLoaded();
    one.lib.saveScript("desk", script("x"), "user");
    await one.lib.whenScriptsSaved();
    await vi.waitFor(() => expect(two.lib.readScripts("desk").map((s) => s.id)).toEqual(["x"]));
    one.lib.deleteScript("desk", "x", "user");
    await vi.waitFor(() => expect(two.lib.readScripts("desk")).toEqual([]));
  });
});

describe("lists kept in local storage by an older version", () => {
  test("move over on first start, every script of both lists, and leave local storage", async () => {
    const desk = Array.from({ length: 5000 }, (_, i) =>
      script("d" + i, { body: body(i).slice(0, 300), version: i % 3 }),
    );
    const reader = [script("tablet-sample"), script("d7")];
    localStorage.setItem("norvela.desk.scripts", JSON.stringify(desk));
    localStorage.setItem("norvela.tab.scripts", JSON.stringify(reader));
    localStorage.setItem("norvela.desk.folders", JSON.stringify(["Course"]));

    const first = await openPage();
    await first.lib.whenLibraryLoaded();
    expect(first.lib.readScripts("desk")).toEqual(desk);
    await first.lib.whenScriptsSaved();
    await vi.waitFor(() => expect(localStorage.getItem("norvela.desk.scripts")).toBeNull());
    expect(localStorage.getItem("norvela.tab.scripts")).toBeNull();
    // Small records stay where they were.
    expect(localStorage.getItem("norvela.desk.folders")).toBe('["Course"]');

    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    expect(next.lib.readScripts("desk")).toEqual(desk);
    expect(next.lib.readScripts("reader")).toEqual(reader);
  });

  test("stay in local storage while the device refuses them, and move on a later start", async () => {
    const desk = [script("a"), script("b")];
    localStorage.setItem("norvela.desk.scripts", JSON.stringify(desk));
    const refusing = refuseWrites();
    const first = await openPage();
    await first.lib.whenLibraryLoaded();
    expect(first.lib.readScripts("desk")).toEqual(desk);
    await expect(first.lib.whenScriptsSaved()).rejects.toThrow(/^Could not save scripts on this device/);
    expect(first.errors).toEqual([expect.stringMatching(/^Could not save scripts on this device/)]);
    expect(JSON.parse(localStorage.getItem("norvela.desk.scripts")!)).toEqual(desk);

    refusing.mockRestore();
    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    await next.lib.whenScriptsSaved();
    expect(next.lib.readScripts("desk")).toEqual(desk);
    await vi.waitFor(() => expect(localStorage.getItem("norvela.desk.scripts")).toBeNull());
  });

  test("found again on a later start, never undo a stored edit nor drop a stored script, and keep their own words beside it", async () => {
    const first = await openPage();
    first.lib.writeScripts("desk", [script("a", { title: "edited", updatedAt: 5 }), script("b")], "sync");
    await first.lib.whenScriptsSaved();
    localStorage.setItem(
      "norvela.desk.scripts",
      JSON.stringify([script("a", { updatedAt: 1 }), script("c", { updatedAt: 9 })]),
    );

    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    // Where the two parted is not known at a start: both words stay.
    expect(next.lib.readScripts("desk").map((s) => [s.id, s.title])).toEqual([
      ["a", "edited"],
      [expect.stringMatching(/^copy-/), `Title a (conflicted copy, ${new Date(1).toTimeString().slice(0, 5)})`],
      ["c", "Title c"],
      ["b", "Title b"],
    ]);
  });

  test("a list an older page writes later is taken over too, duplicates once", async () => {
    const page = await openPage();
    await page.lib.whenLibraryLoaded();
    page.stored.writeStored("norvela.tab.scripts", [script("r1"), script("r2"), script("r1", { title: "again" })]);
    expect(page.lib.readScripts("reader").map((s) => [s.id, s.title])).toEqual([
      ["r1", "Title r1"],
      ["r2", "Title r2"],
    ]);
    await vi.waitFor(() => expect(localStorage.getItem("norvela.tab.scripts")).toBeNull());
  });
});

describe("what the library can't read", () => {
  test.each([
    ["cut short", (text: string) => text.slice(0, text.length - 12), ["a", "b"], 1],
    ["entries without an id or a script", (text: string) => text.replace('"id":"c",', "").slice(0, -1) + ',7,{"x":1}]', ["a", "b", expect.stringMatching(/^old-/)], 2],
  ])("a damaged old list (%s) keeps its readable scripts, counts the rest, and stays", async (_name, damage, expected, unreadable) => {
    const text = damage(JSON.stringify([script("a"), script("b"), script("c")]));
    localStorage.setItem("norvela.desk.scripts", text);
    const page = await openPage();
    await page.lib.whenLibraryLoaded();
    await page.lib.whenScriptsSaved();
    expect(page.lib.readScripts("desk").map((s) => s.id)).toEqual(expected);
    expect(page.lib.libraryReadProblem()).toEqual({ newer: false, unopened: false, unreadable });
    expect((await import("./ReadProblemNotice")).readProblemText(page.lib.libraryReadProblem()!)[0]).toMatch(
      new RegExp(`^${unreadable} scripts? kept by an earlier version of Norvela couldn’t be read\\.`),
    );
    expect(localStorage.getItem("norvela.desk.scripts")).toBe(text);
    // Stored, so the next start has them even without the old key; taking it in again adds nothing twice.
    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    expect(next.lib.readScripts("desk").map((s) => s.id)).toEqual(expected);
  });

  test("a database made by a newer version is said to be, its scripts and the old key stay, and the reader gets no sample", async () => {
    await new Promise<void>((resolve, reject) => {
      const req = indexedDB.open("norvela-library", 99);
      req.onupgradeneeded = () => req.result.createObjectStore("scripts", { keyPath: "id" }).put({ id: "kept", desk: 0, script: script("kept") });
      req.onsuccess = () => {
        req.result.close();
        resolve();
      };
      req.onerror = () => reject(req.error);
    });
    localStorage.setItem("norvela.tab.scripts", JSON.stringify([script("r")]));
    const page = await openPage();
    await page.lib.whenLibraryLoaded();
    expect(page.lib.libraryReadProblem()).toEqual({ newer: true, unopened: true, unreadable: 0 });
    expect((await import("./ReadProblemNotice")).readProblemText(page.lib.libraryReadProblem()!)[0]).toMatch(/^Your scripts on this device were saved by a newer version of Norvela/);
    const tablet = await import("../tablet/store");
    await tablet.seedSampleScript();
    expect(page.lib.readScripts("reader").map((s) => s.id)).toEqual(["r"]);
    await expect(page.lib.whenScriptsSaved()).rejects.toThrow();
    expect(JSON.parse(localStorage.getItem("norvela.tab.scripts")!)).toEqual([script("r")]);
    const version = await new Promise<number>((resolve) => {
      const req = indexedDB.open("norvela-library");
      req.onsuccess = () => {
        const db = req.result;
        const v = db.version;
        db.transaction("scripts").objectStore("scripts").get("kept").onsuccess = (e) => {
          expect((e.target as IDBRequest).result.script.id).toBe("kept");
          db.close();
          resolve(v);
        };
      };
    });
    expect(version).toBe(99);
  });
});

describe("a write the device refuses", () => {
  test("is kept in memory, reported once, never called stored, and stored once the device takes it", async () => {
    const page = await openPage();
    await page.lib.whenLibraryLoaded();
    page.lib.saveScript("desk", script("kept"), "user");
    await page.lib.whenScriptsSaved();

    const refusing = refuseWrites();
    page.lib.saveScript("desk", script("new"), "user");
    page.lib.saveScript("reader", script("new"), "reader");
    await expect(page.lib.whenScriptsSaved()).rejects.toThrow(/^Could not save scripts on this device/);
    await expect(page.lib.whenScriptsSaved()).rejects.toThrow();
    expect(page.errors).toHaveLength(1);
    expect(page.lib.readScripts("desk").map((s) => s.id)).toEqual(["new", "kept"]);
    expect(page.lib.isScriptStored("desk", "new")).toBe(false);
    expect(page.lib.isScriptStored("desk", "kept")).toBe(true);

    refusing.mockRestore();
    await page.lib.whenScriptsSaved();
    expect(page.lib.isScriptStored("desk", "new")).toBe(true);
    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    expect(next.lib.readScripts("desk").map((s) => s.id)).toEqual(["new", "kept"]);
    expect(next.lib.readScripts("reader").map((s) => s.id)).toEqual(["new"]);
  });

  test("whose code never came is not a refusal: the scripts wait, say so, and go once the code comes", async () => {
    vi.doMock("./scriptDbWrite", () => {
      throw new TypeError("Failed to fetch dynamically imported module");
    });
    const page = await openPage();
    await page.lib.whenLibraryLoaded();
    page.lib.saveScript("desk", script("new"), "user");
    page.lib.saveScript("reader", script("new"), "reader");
    page.lib.saveScript("reader", script("own"), "reader");
    await expect(page.lib.whenScriptsSaved()).rejects.toThrow(/^Waiting for the connection/);
    expect(page.errors).toEqual([]);
    expect(page.lib.scriptSaveState("desk", "new")).toBe("waiting");
    // The refusal notice stays away; the waiting is said as such.
    const { SaveProblemNotice } = await import("./SaveProblemNotice");
    const shown = render(createElement(SaveProblemNotice, { className: "note" }));
    expect(shown.container.textContent).toBe("");
    const problem = renderHook(() => page.lib.useLibrarySaveProblem()).result.current!;
    expect(problem).toMatchObject({ unsaved: 2, waiting: true });
    const { waitingText } = await import("./waitingNotice");
    expect(waitingText(problem)).toBe("2 scripts aren’t saved on this device yet: they are stored once the connection is back.");

    // The next try brings the code (the browser tests cover the network's return).
    vi.doUnmock("./scriptDbWrite");
    await page.lib.whenScriptsSaved();
    expect(page.lib.scriptSaveState("desk", "new")).toBe("stored");
    expect(page.errors).toEqual([]);
    expect(renderHook(() => page.lib.useLibrarySaveProblem()).result.current).toBe(null);
    shown.unmount();
    const next = await openPage();
    await next.lib.whenLibraryLoaded();
    expect(next.lib.readScripts("desk").map((s) => s.id)).toEqual(["new"]);
    expect(next.lib.readScripts("reader").map((s) => s.id)).toEqual(["own", "new"]);
  });

  test.each([
    [1, "1 script isn’t saved on this device"],
    [5000, "5,000 scripts aren’t saved on this device"],
  ])("the notice counts %i unsaved", async (unsaved, start) => {
    const { lib } = await openPage();
    expect(lib.saveProblemText({ unsaved, message: "", waiting: false })).toMatch(new RegExp("^" + start));
  });
});
