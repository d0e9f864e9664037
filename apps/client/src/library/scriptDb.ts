// The script library's database "norvela-library": one record a script in a store per list
// (the desk's and the reader's), each with its place in the list, so a change writes only
// the scripts it touched and a library's size is not bounded by local storage.
import { openDB, type IDBPDatabase } from "idb";
import { openError, sharedConnection } from "../lib/idbConnection";
import type { Script, ScriptList } from "./scripts";

export const LIBRARY_DB_NAME = "norvela-library";
export const LIBRARY_DB_VERSION = 1;
export const LIBRARY_OPEN_FAILED = "Couldn’t open the script library on this device.";

/** One stored script and its place: lists are read back in ascending `order`. */
export interface ScriptRecord {
  id: string;
  order: number;
  script: Script;
}

const STORES: Readonly<Record<ScriptList, string>> = { desk: "desk", reader: "reader" };

type LibraryDb = IDBPDatabase<unknown>;

const connection = sharedConnection<LibraryDb>(async (forget) => {
  if (typeof indexedDB === "undefined" || !indexedDB) throw new Error(LIBRARY_OPEN_FAILED);
  try {
    const db = await openDB(LIBRARY_DB_NAME, LIBRARY_DB_VERSION, {
      upgrade(db) {
        for (const name of Object.values(STORES)) {
          if (!db.objectStoreNames.contains(name)) db.createObjectStore(name, { keyPath: "id" });
        }
      },
      // Another page wants a newer version: let go, and the next call opens afresh.
      blocking() {
        db.close();
        forget();
      },
      terminated() {
        forget();
      },
    });
    return db;
  } catch (err) {
    throw openError(err, LIBRARY_OPEN_FAILED);
  }
});

/** Closes the shared connection; the next call opens it again. */
export function closeLibraryDb(): Promise<void> {
  return connection.close();
}

function isRecord(v: unknown): v is ScriptRecord {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  const s = r.script as Record<string, unknown> | null;
  return (
    typeof r.id === "string" && typeof r.order === "number" && typeof s === "object" && s !== null && s.id === r.id
  );
}

/** Every record of one list, in list order. */
export async function loadRecords(list: ScriptList): Promise<ScriptRecord[]> {
  const db = await connection.open();
  const all = (await db.getAll(STORES[list])).filter(isRecord);
  return all.sort((a, b) => a.order - b.order);
}

/** Writes and removes in one transaction: either all of it is stored or none of it. */
export async function commitRecords(list: ScriptList, puts: ScriptRecord[], deletes: string[]): Promise<void> {
  if (puts.length === 0 && deletes.length === 0) return;
  const db = await connection.open();
  const tx = db.transaction(STORES[list], "readwrite");
  const store = tx.objectStore(STORES[list]);
  try {
    // Requests are queued without awaiting each one; the transaction's end says whether all held.
    for (const id of deletes) store.delete(id).catch(() => {});
    for (const r of puts) store.put(r).catch(() => {});
  } catch (err) {
    // A record that can't be queued (it can't be cloned, or the transaction already ended): nothing of it is kept.
    tx.done.catch(() => {});
    try {
      tx.abort();
    } catch {
      // Already ended.
    }
    throw err;
  }
  await tx.done;
}
