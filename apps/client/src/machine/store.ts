// The assistant's own database "norvela-machine": packs, their media files, the
// remembered export folder and the channel record, with the change counter and page hooks.
import { openDB, type IDBPDatabase } from "idb";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { openError, sharedConnection } from "../lib/idbConnection";
import { useStored, type Updater } from "../lib/stored";
import type { ContentPack, Source } from "../packs/model";
import type { StoredFile } from "../record/studioDb";

export type { ContentPack, Source, StoredFile };

export type PieceFormatId = "video" | "short" | "podcast";
export type PlanStatus = "planned" | "scripted" | "made" | "published";
export type PlanRating = "hit" | "ok" | "flop";

export interface Brief {
  channel: string;
  niche: string;
  audience: string;
  tone: string;
  /** Names or addresses separated by new lines or commas. */
  competitors: string;
  goals: string;
}

export interface Lesson {
  id: string;
  text: string;
  at: number;
}

export interface Trend {
  id: string;
  text: string;
  sources: Source[];
  foundAt: number;
}

export interface Idea {
  id: string;
  title: string;
  angle: string;
  why: string;
  format: PieceFormatId;
  sources: Source[];
  /** 1 liked, -1 turned down, 0 not rated. */
  vote: number;
  foundAt: number;
}

export interface PlanResult {
  rating: PlanRating;
  note: string;
  at: number;
}

export interface PlanItem {
  id: string;
  ideaId?: string;
  title: string;
  angle: string;
  format: PieceFormatId;
  /** The local Monday 00:00 of its week, in ms. */
  week: number;
  status: PlanStatus;
  scriptId?: string;
  packId?: string;
  result?: PlanResult;
}

export interface ChannelRecord {
  brief: Brief;
  lessons: Lesson[];
  trends: Trend[];
  ideas: Idea[];
  plan: PlanItem[];
  discoveredAt?: number;
  pagesRead?: number;
}

export const MACHINE_DB_NAME = "norvela-machine";
export const MACHINE_DB_VERSION = 1;
export const MACHINE_OPEN_FAILED = "Couldn’t open Zazavov Ezazare storage on this device.";
export const CLAUDE_KEY_STORAGE = "norvela.machine.key";

const PACKS = "packs";
const FILES = "files";
const HANDLES = "handles";
const KV = "kv";
const FOLDER_KEY = "folder";
const CHANNEL_KEY = "channel";

export function emptyBrief(): Brief {
  return { channel: "", niche: "", audience: "", tone: "", competitors: "", goals: "" };
}

export function emptyChannel(): ChannelRecord {
  return { brief: emptyBrief(), lessons: [], trends: [], ideas: [], plan: [] };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** A stored record laid over the defaults, so fields added since it was written read as their defaults. */
export function channelFromStored(stored: unknown): ChannelRecord {
  const base = emptyChannel();
  if (!isObject(stored)) return base;
  const out = { ...base, ...stored } as ChannelRecord;
  out.brief = { ...base.brief, ...(isObject(stored.brief) ? stored.brief : {}) } as Brief;
  for (const list of ["lessons", "trends", "ideas", "plan"] as const) {
    if (!Array.isArray(out[list])) (out as unknown as Record<string, unknown>)[list] = [];
  }
  return out;
}

// ---- change counter --------------------------------------------------------

let changes = 0;
const listeners: (() => void)[] = [];

export function subscribeMachine(fn: () => void): () => void {
  // A list rather than a set, so one function subscribed twice is called twice, in order.
  const entry = () => fn();
  listeners.push(entry);
  return () => {
    const at = listeners.indexOf(entry);
    if (at >= 0) listeners.splice(at, 1);
  };
}

export function machineChanges(): number {
  return changes;
}

export function notifyMachineChange(): void {
  changes++;
  for (const fn of [...listeners]) fn();
}

/** The change counter's value; the component renders again whenever it moves. */
export function useMachineChanges(): number {
  return useSyncExternalStore(subscribeMachine, machineChanges, machineChanges);
}

// ---- connection ------------------------------------------------------------

type MachineDb = IDBPDatabase<unknown>;

/** Opens the database once per page; a failed attempt is forgotten so the next operation tries again. */
const connection = sharedConnection<MachineDb>(async (forget) => {
  if (typeof indexedDB === "undefined" || !indexedDB) throw new Error(MACHINE_OPEN_FAILED);
  try {
    const db = await openDB(MACHINE_DB_NAME, MACHINE_DB_VERSION, {
      upgrade(db) {
        if (!db.objectStoreNames.contains(PACKS)) db.createObjectStore(PACKS, { keyPath: "id" });
        if (!db.objectStoreNames.contains(FILES)) db.createObjectStore(FILES, { keyPath: "id" });
        if (!db.objectStoreNames.contains(HANDLES)) db.createObjectStore(HANDLES);
        if (!db.objectStoreNames.contains(KV)) db.createObjectStore(KV);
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
    throw openError(err, MACHINE_OPEN_FAILED);
  }
});

export function openMachineStore(): Promise<MachineDb> {
  return connection.open();
}

/** Closes the shared connection; the next operation opens it again. */
export function closeMachineStore(): Promise<void> {
  return connection.close();
}

// Each operation is one request in a transaction of its own on one store.
async function readOne<T>(store: string, key: IDBValidKey): Promise<T | undefined> {
  const db = await openMachineStore();
  return (await db.transaction(store, "readonly").objectStore(store).get(key)) as T | undefined;
}

async function writeOne(store: string, value: unknown, key?: IDBValidKey): Promise<void> {
  const db = await openMachineStore();
  const tx = db.transaction(store, "readwrite");
  await Promise.all([tx.objectStore(store).put(value, key), tx.done]);
}

async function deleteOne(store: string, key: IDBValidKey): Promise<void> {
  const db = await openMachineStore();
  const tx = db.transaction(store, "readwrite");
  await Promise.all([tx.objectStore(store).delete(key), tx.done]);
}

// ---- packs -----------------------------------------------------------------

export async function savePack(pack: ContentPack): Promise<ContentPack> {
  const saved = { ...pack, updatedAt: Date.now() };
  await writeOne(PACKS, saved);
  notifyMachineChange();
  return saved;
}

export function getPack(id: string): Promise<ContentPack | undefined> {
  return readOne<ContentPack>(PACKS, id);
}

export async function listPacks(): Promise<ContentPack[]> {
  const db = await openMachineStore();
  const all = (await db.transaction(PACKS, "readonly").objectStore(PACKS).getAll()) as ContentPack[];
  return all.sort((a, b) => b.updatedAt - a.updatedAt);
}

/** Every media file id a pack may own: its pictures, its narration and its videos. */
export function packFileIds(pack: ContentPack): string[] {
  const ids: string[] = [];
  for (const extra of pack.extras ?? []) ids.push(...(extra.images ?? []));
  if (pack.narration?.fileId) ids.push(pack.narration.fileId);
  for (const video of Object.values(pack.videos ?? {})) if (video?.fileId) ids.push(video.fileId);
  return ids;
}

export async function deletePack(id: string): Promise<void> {
  const pack = await getPack(id);
  await deleteOne(PACKS, id);
  if (pack) {
    for (const fileId of packFileIds(pack)) {
      try {
        await deleteOne(FILES, fileId);
      } catch {
        // A file that is gone already, or one that fails, must not keep the pack alive.
      }
    }
  }
  notifyMachineChange();
}

// ---- files and the export folder -------------------------------------------

export function putMachineFile(file: StoredFile): Promise<void> {
  return writeOne(FILES, file);
}

export function getMachineFile(id: string): Promise<StoredFile | undefined> {
  return readOne<StoredFile>(FILES, id);
}

export function deleteMachineFile(id: string): Promise<void> {
  return deleteOne(FILES, id);
}

export function loadExportFolder<H = FileSystemDirectoryHandle>(): Promise<H | undefined> {
  return readOne<H>(HANDLES, FOLDER_KEY);
}

export function saveExportFolder(handle: unknown): Promise<void> {
  return writeOne(HANDLES, handle, FOLDER_KEY);
}

// ---- channel ---------------------------------------------------------------

export async function loadChannel(): Promise<ChannelRecord> {
  return channelFromStored(await readOne<unknown>(KV, CHANNEL_KEY));
}

export async function saveChannel(record: ChannelRecord): Promise<void> {
  await writeOne(KV, record, CHANNEL_KEY);
  notifyMachineChange();
}

// ---- page hooks ------------------------------------------------------------

function useMounted(): RefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/** All packs, most recently updated first, read again whenever the change counter moves. */
export function usePacks(onError?: (error: unknown) => void): ContentPack[] {
  const version = useMachineChanges();
  const [packs, setPacks] = useState<ContentPack[]>([]);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    let live = true;
    listPacks().then(
      (list) => {
        if (live) setPacks(list);
      },
      (err) => {
        if (live) errorRef.current?.(err);
      },
    );
    return () => {
      live = false;
    };
  }, [version]);
  return packs;
}

export interface PackHandle {
  /** Undefined while loading, null when not found or when no id was given. */
  pack: ContentPack | null | undefined;
  update: (fn: (pack: ContentPack) => ContentPack) => void;
}

type PackChange = (pack: ContentPack) => ContentPack;

// The screens that have a pack open, by id. A job that finishes after its screen closed (a
// narration runs on) hands its change to the screen open now, or to the stored pack, rather
// than saving its own old copy over later edits.
const openPacks = new Map<string, Set<(fn: PackChange) => boolean>>();

function changeClosedPack(id: string, fn: PackChange, onError?: (error: unknown) => void): void {
  for (const apply of openPacks.get(id) ?? []) if (apply(fn)) return;
  getPack(id)
    .then((stored) => (stored ? savePack(fn(stored)) : undefined))
    .catch((err) => onError?.(err));
}

export function usePack(id: string | undefined | null, onError?: (error: unknown) => void): PackHandle {
  const [state, setState] = useState<{ id: string | null; pack: ContentPack | null | undefined }>(() => ({
    id: id ?? null,
    pack: id ? undefined : null,
  }));
  const current = useRef<ContentPack | null | undefined>(state.pack);
  const mounted = useMounted();
  const errorRef = useRef(onError);
  errorRef.current = onError;
  // The id changed since the last render: show loading (or null) at once.
  const key = id ?? null;
  let shown = state;
  if (state.id !== key) {
    shown = { id: key, pack: key ? undefined : null };
    current.current = shown.pack;
    setState(shown);
  }
  useEffect(() => {
    if (!key) return;
    let live = true;
    getPack(key).then(
      (found) => {
        if (!live) return;
        current.current = found ?? null;
        setState({ id: key, pack: found ?? null });
      },
      (err) => {
        if (live) errorRef.current?.(err);
      },
    );
    return () => {
      live = false;
    };
  }, [key]);
  const applyHere = useCallback((fn: PackChange): boolean => {
    const before = current.current;
    if (!before) return false;
    const next = { ...fn(before), updatedAt: Date.now() };
    current.current = next;
    setState((s) => (s.id === next.id ? { id: s.id, pack: next } : s));
    savePack(next).catch((err) => errorRef.current?.(err));
    return true;
  }, []);
  useEffect(() => {
    if (!key) return;
    let open = openPacks.get(key);
    if (!open) openPacks.set(key, (open = new Set()));
    open.add(applyHere);
    return () => {
      open.delete(applyHere);
      if (open.size === 0 && openPacks.get(key) === open) openPacks.delete(key);
    };
  }, [key, applyHere]);
  const update = useCallback(
    (fn: PackChange) => {
      if (mounted.current) {
        applyHere(fn);
        return;
      }
      const packId = current.current?.id;
      if (packId) changeClosedPack(packId, fn, errorRef.current);
    },
    [mounted, applyHere],
  );
  return { pack: shown.pack, update };
}

export interface ChannelHandle {
  /** Undefined until the record has loaded. */
  channel: ChannelRecord | undefined;
  update: (fn: (channel: ChannelRecord) => ChannelRecord) => void;
}

export function useChannel(onError?: (error: unknown) => void): ChannelHandle {
  const [channel, setChannel] = useState<ChannelRecord | undefined>(undefined);
  const current = useRef<ChannelRecord | undefined>(undefined);
  const mounted = useMounted();
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    let live = true;
    loadChannel().then(
      (record) => {
        if (!live) return;
        current.current = record;
        setChannel(record);
      },
      (err) => {
        if (live) errorRef.current?.(err);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const update = useCallback(
    (fn: (channel: ChannelRecord) => ChannelRecord) => {
      const before = current.current;
      if (!before) return;
      const next = fn(before);
      if (next === before) return;
      current.current = next;
      if (mounted.current) setChannel(next);
      saveChannel(next).catch((err) => errorRef.current?.(err));
    },
    [mounted],
  );
  return { channel, update };
}

export function useClaudeKey(): [string, (value: string | Updater<string>) => string] {
  return useStored<string>(CLAUDE_KEY_STORAGE, "");
}
