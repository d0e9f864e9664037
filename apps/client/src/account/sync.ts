// Cloud sync of the desk's scripts: changed ids wait in an outbox, a run pushes
// them against the version each rests on, then pulls what changed on the server
// into the desk's and the reader's lists. Nothing counts as synced before the
// device has stored it.
import { useSyncExternalStore } from "react";
import { readStored, useStored, writeStored } from "../lib/stored";
import {
  addFolders,
  getScript,
  isScriptStored,
  onScriptChange,
  readScripts,
  storeAhead,
  useLibrarySaveProblem,
  whenLibraryLoaded,
  whenScriptsSaved,
  writePulled,
  writeScripts,
  type AheadChange,
  type Script,
  type ScriptChange,
  type ScriptList,
} from "../library/scripts";
import { CONFLICT_SUFFIX } from "../library/twoCopies";
import { getDeskIdentity } from "../link/device";
import { utf8Length, wellFormed } from "../lib/wellFormed";
import { ApiError, API_PATHS, apiFetch, postJson } from "./api";
import {
  NO_REFUSALS,
  REFUSED_KEY,
  readRefusals,
  useSyncRefusals,
  type SyncRefusal,
  type SyncRefusals,
} from "./refusals";
import { readAuth } from "./session";

export const OUTBOX_KEY = "norvela.cloud.outbox";
export const META_KEY = "norvela.cloud.meta";

export const SYNC_DELAY_MS = 1500;
export const SYNC_INTERVAL_MS = 30_000;
export const PUSH_BATCH = 200;
/** The most a push carries; the server takes up to 16 MiB a request. */
export const PUSH_BYTES = 8 << 20;
/** The longest title and text, in UTF-8 bytes, that the server keeps. */
export const SYNC_BODY_LIMIT = 2 << 20;
export const SYNC_TITLE_LIMIT = 2000;
export { CONFLICT_SUFFIX } from "../library/twoCopies";
export const SYNC_LIMIT_TEXT =
  "This script is longer than the 2 MiB of text that sync can carry. It is saved on this computer, but it won’t sync until it’s shorter.";

export interface SyncOutboxEntry {
  deleted: boolean;
  baseVersion: number;
}

export type SyncOutbox = Record<string, SyncOutboxEntry>;

export { REFUSED_KEY, readRefusals, useSyncRefusal, useSyncRefusals } from "./refusals";
export type { SyncRefusal, SyncRefusals } from "./refusals";

export interface SyncMeta {
  userId: string;
  cursor: number | string;
}

export interface SyncChange {
  id: string;
  baseVersion: number;
  deleted: boolean;
  title: string;
  body: string;
  folder: string;
  tags: string[];
  createdAt: number;
  updatedAt: number;
}

export interface ServerScript {
  id: string;
  title: string;
  body: string;
  folder: string;
  tags: string[];
  createdAt: number;
  updatedAt: number;
  version: number;
  deletedAt: number | null;
}

export type SyncState = "idle" | "syncing" | "offline" | "error";

export interface SyncStatus {
  state: SyncState;
  lastSyncedAt: number | null;
  error: string | null;
}

// ---- status ----

let status: SyncStatus = { state: "idle", lastSyncedAt: null, error: null };
const listeners = new Set<() => void>();

export function getSyncStatus(): SyncStatus {
  return status;
}

/** Merges a change into the page's sync status and tells every subscriber. */
export function setSyncStatus(patch: Partial<SyncStatus>): void {
  status = { ...status, ...patch };
  for (const cb of [...listeners]) cb();
}

function subscribe(cb: () => void): () => void {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}

export function useSyncStatus(): SyncStatus {
  return useSyncExternalStore(subscribe, getSyncStatus, getSyncStatus);
}

const EMPTY_OUTBOX: SyncOutbox = {};

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function readOutbox(): SyncOutbox {
  const v = readStored<unknown>(OUTBOX_KEY, EMPTY_OUTBOX);
  return isObject(v) ? (v as SyncOutbox) : EMPTY_OUTBOX;
}

function writeOutbox(update: (cur: SyncOutbox) => SyncOutbox): void {
  writeStored<SyncOutbox>(OUTBOX_KEY, (cur) => update(isObject(cur) ? cur : EMPTY_OUTBOX), EMPTY_OUTBOX);
}

export function readSyncMeta(): SyncMeta | null {
  const v = readStored<unknown>(META_KEY, null);
  return isObject(v) && typeof v.userId === "string" ? (v as unknown as SyncMeta) : null;
}

/** How many scripts wait to be pushed (those set aside as refused do not wait). */
export function useOutboxCount(): number {
  const [outbox] = useStored<SyncOutbox>(OUTBOX_KEY, EMPTY_OUTBOX);
  const refused = useSyncRefusals();
  if (!isObject(outbox)) return 0;
  let n = 0;
  for (const id of Object.keys(outbox)) if (!(id in refused)) n++;
  return n;
}

/** How many scripts wait in the outbox set aside: the server would not take them as they are. */
export function useNotSyncedCount(): number {
  const [outbox] = useStored<SyncOutbox>(OUTBOX_KEY, EMPTY_OUTBOX);
  const refused = useSyncRefusals();
  if (!isObject(outbox)) return 0;
  let n = 0;
  for (const id of Object.keys(refused)) if (id in outbox) n++;
  return n;
}

/** Whether a text is longer than the server keeps (cheap for the usual short text). */
export function overSyncLimit(body: string, limit: number = SYNC_BODY_LIMIT): boolean {
  if (body.length * 3 <= limit) return false;
  return body.length > limit || utf8Length(body) > limit;
}

/** Why the server would refuse this script as it is, or null; such a script is not sent. */
export function localRefusal(script: Script): string | null {
  if (overSyncLimit(String(script.body ?? ""))) return "longer than the 2 MiB of text that sync can carry.";
  if (overSyncLimit(String(script.title ?? ""), SYNC_TITLE_LIMIT)) return "the title is too long to sync.";
  return null;
}

/** How many scripts the library holds in memory only: waiting to be stored on the device, or refused by it. */
export function useUnstoredCount(): number {
  return useLibrarySaveProblem()?.unsaved ?? 0;
}

/**
 * The one-line sync state shown by the desk and the reader; `notSynced` scripts are set aside, never
 * sent; `unstored` scripts are in memory only, so nothing is called saved while there are any.
 */
export function syncStatusText(
  status: SyncStatus,
  pending: number,
  now: number = Date.now(),
  notSynced = 0,
  unstored = 0,
): string {
  if (status.state === "syncing") return "Syncing…";
  if (status.state === "offline") {
    if (unstored) return "Offline · changes not saved on this device yet";
    return pending ? "Offline · changes saved here" : "Offline";
  }
  if (status.state === "error") return "Sync problem · retrying";
  if (pending) return "Waiting to sync";
  if (status.lastSyncedAt == null) return "Not synced yet";
  if (notSynced > 0) return "Synced · " + notSynced + (notSynced === 1 ? " script" : " scripts") + " not synced";
  const minutes = Math.floor((now - status.lastSyncedAt) / 60_000);
  return "Synced · " + (minutes < 1 ? "just now" : `${minutes}m ago`);
}

/** Scripts whose text this page sent lost to another device's: the server kept it as a copy of this title. */
const keptAsCopy = new Map<string, string>();

/** The title of the copy the server made of this page's text of the script, told once; or null. */
export function takeKeptCopy(id: string): string | null {
  const title = keptAsCopy.get(id) ?? null;
  keptAsCopy.delete(id);
  return title;
}

// ---- queueing and scheduling ----

let timer: ReturnType<typeof setTimeout> | null = null;

/** One pending timer per page; each call starts the wait again. */
export function scheduleSync(delay = SYNC_DELAY_MS): void {
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void syncNow();
  }, delay);
}

export function queueScriptSave(scriptId: string): void {
  writeOutbox((cur) => ({ ...cur, [scriptId]: { deleted: false, baseVersion: cur[scriptId]?.baseVersion ?? 0 } }));
  scheduleSync();
}

export function queueScriptDelete(script: { id: string; version?: number }): void {
  const version = script.version;
  if (typeof version === "number" && version > 0) {
    writeOutbox((cur) => ({ ...cur, [script.id]: { deleted: true, baseVersion: version } }));
  } else if (script.id in readOutbox()) {
    // The server never saw it: there is nothing to delete there.
    writeOutbox((cur) => {
      const next = { ...cur };
      delete next[script.id];
      return next;
    });
  }
  scheduleSync();
}

// ---- following the library ----

/** The two ways into the outbox. */
export interface OutboxQueue {
  save(scriptId: string): void;
  remove(script: { id: string; version?: number }): void;
}

const OUTBOX: OutboxQueue = { save: queueScriptSave, remove: queueScriptDelete };

/**
 * What reaches the outbox: the user's saves, deletions and list replacements at
 * the desk, and the reader's own new scripts. What the sync itself and the link
 * write never goes back out.
 */
export function queueLibraryChange(change: ScriptChange, queue: OutboxQueue = OUTBOX): void {
  if (change.list !== "desk" || (change.source !== "user" && change.source !== "reader")) return;
  if (change.type === "save") queue.save(change.script.id);
  else if (change.type === "delete") {
    if (change.script) queue.remove(change.script);
  } else {
    for (const old of change.before) queue.remove(old);
    for (const s of change.after) queue.save(s.id);
  }
}

let following: (() => void) | null = null;

/** Starts feeding the outbox from the library (once per page). */
export function followLibrary(): () => void {
  if (!following) {
    following = onScriptChange((change) => queueLibraryChange(change));
    void whenLibraryLoaded().then(queueNeverSent, () => {});
  }
  return following;
}

/**
 * Whether the server hasn't had this script as it is: it never had it (no version, and never
 * took it as a copy), or it was changed since the copy the server last had.
 */
export function owedToServer(s: Script): boolean {
  if (typeof s.serverUpdatedAt === "number") return s.updatedAt !== s.serverUpdatedAt;
  return !s.version;
}

/**
 * Changes made while this page did not follow the library (the sync comes once the page has
 * painted, and its fetch can fail) are in no outbox: they go now. A script the server never
 * had, or had before its last change, is owed; one it refused waits for its next change.
 */
function queueNeverSent(): void {
  const meta = readSyncMeta();
  const auth = readAuth();
  if (!meta || !auth || meta.userId !== auth.user.id) return;
  const queued = readOutbox();
  const refused = readRefusals();
  const missing = readScripts("desk").filter((s) => owedToServer(s) && !(s.id in queued) && !(s.id in refused));
  if (missing.length === 0) return;
  writeOutbox((cur) => {
    const next = { ...cur };
    for (const s of missing) next[s.id] ??= { deleted: false, baseVersion: 0 };
    return next;
  });
  scheduleSync();
}

/** For tests: stops following the library. */
export function stopFollowingLibrary(): void {
  following?.();
  following = null;
}

// ---- runs ----

let running: Promise<void> | null = null;
let again = false;

/** Single flight: during a run, a call asks for exactly one more run after it. */
export function syncNow(): Promise<void> {
  if (running) {
    again = true;
    return running;
  }
  const run = runSync().finally(() => {
    running = null;
    if (again) {
      again = false;
      void syncNow();
    }
  });
  running = run;
  return run;
}

let started = false;

/** Starts the page's sync loop once: now, every 30 s while visible, on focus and on coming online. */
export function startCloudSync(): void {
  followLibrary();
  if (started || typeof window === "undefined") return;
  started = true;
  void syncNow();
  setInterval(() => {
    if (typeof document === "undefined" || document.visibilityState === "visible") void syncNow();
  }, SYNC_INTERVAL_MS);
  window.addEventListener("focus", () => void syncNow());
  window.addEventListener("online", () => void syncNow());
  window.addEventListener("offline", () => setSyncStatus({ state: "offline" }));
}

/** A request that could not be made at all (no connection, server down, CORS). */
class NetworkError extends Error {}

async function request<T = any>(path: string, init?: RequestInit) {
  try {
    return await apiFetch<T>(path, init);
  } catch (e) {
    if (e instanceof ApiError) throw e;
    throw new NetworkError(e instanceof Error ? e.message : String(e));
  }
}

function browserOffline(): boolean {
  return typeof navigator !== "undefined" && navigator.onLine === false;
}

/** One sync run; never rejects: the outcome lands in the status. */
export async function runSync(): Promise<void> {
  const auth = readAuth();
  if (!auth) return;
  if (browserOffline()) {
    setSyncStatus({ state: "offline" });
    return;
  }
  setSyncStatus({ state: "syncing", error: null });
  // What the last run kept as copies was told by then, or had no editor open to tell it.
  keptAsCopy.clear();
  try {
    await whenLibraryLoaded();
    firstSyncForUser(auth.user.id);
    await pushChanges();
    await pullChanges();
    setSyncStatus({ state: "idle", lastSyncedAt: Date.now() });
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    if (e instanceof ApiError && e.status === 401) setSyncStatus({ state: "idle", error: null });
    else if (e instanceof NetworkError) setSyncStatus({ state: "offline", error: message });
    else setSyncStatus({ state: "error", error: message });
  }
}

/** A library last synced with another account (or never) is offered whole to this one. */
export function firstSyncForUser(userId: string): void {
  const meta = readSyncMeta();
  if (meta && meta.userId === userId) return;
  // A script without a version already counts as 0: only synced ones are rewritten. None is on this server yet.
  const scripts = writeScripts(
    "desk",
    (list) =>
      list.map((s) => {
        if (!s.version && s.serverUpdatedAt === undefined) return s;
        const reset: Script = { ...s, version: 0 };
        delete reset.serverUpdatedAt;
        return reset;
      }),
    "sync",
  );
  const outbox: SyncOutbox = {};
  for (const s of scripts) outbox[s.id] = { deleted: false, baseVersion: 0 };
  writeStored<SyncOutbox>(OUTBOX_KEY, outbox, EMPTY_OUTBOX);
  writeStored<SyncMeta | null>(META_KEY, { userId, cursor: 0 }, null);
  writeStored<SyncRefusals | undefined>(REFUSED_KEY, undefined);
}

/** The change a save sends; text goes as the server can carry it (no lone surrogates). */
export function toSyncChange(script: Script): SyncChange {
  return {
    id: script.id,
    baseVersion: typeof script.version === "number" ? script.version : 0,
    deleted: false,
    title: wellFormed(script.title),
    body: wellFormed(script.body),
    folder: wellFormed(script.folder),
    tags: Array.isArray(script.tags) ? script.tags.map(wellFormed) : [],
    createdAt: script.createdAt,
    updatedAt: script.updatedAt,
  };
}

interface PushResult {
  id: string;
  status: string;
  version: number;
}

function readResults(data: unknown): PushResult[] {
  const results = isObject(data) ? data.results : null;
  if (!Array.isArray(results)) return [];
  return results.filter(
    (r): r is PushResult => isObject(r) && typeof r.id === "string" && typeof r.status === "string",
  );
}

/** What one push round settles: the version each answered id keeps, and the scripts set aside as refused. */
interface PushOutcome {
  kept: Map<string, number>;
  refused: Map<string, SyncRefusal>;
}

/**
 * Sends one round. The server refuses a whole request for one change it can't take, so a
 * refused round is split until the change is found: it is set aside with the server's
 * reason and the others go. Returns how many ids the round settled.
 */
async function pushRound(changes: SyncChange[], out: PushOutcome): Promise<number> {
  let data: unknown;
  try {
    ({ data } = await request(API_PATHS.syncPush, postJson({ deviceName: getDeskIdentity().name, changes })));
  } catch (e) {
    if (!(e instanceof ApiError) || (e.status !== 400 && e.status !== 413)) throw e;
    if (changes.length === 1) {
      const c = changes[0];
      if (c.deleted) throw e;
      out.refused.set(c.id, { updatedAt: c.updatedAt, reason: e.message });
      return 1;
    }
    const half = Math.ceil(changes.length / 2);
    return (await pushRound(changes.slice(0, half), out)) + (await pushRound(changes.slice(half), out));
  }
  let answered = 0;
  for (const r of readResults(data)) {
    const sent = changes.find((c) => c.id === r.id);
    if (!sent) continue;
    out.kept.set(r.id, r.status === "ok" && typeof r.version === "number" ? r.version : 0);
    if (r.status === "conflict" && !sent.deleted) keptAsCopy.set(r.id, sent.title + CONFLICT_SUFFIX);
    answered++;
  }
  return answered;
}

function deletionChange(id: string, entry: SyncOutboxEntry): SyncChange {
  return {
    id,
    baseVersion: Number(entry.baseVersion) || 0,
    deleted: true,
    title: "",
    body: "",
    folder: "",
    tags: [],
    createdAt: 0,
    updatedAt: Date.now(),
  };
}

/**
 * Pushes the outbox in rounds of at most 200 changes (and 8 MiB), each id at most once a
 * run, then gives the desk scripts their versions and updates the outbox once for the
 * whole run, so a large library is written to the device once rather than once a round.
 * A script the server can't take is set aside with its reason until it changes; the rest go.
 */
export async function pushChanges(): Promise<void> {
  const out: PushOutcome = { kept: new Map(), refused: new Map() };
  const sentAt = new Map<string, number>(); // id → updatedAt of a save sent
  const tried = new Set<string>();
  const setAside = readRefusals();
  let failure: unknown = null;
  try {
    for (;;) {
      const outbox = readOutbox();
      const desk = new Map(readScripts("desk").map((s) => [s.id, s]));
      const changes: SyncChange[] = [];
      let bytes = 0;
      let more = false;
      for (const [id, entry] of Object.entries(outbox)) {
        if (!isObject(entry) || tried.has(id)) continue;
        // A save whose script has gone stays queued but is never sent.
        const script = entry.deleted ? undefined : desk.get(id);
        if (!entry.deleted && !script) continue;
        if (script) {
          // Refused as it is: sent again once it changes.
          if (isObject(setAside[id]) && setAside[id].updatedAt === script.updatedAt) continue;
          const reason = localRefusal(script);
          if (reason) {
            out.refused.set(id, { updatedAt: script.updatedAt, reason });
            tried.add(id);
            continue;
          }
        }
        const change = script ? toSyncChange(script) : deletionChange(id, entry);
        const size = utf8Length(JSON.stringify(change));
        if (changes.length === PUSH_BATCH || (changes.length > 0 && bytes + size > PUSH_BYTES)) {
          more = true;
          break;
        }
        changes.push(change);
        bytes += size;
        if (script) sentAt.set(id, script.updatedAt);
      }
      if (changes.length === 0) break;
      for (const c of changes) tried.add(c.id);
      // Nothing settled: try again on the next run. Each id goes once a run, so this ends.
      if ((await pushRound(changes, out)) === 0 || !more) break;
    }
  } catch (e) {
    failure = e;
  }
  // What the server took in the rounds that were answered is recorded even when a later round failed.
  for (const id of [...sentAt.keys()]) if (!out.kept.has(id)) sentAt.delete(id);
  keepRefusals(out);
  const refused = out.kept.size ? await keepPushed(out.kept, sentAt) : null;
  if (failure) throw failure;
  if (refused) throw refused;
}

/** Records the scripts set aside this run, and lets go of those the server took or that left the outbox. */
function keepRefusals({ kept, refused }: PushOutcome): void {
  const cur = readRefusals();
  const outbox = readOutbox();
  const next: SyncRefusals = {};
  let changed = false;
  for (const [id, r] of Object.entries(cur)) {
    if (refused.has(id)) continue;
    if (kept.has(id) || !(id in outbox)) changed = true;
    else next[id] = r;
  }
  for (const [id, r] of refused) {
    next[id] = r;
    changed ||= cur[id]?.reason !== r.reason || cur[id]?.updatedAt !== r.updatedAt;
  }
  if (!changed) return;
  writeStored<SyncRefusals | undefined>(REFUSED_KEY, Object.keys(next).length ? next : undefined, NO_REFUSALS);
}

/** Gives the answered desk scripts their versions and lets their outbox entries go once the device holds them. */
async function keepPushed(kept: Map<string, number>, sentAt: Map<string, number>): Promise<Error | null> {
  // The server has the text sent, under this id or (where it met another) as a copy.
  const had = (s: Script): Script =>
    sentAt.has(s.id)
      ? { ...s, version: kept.get(s.id)!, serverUpdatedAt: sentAt.get(s.id) }
      : { ...s, version: kept.get(s.id)! };
  writeScripts("desk", (cur) => cur.map((s) => (kept.has(s.id) ? had(s) : s)), "sync");
  // The device must hold a script before its entry may go: one it refused stays queued.
  const refused = await whenScriptsSaved().then(
    () => null,
    (e: unknown) => (e instanceof Error ? e : new Error(String(e))),
  );
  const deskNow = new Map(readScripts("desk").map((s) => [s.id, s]));
  writeOutbox((cur) => {
    const next = { ...cur };
    for (const [id, version] of kept) {
      const entry = next[id];
      if (sentAt.has(id)) {
        const script = deskNow.get(id);
        if (script && !isScriptStored("desk", id)) next[id] = { deleted: false, baseVersion: version };
        else if (script && script.updatedAt === sentAt.get(id)) delete next[id];
        else if (script) next[id] = { deleted: false, baseVersion: version };
        // Deleted while the save was on the way: the server now holds it, so delete it there too.
        else if (version > 0) next[id] = { deleted: true, baseVersion: version };
        else delete next[id];
      } else if (!entry || entry.deleted) {
        delete next[id];
      }
    }
    return next;
  });
  return refused;
}

function isString(v: unknown): v is string {
  return typeof v === "string";
}

function isTime(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** A pulled script with the right field types, or null. */
function validServerScript(v: unknown): ServerScript | null {
  if (!isObject(v) || !isString(v.id) || !v.id || !isTime(v.version)) return null;
  if (v.deletedAt !== null && !isTime(v.deletedAt)) return null;
  if (v.deletedAt !== null) return v as unknown as ServerScript;
  if (!isString(v.title) || !isString(v.body) || !isString(v.folder)) return null;
  if (!Array.isArray(v.tags) || !v.tags.every(isString)) return null;
  if (!isTime(v.createdAt) || !isTime(v.updatedAt)) return null;
  return v as unknown as ServerScript;
}

export function fromServerScript(s: ServerScript): Script {
  return {
    id: s.id,
    title: s.title,
    body: s.body,
    folder: s.folder,
    tags: s.tags.slice(),
    createdAt: s.createdAt,
    updatedAt: s.updatedAt,
    version: s.version,
    serverUpdatedAt: s.updatedAt,
  };
}

/** One script object a pulled record: a pull lays in the very scripts it stored ahead. */
const pulledScripts = new WeakMap<ServerScript, Script>();

function scriptOf(p: ServerScript): Script {
  let script = pulledScripts.get(p);
  if (!script) {
    script = fromServerScript(p);
    pulledScripts.set(p, script);
  }
  return script;
}

/** The desk's ids a pull leaves as they are: waiting in the outbox, or changed since the server had them. */
function deskIdsKept(): Set<string> {
  const ids = new Set(Object.keys(readOutbox()));
  for (const s of readScripts("desk")) if (owedToServer(s)) ids.add(s.id);
  return ids;
}

/** What a pulled script makes of a list's copy: the script to hold, null to drop it, undefined to keep it. */
function pulledOver(mine: Script | undefined, p: ServerScript): Script | null | undefined {
  if (p.deletedAt !== null) return mine ? null : undefined;
  const localVersion = mine && typeof mine.version === "number" ? mine.version : 0;
  return !mine || localVersion < p.version ? scriptOf(p) : undefined;
}

/** Lays pulled scripts over a local list: deletions remove, newer versions replace, skipped ids wait. */
export function mergePulled(local: Script[], pulled: ServerScript[], skipIds: Iterable<string> = []): Script[] {
  const skip = new Set(skipIds);
  const byId = new Map<string, Script>();
  for (const s of local) byId.set(s.id, s);
  for (const p of pulled) {
    if (skip.has(p.id)) continue;
    const next = pulledOver(byId.get(p.id), p);
    if (next === null) byId.delete(p.id);
    else if (next) byId.set(p.id, next);
  }
  return [...byId.values()];
}

function sameList(a: Script[], b: Script[]): boolean {
  return a.length === b.length && a.every((s, i) => s === b[i]);
}

/** Scripts pulled and held before they are laid into the lists at once: a large library is laid in a few goes. */
export const PULL_APPLY_MAX = 5000;

const LISTS: readonly ScriptList[] = ["desk", "reader"];

/**
 * Pulls every change since the stored cursor, page by page. Each page is stored on the
 * device as it comes, while the next is fetched; the pages are laid into the lists
 * together (at most 5,000 scripts a go) and the cursor moves on only once the device
 * holds them.
 */
export async function pullChanges(): Promise<void> {
  const meta = readSyncMeta();
  if (!meta) return;
  let cursor = meta.cursor;
  let held: ServerScript[] = [];
  // Each list's copy of an id once the held pages are laid in (null: dropped).
  let pending: Record<ScriptList, Map<string, Script | null>> = { desk: new Map(), reader: new Map() };
  const store = (page: ServerScript[]) => {
    // The rules of the lay, so that it finds these scripts stored as it keeps them.
    const waiting = deskIdsKept();
    const changes: AheadChange[] = [];
    for (const p of page) {
      const change: AheadChange = { id: p.id };
      for (const list of LISTS) {
        if (list === "desk" && waiting.has(p.id)) continue;
        const mine = pending[list].has(p.id) ? (pending[list].get(p.id) ?? undefined) : getScript(list, p.id);
        const next = pulledOver(mine, p);
        if (next === undefined) continue;
        pending[list].set(p.id, next);
        change[list] = next;
      }
      if (change.desk !== undefined || change.reader !== undefined) changes.push(change);
    }
    storeAhead(changes);
  };
  const lay = async () => {
    if (held.length > 0) {
      const desk = readScripts("desk");
      const nextDesk = mergePulled(desk, held, deskIdsKept());
      writePulled("desk", sameList(desk, nextDesk) ? desk : nextDesk);
      const tab = readScripts("reader");
      const nextTab = mergePulled(tab, held);
      writePulled("reader", sameList(tab, nextTab) ? tab : nextTab);
      addFolders(held.filter((s) => s.deletedAt === null).map((s) => s.folder));
      held = [];
      pending = { desk: new Map(), reader: new Map() };
    }
    // The cursor moves on only over what the device has stored; a refused write is pulled again.
    await whenScriptsSaved();
    writeStored<SyncMeta | null>(META_KEY, { ...meta, cursor }, null);
  };
  for (;;) {
    let data: unknown;
    try {
      ({ data } = await request(API_PATHS.syncPull + "?since=" + encodeURIComponent(String(cursor))));
    } catch (e) {
      // The pages before are stored already: the lists show them and the cursor moves over them.
      if (held.length > 0) await lay().catch(() => {});
      throw e;
    }
    const raw = isObject(data) && Array.isArray(data.scripts) ? data.scripts : [];
    const page: ServerScript[] = [];
    for (const s of raw) {
      const valid = validServerScript(s);
      if (valid) page.push(valid);
    }
    store(page);
    held.push(...page);
    const next = isObject(data) ? data.cursor : undefined;
    const valid = isTime(next) || (isString(next) && next !== "");
    // Stop on the last page, and also when a page would not move the cursor on.
    const last = !(isObject(data) && data.more === true) || !valid || next === cursor;
    if (valid) cursor = next;
    if (last || held.length >= PULL_APPLY_MAX) await lay();
    if (last) return;
  }
}
