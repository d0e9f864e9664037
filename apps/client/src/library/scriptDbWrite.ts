// Writes to the script library's database (each change one transaction, all of it stored
// or none), and reads back what another page stored. Fetched once the first screen is up.
import { unwrap, wrap } from "idb";
import {
  STORE,
  entryOf,
  openLibraryDb,
  partsOf,
  sameScript,
  type EntryChange,
  type EntryMeeting,
  type ListPart,
  type StoredEntry,
} from "./scriptDb";
import type { Script, ScriptList } from "./scriptRecord";
import { isCopyId, meetStored, retitledCopy } from "./twoCopies";

export { REFUSED_REST } from "./refusedText";
// What another page stored, and what a write met, is laid into the lists with the same code.
export { laidParts } from "./laidParts";

/**
 * Past this many ids changed in one list only, and a quarter of the stored records, they are
 * read at once rather than one by one: a page of a pull must not read a whole large library.
 */
const READ_ALL_FROM = 64;

/**
 * Writes the changes in one transaction: either all of it is stored or none of it. An id
 * changed in both lists is written as given; one changed in one list keeps the other
 * list's part as stored, so a page never writes back another page's list from memory.
 * A desk change made over a copy the device no longer holds meets the stored one by the
 * rule of two copies, in the same transaction; the meetings are returned.
 */
export async function commitEntries(changes: EntryChange[]): Promise<EntryMeeting[]> {
  const met: EntryMeeting[] = [];
  if (changes.length === 0) return met;
  const db = wrap(await openLibraryDb());
  const tx = db.transaction(STORE, "readwrite");
  const store = tx.objectStore(STORE);
  // Writes go as plain requests: thousands of them need no promise each, and one that fails aborts the transaction.
  const plain = unwrap(store);
  // Copies new to the device, written once the titles stored are known, so each has one of its own.
  const copies: { part: { order: number; script: Script }; reader: ListPart; meeting: EntryMeeting | null }[] = [];
  const write = (c: EntryChange, stored: unknown) => {
    const was = partsOf(stored);
    let desk = c.desk !== undefined ? c.desk : was.desk;
    const theirs = was.desk?.script ?? null;
    const mine = c.desk?.script ?? null;
    const base = c.deskBase;
    const reader = c.reader !== undefined ? c.reader : was.reader;
    if (base === null && mine && isCopyId(c.id)) {
      // A copy this page made: another page that kept the same words first keeps its own.
      if (!theirs) return void copies.push({ part: c.desk!, reader, meeting: null });
      if (!sameScript(mine, theirs)) met.push({ id: c.id, stored: was.desk, copy: null });
      return;
    }
    if (c.desk !== undefined && base !== undefined && !(base && theirs ? sameScript(base, theirs) : base === theirs)) {
      const meeting = meetStored(base, mine, theirs);
      const order = c.desk?.order ?? was.desk!.order;
      desk = meeting.stored && { order, script: meeting.stored };
      const m: EntryMeeting = { id: c.id, stored: desk, copy: null };
      // Just before the id, so it is seen beside it; the page places it for good.
      if (meeting.copy) copies.push({ part: { order: order - 1e-6, script: meeting.copy }, reader: null, meeting: m });
      met.push(m);
    }
    const entry = entryOf(c.id, desk, reader);
    if (entry) plain.put(entry);
    else plain.delete(c.id);
  };
  /** Writes the new copies, each under a title no other script of the desk has. */
  const writeCopies = async () => {
    if (copies.length === 0) return;
    const byId = new Map((await store.getAll()).map((v) => [(v as StoredEntry).id, v]));
    const placing = new Set(copies.map((c) => c.part.script.id));
    const titles = new Set<string>();
    for (const [id, v] of byId) {
      const held = partsOf(v).desk;
      if (held && !placing.has(id)) titles.add(held.script.title);
    }
    for (const c of changes) if (c.desk && !placing.has(c.id)) titles.add(c.desk.script.title);
    for (const { part, reader, meeting } of copies) {
      const id = part.script.id;
      const held = partsOf(byId.get(id));
      if (held.desk) {
        // The same words kept by another page meanwhile.
        titles.add(held.desk.script.title);
        if (meeting) meeting.copy = held.desk;
        else if (!sameScript(held.desk.script, part.script)) met.push({ id, stored: held.desk, copy: null });
        continue;
      }
      const title = retitledCopy(part.script, (t) => titles.has(t));
      titles.add(title);
      const placed = title === part.script.title ? part : { order: part.order, script: { ...part.script, title } };
      plain.put(entryOf(id, placed, meeting ? held.reader : reader)!);
      if (meeting) meeting.copy = placed;
      else if (placed !== part) met.push({ id, stored: placed, copy: null });
    }
  };
  try {
    // Requests are queued without awaiting each one; the transaction's end says whether all held.
    const read = (c: EntryChange) => c.desk === undefined || c.reader === undefined || c.deskBase !== undefined;
    const whole = changes.filter((c) => !read(c));
    const partial = changes.filter(read);
    for (const c of whole) write(c, undefined);
    if (partial.length > READ_ALL_FROM && partial.length * 4 > (await store.count())) {
      const all = await store.getAll();
      const byId = new Map(all.map((v) => [(v as StoredEntry).id, v]));
      for (const c of partial) write(c, byId.get(c.id));
    } else {
      await Promise.all(partial.map((c) => store.get(c.id).then((stored) => write(c, stored))));
    }
    await writeCopies();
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
  return met;
}

/** Past this many ids, the whole store is read at once rather than one id at a time. */
const READ_EACH_MAX = 1000;

/** The stored parts of these ids (both lists' null where nothing is stored), read in one transaction. */
export async function loadEntries(ids: readonly string[]): Promise<Map<string, Record<ScriptList, ListPart>>> {
  const db = await openLibraryDb();
  const store = db.transaction(STORE).objectStore(STORE);
  const found = await new Promise<unknown[]>((resolve, reject) => {
    if (ids.length > READ_EACH_MAX) {
      const req = store.getAll();
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
      return;
    }
    const out: unknown[] = [];
    let left = ids.length;
    if (left === 0) resolve(out);
    for (const id of ids) {
      const req = store.get(id);
      req.onsuccess = () => {
        if (req.result !== undefined) out.push(req.result);
        if (--left === 0) resolve(out);
      };
      req.onerror = () => reject(req.error);
    }
  });
  const wanted = new Set(ids);
  const parts = new Map<string, Record<ScriptList, ListPart>>();
  for (const id of ids) parts.set(id, { desk: null, reader: null });
  for (const v of found) {
    const id = (v as StoredEntry).id;
    if (wanted.has(id)) parts.set(id, partsOf(v));
  }
  return parts;
}
