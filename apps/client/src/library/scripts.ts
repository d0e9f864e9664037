// The script library: the desk's and the reader's script lists, the desk's
// folders and deleted ids, and one announcement per change saying where it came
// from, so cloud sync and the link ends react without the writers knowing them.
// The lists are read from memory and written to the library database one script
// at a time; a script the device refused to store is kept in memory, retried and
// reported, never passed off as saved.
import { useCallback, useSyncExternalStore } from "react";
import {
  isOtherPageWrite,
  readStored,
  storageFailed,
  subscribeStored,
  writeStored,
  type Updater,
} from "../lib/stored";
import { DESK_LIST_KEYS, readDeletedIds, readDeletedTexts } from "./deskFolders";
import { askBeforeLeavingWhile } from "../lib/leaveGuard";
import { afterFirstCards, pauseBeforeRefetch } from "../lib/warmUp";
import { planOrders } from "./listOrder";
import { NO_SCRIPTS, emptyState, type ListState } from "./listState";
import {
  loadLists,
  type EntryChange,
  type EntryMeeting,
  type ListPart,
  type ScriptRecord,
} from "./scriptDb";
import type { Script, ScriptList } from "./scriptRecord";

export type { Script, ScriptList } from "./scriptRecord";
export { addFolders, readDeletedIds, readFolders, rememberDeleted, useFolders, writeFolders } from "./deskFolders";

/** Who made a change: the user at the desk, the cloud sync, the desk over the link, or the reader's own new script. */
export type ScriptSource = "user" | "sync" | "link" | "reader";

/**
 * Local-storage keys. The two lists lived there once; a list found under its key
 * (left by an older page of this profile) is taken over and the key removed once
 * the scripts are stored. The deleted ids and folders stay there.
 */
export const LIBRARY_KEYS = {
  desk: "norvela.desk.scripts",
  reader: "norvela.tab.scripts",
  deleted: DESK_LIST_KEYS.deleted,
  folders: DESK_LIST_KEYS.folders,
} as const;

const LISTS: readonly ScriptList[] = ["desk", "reader"];
const LEGACY_KEYS: Readonly<Record<ScriptList, string>> = { desk: LIBRARY_KEYS.desk, reader: LIBRARY_KEYS.reader };

/** How long a refused write waits before it is tried again on its own. */
export const SAVE_RETRY_MS = 15_000;
const CHANNEL_NAME = "norvela-library";

export type ScriptChange =
  /** One script stored (added at the front, or replaced in place). */
  | { type: "save"; list: ScriptList; source: ScriptSource; script: Script }
  /** One id removed; `script` is what was stored under it, if anything. */
  | { type: "delete"; list: ScriptList; source: ScriptSource; id: string; script: Script | undefined }
  /** The whole list written as given. */
  | { type: "replace"; list: ScriptList; source: ScriptSource; before: Script[]; after: Script[] };

export type ScriptChangeListener = (change: ScriptChange) => void;

const listeners = new Set<ScriptChangeListener>();

/** Follows every change of either list; returns the unsubscribe. */
export function onScriptChange(listener: ScriptChangeListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function announce(change: ScriptChange): void {
  for (const cb of [...listeners]) cb(change);
}

// ---- the lists in memory ----


const lists: Record<ScriptList, ListState> = { desk: emptyState(), reader: emptyState() };
/** Ids written in memory and not yet handed to the database. */
const dirty: Record<ScriptList, Set<string>> = { desk: new Set(), reader: new Set() };
/** Ids on their way to the database. */
const writing: Record<ScriptList, Set<string>> = { desk: new Set(), reader: new Set() };
/** Ids the database refused: memory holds them, the device does not. */
const unsaved: Record<ScriptList, Set<string>> = { desk: new Set(), reader: new Set() };
/** The desk's copy each id not yet stored was changed over (null: none); undefined: written unchecked. */
const deskBases = new Map<string, Script | null | undefined>();

const listSubscribers: Record<ScriptList, Set<() => void>> = { desk: new Set(), reader: new Set() };
const stateSubscribers = new Set<() => void>();

function notifyList(list: ScriptList): void {
  for (const cb of [...listSubscribers[list]]) cb();
}

function notifyState(): void {
  for (const cb of [...stateSubscribers]) cb();
}

const isScriptLike = (v: unknown): v is Script =>
  typeof v === "object" && v !== null && typeof (v as Script).id === "string" && (v as Script).id !== "";

/** The list with each id once (its first entry), anything that is not a script left out; a clean list as it is. */
function cleanList(value: unknown[]): Script[] {
  const seen = new Set<string>();
  const out: Script[] = [];
  for (const v of value) {
    if (!isScriptLike(v) || seen.has(v.id)) continue;
    seen.add(v.id);
    out.push(v);
  }
  return out.length === value.length ? (value as Script[]) : out;
}

/** What the device holds of an id as this page last wrote or read it; undefined where that isn't known. */
function baseOf(id: string, cur: ListState, held: ReadonlyMap<string, AheadPart>): Script | null | undefined {
  const part = held.get(id) ?? ahead.desk.get(id);
  if (!part) return cur.byId.get(id) ?? null;
  return part.write.state === "refused" ? undefined : part.script;
}

/**
 * Makes `next` the list, marking what changed for the database. `held` are parts stored
 * ahead under their ids: what the list keeps of them as stored is not written again.
 */
function setList(list: ScriptList, next: Script[], held: ReadonlyMap<string, AheadPart> = NO_PARTS): void {
  const cur = lists[list];
  if (next === cur.scripts && held.size === 0) return;
  const ids = next.map((s) => s.id);
  let orders = cur.orders;
  if (held.size > 0) {
    orders = new Map(orders);
    for (const [id, part] of held) {
      if (part.write.state === "refused") continue;
      if (part.script) orders.set(id, part.order);
      else orders.delete(id);
    }
  }
  const plan = planOrders(ids, orders);
  const byId = new Map<string, Script>();
  for (const s of next) byId.set(s.id, s);
  const marks = dirty[list];
  for (const id of plan.changed) marks.add(id);
  for (const s of next) {
    const part = held.get(s.id);
    if ((part ? part.script : cur.byId.get(s.id)) !== s) marks.add(s.id);
  }
  for (const id of cur.byId.keys()) if (!byId.has(id) && held.get(id)?.script !== null) marks.add(id);
  for (const [id, part] of held) {
    // Refused, or stored ahead as kept where the list drops it (or the other way): written again from the list.
    if (part.write.state === "refused" || (part.script !== null) !== byId.has(id)) marks.add(id);
    else if (part.write.state === "writing" && !marks.has(id)) {
      writing[list].add(id);
      part.write.taken.push({ list, id });
    }
  }
  if (list === "desk") {
    // What each id newly changed was made over: the device is to hold that still when it is written.
    for (const id of marks) if (!deskBases.has(id)) deskBases.set(id, baseOf(id, cur, held));
  }
  lists[list] = { scripts: next, orders: plan.orders, byId };
  if (next !== cur.scripts) notifyList(list);
  scheduleFlush();
}

// ---- loading, and changes made before it finished ----

type LoadState = "idle" | "loading" | "ready";
let loadState: LoadState = "idle";
let loaded: Promise<void> | null = null;
/** Changes made while the stored lists were still being read; they are laid over them again. */
let early: (() => void)[] = [];

/** Runs a change now, and once more over the stored lists if they are still being read. */
function change(run: () => void): void {
  start();
  run();
  if (loadState !== "ready") early.push(run);
}

function start(): void {
  if (loaded) return;
  loadState = "loading";
  // An old list found on start is laid over the stored ones before anything shows them.
  const old = LISTS.some((list) => oldListText(LEGACY_KEYS[list]) !== null) ? followOldLists() : null;
  loaded = Promise.all([readStoredLists(), old]).then(([stored]) => {
    // The stored lists (or empty ones where the device could not be read) with every
    // change made meanwhile laid over them again, all at once, so no read sees one without the other.
    for (const list of LISTS) lists[list] = stored[list] ?? emptyState();
    // Changes made meanwhile were made over lists not yet read: they are made again over these.
    deskBases.clear();
    loadState = "ready";
    const replay = early;
    early = [];
    for (const run of replay) run();
    for (const list of LISTS) notifyList(list);
    notifyState();
    scheduleFlush();
    // Old keys an older page may still write: followed once the first cards are up.
    if (!old) afterFirstCards(() => void followOldLists());
  });
  followOtherPages();
  followOldKeys();
  askBeforeLeavingWhile(holdsUnstored);
  // Here before the first change: the network may be gone by then.
  // What waits for code the network went before bringing goes once it is back.
  globalThis.addEventListener?.("online", () => {
    scheduleFlush();
    void followOldLists();
  });
}

async function readStoredLists(): Promise<Partial<Record<ScriptList, ListState>>> {
  const out: Partial<Record<ScriptList, ListState>> = {};
  let stored: Record<ScriptList, ScriptRecord[]>;
  try {
    stored = await loadLists();
  } catch (err) {
    // Shown as what it is, never as an empty library: whatever the device holds stays there.
    openFailure = err instanceof Error ? err : new Error(String(err));
    reportFailure(err);
    return out;
  }
  for (const list of LISTS) {
    const records = stored[list];
    const byId = new Map<string, Script>();
    const orders = new Map<string, number>();
    for (const r of records) {
      byId.set(r.id, r.script);
      orders.set(r.id, r.order);
    }
    out[list] = { scripts: records.length ? records.map((r) => r.script) : NO_SCRIPTS, orders, byId };
  }
  return out;
}

/** Resolves once the stored lists are in memory (a database that failed to open counts as read). */
export function whenLibraryLoaded(): Promise<void> {
  start();
  return loaded!;
}

/** True once the stored lists are in memory; pages that would show an empty library wait for it. */
export function useLibraryLoaded(): boolean {
  start();
  return useSyncExternalStore(subscribeState, isLoaded, isLoaded);
}

/** True once the stored lists are in memory. */
export function isLibraryLoaded(): boolean {
  start();
  return loadState === "ready";
}

const isLoaded = () => loadState === "ready";

function subscribeState(cb: () => void): () => void {
  stateSubscribers.add(cb);
  return () => {
    stateSubscribers.delete(cb);
  };
}

// ---- writing to the database ----

let dbWrites: Promise<typeof import("./scriptDbWrite")> | null = null;
/** The write code once it has come (a refusal's notice takes its words from it). */
let writeCode: WriteCode | null = null;
/** The last fetch of the write code failed: changes wait in memory for the network to bring it. */
let writeCodeMissing = false;
/** The changes could not be written because the code that writes them hasn't come. */
const WRITE_CODE_MISSING = new Error("Waiting for the connection.");

/**
 * Writes changes in one transaction. The code for it is fetched with the frame's other screens
 * once the page has painted (so it is here when the network goes), else with the first change.
 * A fetch that failed says nothing about the device: the changes wait, never called refused.
 */
function commitEntries(changes: EntryChange[]): Promise<EntryMeeting[]> {
  return writeCodeNow().then((m) => m.commitEntries(changes));
}

type WriteCode = typeof import("./scriptDbWrite");

function writeCodeNow(): Promise<WriteCode> {
  const writes = (dbWrites ??= new Promise<void>((ok) => afterFirstCards(ok)).then(() => import("./scriptDbWrite")));
  return writes.then(
    (m) => {
      writeCode = m;
      writeCodeMissing = false;
      return m;
    },
    () => {
      if (dbWrites === writes) dbWrites = null;
      writeCodeMissing = true;
      throw WRITE_CODE_MISSING;
    },
  );
}

/** The fetch of the write code that goes on until it comes, once a fetch of it has failed. */
let refetching: Promise<WriteCode> | null = null;

/**
 * The write code, fetched again after a growing pause (and at once on coming online) where it
 * could not be: every page fetches it once it has painted, so this waits only where the network
 * went, or the server faltered, before that. What waits in memory for it is stored once it comes.
 */
function writeCodeArrived(): Promise<WriteCode> {
  if (writeCode) return Promise.resolve(writeCode);
  return (refetching ??= (async () => {
    const missed = writeCodeMissing;
    for (let failures = 0; ; failures++) {
      try {
        const code = await writeCodeNow();
        if (missed || failures > 0) scheduleFlush();
        return code;
      } catch (err) {
        if (typeof window === "undefined") throw err;
        await pauseBeforeRefetch(failures + 1);
      }
    }
  })().finally(() => {
    refetching = null;
  }));
}

let chain: Promise<void> = Promise.resolve();
let flushQueued = false;
/** Changes handed to the database and not yet stored. */
let storing = 0;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let lastFailure: Error | null = null;

function scheduleFlush(): void {
  if (flushQueued) return;
  flushQueued = true;
  chain = chain.then(async () => {
    await loaded;
    flushQueued = false;
    await flush();
  });
}

interface Pending {
  /** Each list's scripts to store and ids to remove: marked stored or refused, then told to the profile's other pages. */
  lists: Record<ScriptList, Omit<PageMessage, "list">>;
  /** One change an id, naming only the lists this page changed it in. */
  changes: Map<string, EntryChange>;
}

const pendingIds = (p: Omit<PageMessage, "list">): string[] => [...p.puts.map((r) => r.id), ...p.deletes];

/** Takes every id waiting to be written (or written again) in either list. */
function takePending(): Pending {
  const pending: Pending = {
    lists: { desk: { puts: [], deletes: [] }, reader: { puts: [], deletes: [] } },
    changes: new Map(),
  };
  for (const list of LISTS) {
    for (const id of new Set([...dirty[list], ...unsaved[list]])) {
      const script = lists[list].byId.get(id);
      const part = script ? { order: lists[list].orders.get(id)!, script } : null;
      if (part) pending.lists[list].puts.push({ id, ...part });
      else pending.lists[list].deletes.push(id);
      const change = pending.changes.get(id) ?? { id };
      change[list] = part;
      if (list === "desk" && deskBases.get(id) !== undefined) change.deskBase = deskBases.get(id);
      pending.changes.set(id, change);
    }
    dirty[list].clear();
  }
  return pending;
}

async function flush(): Promise<void> {
  const { lists: told, changes } = takePending();
  if (changes.size > 0) {
    const ids = { desk: pendingIds(told.desk), reader: pendingIds(told.reader) };
    for (const list of LISTS) for (const id of ids[list]) writing[list].add(id);
    storing = changes.size;
    try {
      // Both lists in one transaction: a script the two hold alike is written once.
      const met = await commitEntries([...changes.values()]);
      for (const id of ids.desk) {
        // Changed again while written: over what was written.
        if (dirty.desk.has(id)) deskBases.set(id, changes.get(id)?.desk?.script ?? null);
        else deskBases.delete(id);
      }
      takeMeetings(met, told.desk);
      for (const list of LISTS) {
        for (const id of ids[list]) unsaved[list].delete(id);
        tellOtherPages(list, told[list]);
      }
    } catch (err) {
      // Code that hasn't come is no refusal: they wait in memory and go once it has (the
      // network is back, or, for a server that was down, on the next try).
      const missing = err === WRITE_CODE_MISSING;
      for (const list of LISTS) for (const id of ids[list]) (missing ? dirty : unsaved)[list].add(id);
      if (!missing) reportFailure(err);
    }
    for (const list of LISTS) for (const id of ids[list]) writing[list].delete(id);
    storing = 0;
    notifyState();
  }
  if (writeCodeMissing) void writeCodeArrived().catch(() => {});
  if (unsaved.desk.size + unsaved.reader.size > 0) retryLater();
  else if (!writeCodeMissing) lastFailure = null;
}

/** A write met copies another page stored meanwhile: the desk's list takes what the device now holds, copies too. */
function takeMeetings(met: EntryMeeting[], told: Omit<PageMessage, "list">): void {
  const parts: (readonly [string, ListPart])[] = [];
  const copies: Script[] = [];
  for (const { id, stored, copy } of met) {
    if (dirty.desk.has(id)) deskBases.set(id, stored?.script ?? null);
    else parts.push([id, stored]);
    if (copy && !lists.desk.byId.has(copy.script.id)) {
      parts.push([copy.script.id, copy]);
      told.puts.push({ id: copy.script.id, ...copy });
      copies.push(copy.script);
    }
  }
  layParts(writeCode!, "desk", parts);
  for (const script of copies) announce({ type: "save", list: "desk", source: "user", script });
}

function retryLater(): void {
  if (retryTimer !== null) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    scheduleFlush();
  }, SAVE_RETRY_MS);
}

function reportFailure(err: unknown): void {
  const message = err instanceof Error ? err.message : String(err);
  const first = lastFailure === null;
  lastFailure = new Error(`Could not save scripts on this device: ${message}`);
  // Once per spell of failures: a retry that fails again says nothing new.
  if (first) storageFailed(lastFailure);
}

/**
 * Resolves once every change so far is stored on the device, trying again what was
 * refused before; rejects with the device's error while any script is still not stored.
 */
export async function whenScriptsSaved(): Promise<void> {
  start();
  scheduleFlush();
  await chain;
  // The lists may already show what a write ahead carries.
  await Promise.all([...aheadWrites]);
  if (unsaved.desk.size + unsaved.reader.size > 0)
    throw lastFailure ?? new Error("Could not save scripts on this device.");
  if (waitingIds().size > 0) throw WRITE_CODE_MISSING;
}

/** Whether this page holds a change the device hasn't stored: waiting, being stored, or refused. */
function holdsUnstored(): boolean {
  return storing > 0 || LISTS.some((list) => dirty[list].size + unsaved[list].size > 0);
}

/** Ids waiting in memory for the code that stores them. */
const waitingIds = () => new Set(writeCodeMissing ? [...dirty.desk, ...dirty.reader] : []);

/** Whether the device holds this script as it is in memory (false while its write waits or was refused). */
export function isScriptStored(list: ScriptList, id: string): boolean {
  return scriptSaveState(list, id) === "stored";
}

/** "waiting": held in memory until the network brings the code that stores it. */
export type ScriptSaveState = "stored" | "saving" | "waiting" | "refused";

export function scriptSaveState(list: ScriptList, id: string): ScriptSaveState {
  if (unsaved[list].has(id)) return "refused";
  if (dirty[list].has(id) && writeCodeMissing) return "waiting";
  return dirty[list].has(id) || writing[list].has(id) ? "saving" : "stored";
}

/** Where one script's latest change has got to on the device. */
export function useScriptSaveState(list: ScriptList, id: string): ScriptSaveState {
  const sub = useCallback(
    (cb: () => void) => {
      const stopList = subscribeList(list, cb);
      const stopState = subscribeState(cb);
      return () => {
        stopList();
        stopState();
      };
    },
    [list],
  );
  const read = useCallback(() => scriptSaveState(list, id), [list, id]);
  return useSyncExternalStore(sub, read, read);
}

export interface LibrarySaveProblem {
  /** Scripts held only in memory because the device refused them, or while they wait. */
  unsaved: number;
  message: string;
  /** They wait for the network to bring the code that stores them: the device refused nothing. */
  waiting: boolean;
}

let problem: LibrarySaveProblem | null = null;

function readProblem(): LibrarySaveProblem | null {
  const refused = unsaved.desk.size + unsaved.reader.size;
  const count = refused || waitingIds().size;
  const message = lastFailure?.message ?? "";
  if (!count) problem = null;
  else if (problem?.unsaved !== count || problem.message !== message || problem.waiting === !!refused)
    problem = { unsaved: count, message, waiting: !refused };
  return problem;
}

/** The scripts the device would not store, or null while everything is stored. */
export function useLibrarySaveProblem(): LibrarySaveProblem | null {
  return useSyncExternalStore(subscribeState, readProblem, readProblem);
}

/** The notice shown while scripts the device refused wait in memory only. */
export function saveProblemText(p: LibrarySaveProblem): string {
  const n = p.unsaved === 1 ? "1 script isn’t" : `${p.unsaved.toLocaleString("en-GB")} scripts aren’t`;
  return `${n} saved on this device${writeCode?.REFUSED_REST ?? "."}`;
}

// ---- what the library could not read ----

/** The library database would not open (a newer version made it, or the device refused): the lists stay unread. */
let openFailure: Error | null = null;
/** Entries of each old list that could not be read; the old key keeps them. */
const unreadableOld: Record<ScriptList, number> = { desk: 0, reader: 0 };

export interface LibraryReadProblem {
  /** The database was made by a newer version of Norvela. */
  newer: boolean;
  /** The database did not open, for any reason: the lists shown are not what the device holds. */
  unopened: boolean;
  /** Entries of a list left by an older version that could not be read. */
  unreadable: number;
}

let lastReadProblem: LibraryReadProblem | null = null;

function setUnreadable(list: ScriptList, count: number): void {
  if (unreadableOld[list] === count) return;
  unreadableOld[list] = count;
  notifyState();
}

/** What the library could not read on this device, or null when it read everything. */
export function libraryReadProblem(): LibraryReadProblem | null {
  const unreadable = unreadableOld.desk + unreadableOld.reader;
  const unopened = openFailure !== null;
  if (!unopened && unreadable === 0) return (lastReadProblem = null);
  const newer = openFailure?.name === "VersionError";
  const was = lastReadProblem;
  if (!was || was.unopened !== unopened || was.newer !== newer || was.unreadable !== unreadable)
    lastReadProblem = { newer, unopened, unreadable };
  return lastReadProblem;
}

export function useLibraryReadProblem(): LibraryReadProblem | null {
  start();
  return useSyncExternalStore(subscribeState, libraryReadProblem, libraryReadProblem);
}

/** True when the stored lists could not be read at all: an empty list is then not the user's. */
export function isLibraryUnread(): boolean {
  start();
  return openFailure !== null;
}

// ---- scripts stored ahead of their list ----

/** Scripts to store before they are laid into the lists: each list's script, or null where it drops the id. */
export interface AheadChange {
  id: string;
  desk?: Script | null;
  reader?: Script | null;
}

interface AheadWrite {
  state: "writing" | "stored" | "refused";
  /** Parts a list took in while the write was on its way: marked stored or refused once it ends. */
  taken: { list: ScriptList; id: string }[];
}

interface AheadPart {
  script: Script | null;
  order: number;
  write: AheadWrite;
}

const NO_PARTS: ReadonlyMap<string, AheadPart> = new Map();
/** Each list's parts stored ahead and not yet laid in, the latest an id. */
const ahead: Record<ScriptList, Map<string, AheadPart>> = { desk: new Map(), reader: new Map() };
/** The highest place given ahead in each list since it was last laid in. */
const aheadTop: Record<ScriptList, number> = { desk: -1, reader: -1 };
/** Writes ahead on their way; each settles once its outcome is marked. */
const aheadWrites = new Set<Promise<void>>();

/** An id's place: the one it has (ahead or in the list), else after everything, as a list laid in appends it. */
function placeAhead(list: ScriptList, id: string): number {
  const part = ahead[list].get(id);
  if (part?.script) return part.order;
  const { scripts, orders } = lists[list];
  const kept = part ? undefined : orders.get(id);
  if (kept !== undefined) return kept;
  const last = scripts.length ? orders.get(scripts[scripts.length - 1].id)! : -1;
  aheadTop[list] = Math.floor(Math.max(last, aheadTop[list])) + 1;
  return aheadTop[list];
}

/**
 * Stores scripts in their own transaction now, without laying them into the lists: a
 * large pull is written while its next pages come. `writePulled` lays them in later and
 * writes again only what differs by then; `whenScriptsSaved` waits for these writes too.
 */
export function storeAhead(changes: AheadChange[]): void {
  if (changes.length === 0) return;
  const write: AheadWrite = { state: "writing", taken: [] };
  const entries: EntryChange[] = [];
  const told: Record<ScriptList, Omit<PageMessage, "list">> = {
    desk: { puts: [], deletes: [] },
    reader: { puts: [], deletes: [] },
  };
  for (const c of changes) {
    const entry: EntryChange = { id: c.id };
    for (const list of LISTS) {
      const script = c[list];
      if (script === undefined) continue;
      const order = script ? placeAhead(list, c.id) : 0;
      ahead[list].set(c.id, { script, order, write });
      entry[list] = script ? { order, script } : null;
      if (script) told[list].puts.push({ id: c.id, order, script });
      else told[list].deletes.push(c.id);
    }
    entries.push(entry);
  }
  const settled = commitEntries(entries).then(
    () => {
      write.state = "stored";
      for (const { list, id } of write.taken) writing[list].delete(id);
      for (const list of LISTS) tellOtherPages(list, told[list]);
    },
    (err: unknown) => {
      write.state = "refused";
      if (write.taken.length === 0) return;
      const missing = err === WRITE_CODE_MISSING;
      // Already shown in a list: held in memory and retried like any refused write, or
      // written with the lists once the code that stores them has come.
      for (const { list, id } of write.taken) {
        writing[list].delete(id);
        (missing ? dirty : unsaved)[list].add(id);
      }
      if (missing) {
        void writeCodeArrived().catch(() => {});
        return;
      }
      reportFailure(err);
      retryLater();
    },
  );
  aheadWrites.add(settled);
  void settled.then(() => {
    aheadWrites.delete(settled);
    if (write.taken.length > 0) notifyState();
  });
}

/**
 * Lays a pulled list in as the sync's change. Parts stored ahead that it keeps in the same
 * place are not written again; any other part stored ahead is written over from the list.
 */
export function writePulled(list: ScriptList, next: Script[]): void {
  const before = readScripts(list);
  const held = ahead[list];
  ahead[list] = new Map();
  aheadTop[list] = -1;
  change(() => setList(list, cleanList(next), held));
  if (next !== before) announce({ type: "replace", list, source: "sync", before, after: next });
}

// ---- other pages of this profile ----

interface PageMessage {
  list: ScriptList;
  puts: ScriptRecord[];
  deletes: string[];
}

let channel: BroadcastChannel | null = null;
/** Other pages' news, followed one at a time in the order it came. */
let following: Promise<void> = Promise.resolve();

function followOtherPages(): void {
  if (channel || typeof window === "undefined" || typeof BroadcastChannel !== "function") return;
  channel = new BroadcastChannel(CHANNEL_NAME);
  channel.onmessage = (e: MessageEvent<PageMessage>) => {
    const m = e.data;
    if (!m || (m.list !== "desk" && m.list !== "reader") || !Array.isArray(m.puts) || !Array.isArray(m.deletes)) return;
    // One that fails (it can only where there is no window) must not stop the news after it.
    following = following.then(() => takeFromOtherPage(m)).catch(() => {});
  };
}

/** Resolves once this page follows every other page's news heard so far (for tests). */
export function whenOtherPagesFollowed(): Promise<void> {
  return following;
}

function tellOtherPages(list: ScriptList, { puts, deletes }: Omit<PageMessage, "list">): void {
  if (puts.length + deletes.length === 0) return;
  try {
    channel?.postMessage({ list, puts, deletes } satisfies PageMessage);
  } catch {
    // The other pages read the database when they next start.
  }
}

/** Whether this page holds a change of its own to the id that the device may not have yet. */
const ownChangePending = (list: ScriptList, id: string): boolean =>
  dirty[list].has(id) || writing[list].has(id) || unsaved[list].has(id) || ahead[list].has(id);

/**
 * Another page stored these: this page follows what the device holds of them now, read
 * back after the stored lists, without writing or announcing them again. News may come
 * in any order, and late (two pages' writes, each told after its own), so the message's
 * copies could be older than what this page or another stored since; the device's are not.
 * An id this page changed itself and has not yet stored keeps its change.
 */
async function takeFromOtherPage(m: PageMessage): Promise<void> {
  await loaded;
  const code = await writeCodeArrived();
  const ids = [...m.puts.map((r) => r.id), ...m.deletes];
  let stored: Map<string, ListPart>;
  try {
    const entries = await code.loadEntries(ids);
    stored = new Map(ids.map((id) => [id, entries.get(id)?.[m.list] ?? null]));
  } catch {
    // The device can't be read: the message's copies are the best there is.
    stored = new Map<string, ListPart>(m.deletes.map((id) => [id, null]));
    for (const r of m.puts) stored.set(r.id, { order: r.order, script: r.script });
  }
  layParts(
    code,
    m.list,
    [...stored].filter(([id]) => !ownChangePending(m.list, id)),
  );
}

/** Lays stored parts into a list in memory with the write code, and tells its screens when that changed it. */
function layParts(code: WriteCode, list: ScriptList, parts: Iterable<readonly [string, ListPart]>): void {
  const next = code.laidParts(lists[list], parts);
  if (!next) return;
  lists[list] = next;
  notifyList(list);
}

// ---- lists left in local storage ----

function oldListText(key: string): string | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

let oldLists: Promise<void> | null = null;
/** Failed fetches in a row of the old lists' code, and whether its next fetch is set. */
let oldListFailures = 0;
let oldListsAgain = false;

/**
 * Takes in the lists an older version left in local storage, now and whenever an older page
 * writes one, through code fetched only for it: most starts find none.
 */
function followOldLists(): Promise<void> {
  if (typeof window === "undefined") return Promise.resolve();
  return (oldLists ??= import("./legacyList").then(
    (m) => {
      oldListFailures = 0;
      return m.followOldLists(LEGACY_KEYS, {
        rewrite: (list, next) => change(() => setList(list, next(lists[list].scripts))),
        whenSaved: whenScriptsSaved,
        setUnreadable,
        deletedIds: readDeletedIds,
        deletedTexts: readDeletedTexts,
      });
    },
    // Not fetched (offline, or a server's hiccup): the old keys stay, and are looked at again soon.
    () => {
      oldLists = null;
      if (oldListsAgain) return;
      oldListsAgain = true;
      void pauseBeforeRefetch(++oldListFailures).then(() => {
        oldListsAgain = false;
        return followOldLists();
      });
    },
  ));
}

/** Follows the old keys from now on rather than once the first cards are up (for tests). */
export function followOldListsNow(): Promise<void> {
  return followOldLists();
}

/**
 * An old key this page writes itself (nothing of this version does; tests and tools may) is
 * the list as written; another page's write is merged by the old lists' own code.
 */
function followOldKeys(): void {
  if (typeof window === "undefined") return;
  for (const list of LISTS) {
    const key = LEGACY_KEYS[list];
    subscribeStored(key, () => {
      if (isOtherPageWrite()) {
        void followOldLists();
        return;
      }
      const value = readStored<unknown>(key, null);
      if (!Array.isArray(value)) return;
      change(() => setList(list, cleanList(value)));
      void whenScriptsSaved().then(
        () => {
          if (readStored<unknown>(key, null) === value) writeStored(key, undefined);
        },
        () => {},
      );
    });
  }
}


// ---- reading and writing the lists ----

export function readScripts(list: ScriptList): Script[] {
  start();
  return lists[list].scripts;
}

export function getScript(list: ScriptList, id: string): Script | undefined {
  start();
  return lists[list].byId.get(id);
}

/** Writes a list exactly as given (no stamp) and announces it. */
export function writeScripts(list: ScriptList, next: Script[] | Updater<Script[]>, source: ScriptSource): Script[] {
  const before = readScripts(list);
  const after = typeof next === "function" ? next(before) : next;
  let first = true;
  // Over the stored lists, once they are read, an updater works on what they hold.
  change(() => {
    const value = first || typeof next !== "function" ? after : next(lists[list].scripts);
    first = false;
    setList(list, cleanList(value));
  });
  announce({ type: "replace", list, source, before, after });
  return after;
}

function withSaved(current: Script[], script: Script): Script[] {
  const at = current.findIndex((s) => s.id === script.id);
  if (at < 0) return [script, ...current];
  const next = current.slice();
  next[at] = script;
  return next;
}

/** Stores a script as given: a new id at the front, a known one in its place. */
export function saveScript(list: ScriptList, script: Script, source: ScriptSource): Script {
  start();
  change(() => setList(list, withSaved(lists[list].scripts, script)));
  announce({ type: "save", list, source, script });
  return script;
}

/** Removes an id (announced even when nothing was stored under it). */
export function deleteScript(list: ScriptList, id: string, source: ScriptSource): void {
  const script = getScript(list, id);
  if (script)
    change(() =>
      setList(
        list,
        lists[list].scripts.filter((s) => s.id !== id),
      ),
    );
  announce({ type: "delete", list, source, id, script });
}

/** The merge rule: a new id goes to the front; a known one is replaced only by a later `updatedAt`. */
export function mergeNewer(list: Script[], script: Script): Script[] {
  const at = list.findIndex((s) => s.id === script.id);
  if (at < 0) return [script, ...list];
  if (list[at].updatedAt >= script.updatedAt) return list;
  const next = list.slice();
  next[at] = script;
  return next;
}

function subscribeList(list: ScriptList, cb: () => void): () => void {
  listSubscribers[list].add(cb);
  return () => {
    listSubscribers[list].delete(cb);
  };
}

/** A hook over one list and a setter that writes through the library. */
export function useScripts(
  list: ScriptList,
  source: ScriptSource = "user",
): [Script[], (next: Script[] | Updater<Script[]>) => Script[]] {
  const sub = useCallback((cb: () => void) => subscribeList(list, cb), [list]);
  const read = useCallback(() => readScripts(list), [list]);
  const value = useSyncExternalStore(sub, read, read);
  const set = useCallback((next: Script[] | Updater<Script[]>) => writeScripts(list, next, source), [list, source]);
  return [value, set];
}

// The desk and the reader open on their script lists: reading starts with the page, while
// their screens still load, rather than when they first ask. Last in the file, so
// everything the start reaches is defined.
if (typeof window !== "undefined" && /^\/(app|prompter)(\/|$)/.test(window.location?.pathname ?? "")) start();
