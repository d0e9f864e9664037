// Chunks written several to a transaction are stored as if written one by one.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it } from "vitest";
import { assembleChunks, closeStudioDb, putChunk, putChunks } from "./studioDb";

/** Every chunk record as [file id, n, text of the blob], in key order. */
async function chunkRecords(): Promise<[string, number, string][]> {
  const db = await new Promise<IDBDatabase>((res, rej) => {
    const r = indexedDB.open("norvela-studio", 1);
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error);
  });
  const rows = await new Promise<{ takeId: string; n: number; blob: Blob }[]>((res, rej) => {
    const r = db.transaction("chunks").objectStore("chunks").getAll();
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error);
  });
  db.close();
  return Promise.all(rows.map(async (c) => [c.takeId, c.n, await c.blob.text()] as [string, number, string]));
}

beforeEach(async () => {
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
});

describe("chunks written in one transaction", () => {
  it("are the same records as chunks written one at a time, and join the same", async () => {
    await putChunk("one", 0, new Blob(["aa"]));
    await putChunk("one", 1, new Blob(["bb"]));
    await putChunk("one", 2, new Blob(["cc"]));
    await putChunks("many", [
      { n: 0, blob: new Blob(["aa"]) },
      { n: 1, blob: new Blob(["bb"]) },
    ]);
    await putChunks("many", [{ n: 2, blob: new Blob(["cc"]) }]);
    const records = await chunkRecords();
    expect(records.filter(([id]) => id === "many").map(([, n, text]) => [n, text])).toEqual(
      records.filter(([id]) => id === "one").map(([, n, text]) => [n, text]),
    );
    expect(records).toHaveLength(6);
    expect(await (await assembleChunks("many", "video/webm")).text()).toBe("aabbcc");
  });

  it("store none of a batch that holds a record the database refuses", async () => {
    await putChunks("f", [{ n: 0, blob: new Blob(["kept"]) }]);
    await expect(
      putChunks("f", [
        { n: 1, blob: new Blob(["b"]) },
        { n: Number.NaN, blob: new Blob(["bad key"]) },
        { n: 3, blob: new Blob(["d"]) },
      ]),
    ).rejects.toThrow();
    expect(await chunkRecords()).toEqual([["f", 0, "kept"]]);
    // The store is usable again straight after.
    await putChunks("f", [{ n: 1, blob: new Blob(["b"]) }]);
    expect(await (await assembleChunks("f", "video/webm")).text()).toBe("keptb");
  });
});
