// The script library's database "norvela-library": one record a script id, holding its
// place in the desk's list and in the reader's, and the script once when both lists hold
// the same one. A change writes only the scripts it touched, a library's size is not
// bounded by local storage, and a library held in both lists is written once, not twice.
// Opening and reading use the browser's own calls, so a first screen needs nothing more;
// writes are in ./scriptDbWrite, fetched with the first change.
import { openError, sharedConnection } from "../lib/idbConnection";
import type { Script, ScriptList } from "./scriptRecord";

export const LIBRARY_DB_NAME = "norvela-library";
export const LIBRARY_DB_VERSION = 2;
export const LIBRARY_OPEN_FAILED = "Couldn’t open the script library on this device.";
export const LIBRARY_TOO_NEW = "The script library on this device was saved by a newer version of Norvela.";

export const STORE = "scripts";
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
export interface StoredEntry {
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
  /**
   * The desk's copy the change was made over, where it is to be checked: a device that holds
   * another by now (another page stored it meanwhile) has the two meet rather than be written over.
   */
  deskBase?: Script | null;
}

/** Where a change met another page's copy: what the desk's list now holds under the id, and the copy made beside it. */
export interface EntryMeeting {
  id: string;
  stored: ListPart;
  copy: ListPart;
}

const connection = sharedConnection<IDBDatabase>(async (forget) => {
  if (typeof indexedDB === "undefined" || !indexedDB) throw new Error(LIBRARY_OPEN_FAILED);
  try {
    return await new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(LIBRARY_DB_NAME, LIBRARY_DB_VERSION);
      req.onupgradeneeded = (e) => {
        const db = req.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE, { keyPath: "id" });
        if (e.oldVersion >= 1) moveListStores(db, req.transaction!);
      };
      req.onsuccess = () => {
        const db = req.result;
        // Another page wants a newer version: let go, and the next call opens afresh.
        db.onversionchange = () => {
          db.close();
          forget();
        };
        db.onclose = () => forget();
        resolve(db);
      };
      req.onerror = () => reject(req.error);
    });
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

/** The page's connection to the library database, opened on first use. */
export function openLibraryDb(): Promise<IDBDatabase> {
  return connection.open();
}

/** Folds version 1's two stores into one record an id, inside the upgrade: all of it moves or none. */
function moveListStores(db: IDBDatabase, tx: IDBTransaction): void {
  const present = (["desk", "reader"] as const).filter((list) => db.objectStoreNames.contains(OLD_STORES[list]));
  const parts: Partial<Record<ScriptList, Map<string, ListPart>>> = {};
  let left = present.length;
  const fold = () => {
    const store = tx.objectStore(STORE);
    const ids = new Set([...(parts.desk?.keys() ?? []), ...(parts.reader?.keys() ?? [])]);
    for (const id of ids) {
      const entry = entryOf(id, parts.desk?.get(id) ?? null, parts.reader?.get(id) ?? null);
      if (entry) store.put(entry);
    }
    for (const list of present) db.deleteObjectStore(OLD_STORES[list]);
  };
  for (const list of present) {
    const req = tx.objectStore(OLD_STORES[list]).getAll();
    req.onsuccess = () => {
      const byId = new Map<string, ListPart>();
      for (const r of req.result) if (isRecord(r)) byId.set(r.id, r);
      parts[list] = byId;
      if (--left === 0) fold();
    };
  }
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

export function partsOf(v: unknown): Record<ScriptList, ListPart> {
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
export function sameScript(a: Script, b: Script): boolean {
  if (a === b) return true;
  const ka = Object.keys(a) as (keyof Script)[];
  return ka.length === Object.keys(b).length && ka.every((k) => sameValue(a[k], b[k]));
}

/** The stored form of an id's two parts, or null when neither list holds it. */
export function entryOf(id: string, desk: ListPart, reader: ListPart): StoredEntry | null {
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
  const all = await new Promise<unknown[]>((resolve, reject) => {
    const req = db.transaction(STORE).objectStore(STORE).getAll();
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
  const out: Record<ScriptList, ScriptRecord[]> = { desk: [], reader: [] };
  for (const v of all) {
    const parts = partsOf(v);
    const id = (v as StoredEntry).id;
    if (parts.desk) out.desk.push({ id, ...parts.desk });
    if (parts.reader) out.reader.push({ id, ...parts.reader });
  }
  out.desk.sort((a, b) => a.order - b.order);
  out.reader.sort((a, b) => a.order - b.order);
  return out;
}
