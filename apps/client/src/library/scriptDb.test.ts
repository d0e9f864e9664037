// The library's records: a script both lists hold alike is stored once, a change to one
// list keeps the other's stored part, and a library kept as two stores moves over whole.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Script } from "./scripts";

const script = (id: string, extra: Partial<Script> = {}): Script => ({
  id,
  title: "Title " + id,
  folder: "",
  tags: ["t"],
  body: id + " body",
  createdAt: 1,
  updatedAt: 1,
  ...extra,
});

async function freshDb() {
  vi.resetModules();
  return { ...(await import("./scriptDb")), ...(await import("./scriptDbWrite")) };
}

/** Every stored record, as the page's database holds it. */
function rawRecords(): Promise<Record<string, unknown>[]> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open("norvela-library");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const req = open.result.transaction("scripts").objectStore("scripts").getAll();
      req.onsuccess = () => {
        open.result.close();
        resolve(req.result);
      };
      req.onerror = () => reject(req.error);
    };
  });
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});
afterEach(() => vi.restoreAllMocks());

describe("the library's records", () => {
  test("a script both lists hold alike is written and stored once; one that differs keeps both", async () => {
    const db = await freshDb();
    const put = vi.spyOn(IDBObjectStore.prototype, "put");
    const same = Array.from({ length: 300 }, (_, i) => script("s" + i));
    await db.commitEntries([
      ...same.map((s, i) => ({ id: s.id, desk: { order: i, script: s }, reader: { order: i, script: { ...s } } })),
      {
        id: "d",
        desk: { order: 400, script: script("d") },
        reader: { order: 0.5, script: script("d", { body: "read" }) },
      },
    ]);
    expect(put).toHaveBeenCalledTimes(301);
    const raw = await rawRecords();
    expect(raw.filter((r) => "readerScript" in r).map((r) => r.id)).toEqual(["d"]);

    const back = await (await freshDb()).loadLists();
    expect(back.desk.map((r) => r.id)).toEqual([...same.map((s) => s.id), "d"]);
    expect(back.reader.map((r) => r.id)).toEqual(["s0", "d", ...same.slice(1).map((s) => s.id)]);
    expect(back.reader.find((r) => r.id === "d")!.script.body).toBe("read");
    expect(back.desk.find((r) => r.id === "d")!.script.body).toBe("d body");
  });

  test.each([
    ["a few ids, each read", 3],
    ["many ids, read at once", 200],
  ])("a change to one list keeps the other's stored part (%s)", async (_, count) => {
    const db = await freshDb();
    const ids = Array.from({ length: count }, (_, i) => "x" + i);
    await db.commitEntries(
      ids.map((id, i) => ({ id, desk: { order: i, script: script(id) }, reader: { order: i, script: script(id) } })),
    );
    // Another page stored the reader's newer copy; this page knows only its desk change.
    await db.commitEntries(ids.map((id, i) => ({ id, reader: { order: i, script: script(id, { body: "newer" }) } })));
    await db.commitEntries([
      ...ids.map((id, i) => ({ id, desk: { order: i, script: script(id, { title: "desk edit" }) } })),
      { id: "gone", desk: null },
    ]);
    await db.commitEntries([{ id: ids[0], desk: null }]);

    const back = await db.loadLists();
    expect(back.reader.map((r) => [r.id, r.script.body])).toEqual(ids.map((id) => [id, "newer"]));
    expect(back.desk.map((r) => [r.id, r.script.title])).toEqual(ids.slice(1).map((id) => [id, "desk edit"]));
    // Removed from both lists: nothing is left under the id.
    await db.commitEntries([{ id: ids[0], reader: null }]);
    expect((await rawRecords()).some((r) => r.id === ids[0])).toBe(false);
  });

  test("a library kept as a store per list moves over whole on first open", async () => {
    const deskRecords = Array.from({ length: 2000 }, (_, i) => ({ id: "d" + i, order: i, script: script("d" + i) }));
    const readerRecords = [
      { id: "r", order: 0, script: script("r") },
      { id: "d7", order: 1, script: script("d7", { body: "the reader's copy" }) },
      { id: "d8", order: 2, script: script("d8") },
    ];
    await new Promise<void>((resolve, reject) => {
      const open = indexedDB.open("norvela-library", 1);
      open.onupgradeneeded = () => {
        open.result.createObjectStore("desk", { keyPath: "id" });
        open.result.createObjectStore("reader", { keyPath: "id" });
      };
      open.onsuccess = () => {
        const tx = open.result.transaction(["desk", "reader"], "readwrite");
        for (const r of deskRecords) tx.objectStore("desk").put(r);
        for (const r of readerRecords) tx.objectStore("reader").put(r);
        tx.oncomplete = () => {
          open.result.close();
          resolve();
        };
        tx.onerror = () => reject(tx.error);
      };
    });

    const back = await (await freshDb()).loadLists();
    expect(back.desk).toEqual(deskRecords);
    expect(back.reader).toEqual(readerRecords);
    expect(await rawRecords()).toHaveLength(2001);
  });
});
