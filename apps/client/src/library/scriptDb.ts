// The script library's database "norvela-library": one record a script id, holding its
// place in the desk's list and in the reader's, and the script once when both lists hold
// the same one. A change writes only the scripts it touched, a library's size is not
// bounded by local storage, and a library held in both lists is written once, not twice.
import { openDB, unwrap, type IDBPDatabase, type IDBPTransaction } from "idb";
import { openError, sharedConnection } from "../lib/idbConnection";
import type { Script, ScriptList } from "./scriptRecord";

export const LIBRARY_DB_NAME = "norvela-library";
export const LIBRARY_DB_VERSION = 2;
export const LIBRARY_OPEN_FAILED = "Couldn’t open the script library on this device.";
export const LIBRARY_TOO_NEW = "The script library on this device was saved by a newer version of Norvela.";

const STORE = "scripts";
/** Version 1 kept a store per list, each with its own copy of a script. */
const OLD_STORES: Readonly<Record<ScriptList, string>> = { desk: "desk", reader: "reader" };

/** One script of one list and its place: lists are read back in ascending `order`. */
export interface ScriptRecord {
  id: string;
  order: number;
  script: Script;
}

/**
 * What is stored under one id: `script` is the desk's where the desk holds it, else the
 * reader's; `readerScript` only where the reader holds a different one.
 */
interface StoredEntry {
  id: string;
  desk?: number;
  reader?: number;
  script: Script;
  readerScript?: Script;
}

/** One list's part of a change to an id: its script and place, or null where the list no longer holds it. */
export type ListPart = { order: number; script: Script } | null;

/** A change to one id: only the lists named are written; the other keeps what is stored. */
export interface EntryChange {
  id: string;
  desk?: ListPart;
  reader?: ListPart;
}

type LibraryDb = IDBPDatabase<unknown>;

const connection = sharedConnection<LibraryDb>(async (forget) => {
  if (typeof indexedDB === "undefined" || !indexedDB) throw new Error(LIBRARY_OPEN_FAILED);
  try {
    const db = await openDB(LIBRARY_DB_NAME, LIBRARY_DB_VERSION, {
      async upgrade(db, oldVersion, _newVersion, tx) {
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE, { keyPath: "id" });
        if (oldVersion >= 1) await moveListStores(db, tx);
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
    // Made by a newer version of the program: named as such, so the library can say so.
    if (typeof err === "object" && err !== null && (err as { name?: unknown }).name === "VersionError") {
      const newer = new Error(LIBRARY_TOO_NEW);
      newer.name = "VersionError";
      throw newer;
    }
    throw openError(err, LIBRARY_OPEN_FAILED);
  }
});

/** Folds version 1's two stores into one record an id, inside the upgrade: all of it moves or none. */
async function moveListStores(
  db: LibraryDb,
  tx: IDBPTransaction<unknown, string[], "versionchange">,
): Promise<void> {
  const parts: Partial<Record<ScriptList, Map<string, ListPart>>> = {};
  for (const list of ["desk", "reader"] as const) {
    const name = OLD_STORES[list];
    if (!db.objectStoreNames.contains(name)) continue;
    const byId = new Map<string, ListPart>();
    for (const r of await tx.objectStore(name).getAll()) if (isRecord(r)) byId.set(r.id, r);
    parts[list] = byId;
  }
  const store = tx.objectStore(STORE);
  const ids = new Set([...(parts.desk?.keys() ?? []), ...(parts.reader?.keys() ?? [])]);
  for (const id of ids) {
    const entry = entryOf(id, parts.desk?.get(id) ?? null, parts.reader?.get(id) ?? null);
    if (entry) store.put(entry).catch(() => {});
  }
  for (const name of Object.values(OLD_STORES)) if (db.objectStoreNames.contains(name)) db.deleteObjectStore(name);
}

/** Closes the shared connection; the next call opens it again. */
export function closeLibraryDb(): Promise<void> {
  return connection.close();
}

function isScript(v: unknown, id: string): v is Script {
  return typeof v === "object" && v !== null && (v as Script).id === id;
}

function isRecord(v: unknown): v is ScriptRecord {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return typeof r.id === "string" && typeof r.order === "number" && isScript(r.script, r.id);
}

function partsOf(v: unknown): Record<ScriptList, ListPart> {
  const none = { desk: null, reader: null };
  if (typeof v !== "object" || v === null) return none;
  const e = v as Record<string, unknown>;
  if (typeof e.id !== "string" || !isScript(e.script, e.id)) return none;
  const desk = typeof e.desk === "number" ? { order: e.desk, script: e.script } : null;
  const readerScript = isScript(e.readerScript, e.id) ? e.readerScript : e.script;
  const reader = typeof e.reader === "number" ? { order: e.reader, script: readerScript } : null;
  return { desk, reader };
}

const sameValue = (a: unknown, b: unknown): boolean =>
  a === b || (Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => x === b[i]));

/** The same script field for field (tags item by item): stored once for both lists. */
function sameScript(a: Script, b: Script): boolean {
  if (a === b) return true;
  const ka = Object.keys(a) as (keyof Script)[];
  return ka.length === Object.keys(b).length && ka.every((k) => sameValue(a[k], b[k]));
}

/** The stored form of an id's two parts, or null when neither list holds it. */
function entryOf(id: string, desk: ListPart, reader: ListPart): StoredEntry | null {
  if (!desk && !reader) return null;
  const script = (desk ?? reader)!.script;
  const entry: StoredEntry = { id, script };
  if (desk) entry.desk = desk.order;
  if (reader) {
    entry.reader = reader.order;
    if (desk && !sameScript(desk.script, reader.script)) entry.readerScript = reader.script;
  }
  return entry;
}

/** Both lists as stored, each in list order. */
export async function loadLists(): Promise<Record<ScriptList, ScriptRecord[]>> {
  const db = await connection.open();
  const out: Record<ScriptList, ScriptRecord[]> = { desk: [], reader: [] };
  for (const v of await db.getAll(STORE)) {
    const parts = partsOf(v);
    const id = (v as StoredEntry).id;
    if (parts.desk) out.desk.push({ id, ...parts.desk });
    if (parts.reader) out.reader.push({ id, ...parts.reader });
  }
  out.desk.sort((a, b) => a.order - b.order);
  out.reader.sort((a, b) => a.order - b.order);
  return out;
}

/**
 * Past this many ids changed in one list only, and a quarter of the stored records, they are
 * read at once rather than one by one: a page of a pull must not read a whole large library.
 */
const READ_ALL_FROM = 64;

/**
 * Writes the changes in one transaction: either all of it is stored or none of it. An id
 * changed in both lists is written as given; one changed in one list keeps the other
 * list's part as stored, so a page never writes back another page's list from memory.
 */
export async function commitEntries(changes: EntryChange[]): Promise<void> {
  if (changes.length === 0) return;
  const db = await connection.open();
  const tx = db.transaction(STORE, "readwrite");
  const store = tx.objectStore(STORE);
  // Writes go as plain requests: thousands of them need no promise each, and one that fails aborts the transaction.
  const plain = unwrap(store);
  const write = (c: EntryChange, stored: unknown) => {
    const was = partsOf(stored);
    const desk = c.desk !== undefined ? c.desk : was.desk;
    const entry = entryOf(c.id, desk, c.reader !== undefined ? c.reader : was.reader);
    if (entry) plain.put(entry);
    else plain.delete(c.id);
  };
  try {
    // Requests are queued without awaiting each one; the transaction's end says whether all held.
    const whole = changes.filter((c) => c.desk !== undefined && c.reader !== undefined);
    const partial = changes.filter((c) => c.desk === undefined || c.reader === undefined);
    for (const c of whole) write(c, undefined);
    if (partial.length > READ_ALL_FROM && partial.length * 4 > (await store.count())) {
      const all = await store.getAll();
      const byId = new Map(all.map((v) => [(v as StoredEntry).id, v]));
      for (const c of partial) write(c, byId.get(c.id));
    } else {
      await Promise.all(partial.map((c) => store.get(c.id).then((stored) => write(c, stored))));
    }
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
  // Committed as soon as the device has done the requests, not once this page has heard each
  // answer: a page busy painting a long list would hold the write, and every one behind it.
  try {
    tx.commit();
  } catch {
    // Already ended (aborted): its end says how.
  }
  await tx.done;
}
