// The Studio database "norvela-studio": takes, recorder chunks, media files and
// edits, their records and defaults, and the change counter that views follow.

import { useSyncExternalStore } from "react";
import { openError, sharedConnection } from "../lib/idbConnection";
import type { TakeTimeline } from "./timeline";

export type TakeStatus = "recording" | "ready";
export type AngleSync = "sound" | "clock" | "none";

export interface Angle {
  id: string;
  name: string;
  mime: string;
  width: number;
  height: number;
  size: number;
  duration: number;
  /** The angle's own time that matches take time t is t + offset. */
  offset: number;
  synced: AngleSync;
  camera?: number;
}

export interface TakeScreen {
  mime: string;
  width: number;
  height: number;
  size: number;
  sound: boolean;
}

/** The crew a take was filmed for, when this device was one of its cameras. */
export interface TakeCrew {
  camera: number;
  hub: string;
  /** The hub's crew address (its tab's); takes filmed before it was kept have none and are not sent again. */
  hubId?: string;
  /** The hub's device, when it named one: any tab of that device takes the take. */
  hubDevice?: string;
  /** The hub said it kept the video. */
  kept?: boolean;
  /** The hub refused the video, and why. */
  refused?: string;
}

export interface Take {
  id: string;
  scriptId: string;
  title: string;
  scriptBody: string;
  createdAt: number;
  duration: number;
  mime: string;
  width: number;
  height: number;
  size: number;
  status: TakeStatus;
  timeline: TakeTimeline;
  thumb?: Blob;
  screen?: TakeScreen;
  camera?: boolean;
  angles?: Angle[];
  /** Set on a take this device filmed as another device's camera; older takes have none. */
  crew?: TakeCrew;
}

export interface StoredFile {
  id: string;
  name: string;
  type: string;
  blob: Blob;
  profile?: unknown;
}

export interface RecorderChunk {
  takeId: string;
  n: number;
  blob: Blob;
  /** Seconds of media the file holds once this slice is in, where the recorder knows. */
  end?: number;
  /** When the recorder made the slice (ms since the epoch). */
  at?: number;
}

/** What the recorder knows of a slice besides its bytes. */
export type ChunkMark = Pick<RecorderChunk, "end" | "at">;

export type Aspect = "16:9" | "9:16" | "1:1";
export type AudioPreset = "off" | "natural" | "broadcast" | "warm";

export interface AudioSettings {
  preset: AudioPreset;
  denoise: boolean;
  normalize: boolean;
}

export type BubbleCorner = "tl" | "tr" | "bl" | "br";
export type BubbleSize = "s" | "m" | "l";
export type BubbleShape = "circle" | "rounded";

export interface BubbleSettings {
  show: boolean;
  corner: BubbleCorner;
  size: BubbleSize;
  shape: BubbleShape;
}

export interface ScreenSettings {
  fit: "fit" | "fill";
  sound: boolean;
}

export interface CaptionSettings {
  on: boolean;
  style: "bar" | "bold";
}

export interface CleanupSettings {
  fillers: boolean;
  pauses: boolean;
  retakes: boolean;
}

export interface StorageEstimate {
  used: number;
  quota: number;
}

/** A stretch of take time, in seconds. */
export interface TimeSpan {
  start: number;
  end: number;
}

export type LayoutId = "bubble" | "screen" | "camera" | `angle:${string}`;

export interface LayoutSection {
  id: string;
  start: number;
  end: number;
  layout: LayoutId;
}

export interface Clip {
  id: string;
  takeId: string;
  manualCuts: TimeSpan[];
  restored: string[];
  layouts?: LayoutSection[];
  cues?: "auto" | "edited";
}

export interface Overlay {
  id: string;
  fileId: string;
  kind: "image" | "video";
  name: string;
  start: number;
  length: number;
  layout: "full" | "pip";
}

export interface VoiceOver {
  id: string;
  fileId: string;
  text: string;
  voice: string;
  speed: number;
  start: number;
  length: number;
  speaker?: string;
}

export interface MusicTrack {
  fileId: string;
  name: string;
  volume: number;
}

export interface Project {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  aspect: Aspect;
  clips: Clip[];
  overlays: Overlay[];
  music: MusicTrack | null;
  captions: CaptionSettings;
  cleanup: CleanupSettings;
  audio?: AudioSettings;
  voiceovers?: VoiceOver[];
  bubble?: BubbleSettings;
  screen?: ScreenSettings;
}

export const DEFAULT_AUDIO_SETTINGS: Readonly<AudioSettings> = Object.freeze({
  preset: "natural",
  denoise: false,
  normalize: true,
});

export const DEFAULT_BUBBLE_SETTINGS: Readonly<BubbleSettings> = Object.freeze({
  show: true,
  corner: "bl",
  size: "m",
  shape: "circle",
});

export const DEFAULT_SCREEN_SETTINGS: Readonly<ScreenSettings> = Object.freeze({
  fit: "fit",
  sound: true,
});

const DEFAULT_CAPTIONS: Readonly<CaptionSettings> = Object.freeze({ on: true, style: "bar" });
const DEFAULT_CLEANUP: Readonly<CleanupSettings> = Object.freeze({ fillers: true, pauses: true, retakes: true });

export const STUDIO_DB_NAME = "norvela-studio";
export const STUDIO_DB_VERSION = 1;
export const STUDIO_OPEN_FAILED = "Couldn’t open Studio storage on this device.";

// ---- ids and readers ------------------------------------------------------

export function screenFileId(takeId: string): string {
  return `${takeId}:screen`;
}

export function angleFileId(takeId: string, angleId: string): string {
  return `${takeId}:angle:${angleId}`;
}

export function projectAudio(project: Project): AudioSettings {
  return project.audio ?? { ...DEFAULT_AUDIO_SETTINGS };
}

export function projectBubble(project: Project): BubbleSettings {
  return project.bubble ?? { ...DEFAULT_BUBBLE_SETTINGS };
}

export function projectScreen(project: Project): ScreenSettings {
  return project.screen ?? { ...DEFAULT_SCREEN_SETTINGS };
}

// ---- constructors ----------------------------------------------------------

export function newProjectFromTake(take: Take): Project {
  const now = Date.now();
  const picture = take.screen ?? take;
  const project: Project = {
    id: crypto.randomUUID(),
    title: take.title,
    createdAt: now,
    updatedAt: now,
    aspect: picture.height > picture.width ? "9:16" : "16:9",
    clips: [{ id: crypto.randomUUID(), takeId: take.id, manualCuts: [], restored: [] }],
    overlays: [],
    music: null,
    captions: { ...DEFAULT_CAPTIONS },
    cleanup: { ...DEFAULT_CLEANUP },
    audio: { ...DEFAULT_AUDIO_SETTINGS },
    voiceovers: [],
  };
  if (take.screen) {
    project.bubble = { ...DEFAULT_BUBBLE_SETTINGS };
    project.screen = { ...DEFAULT_SCREEN_SETTINGS };
  }
  return project;
}

export function newVoiceOverProject(title: string, voiceovers: VoiceOver[]): Project {
  const now = Date.now();
  return {
    id: crypto.randomUUID(),
    title,
    createdAt: now,
    updatedAt: now,
    aspect: "16:9",
    clips: [],
    overlays: [],
    music: null,
    captions: { ...DEFAULT_CAPTIONS },
    cleanup: { ...DEFAULT_CLEANUP },
    audio: { ...DEFAULT_AUDIO_SETTINGS },
    voiceovers,
  };
}

// ---- change counter --------------------------------------------------------

/** Pages of one profile tell each other here that they changed a take or a project. */
export const STUDIO_CHANGE_CHANNEL = "norvela-studio";

let version = 0;
const listeners = new Set<() => void>();
let channel: BroadcastChannel | null | undefined;

/** The channel to the profile's other pages, opened on first use; null where there is none. */
function otherPages(): BroadcastChannel | null {
  if (channel !== undefined) return channel;
  channel = null;
  if (typeof BroadcastChannel !== "function") return null;
  try {
    channel = new BroadcastChannel(STUDIO_CHANGE_CHANNEL);
  } catch {
    return null;
  }
  channel.onmessage = () => countChange();
  // Node keeps a process alive for an open channel; a page has no such thing.
  (channel as { unref?: () => void }).unref?.();
  return channel;
}

function countChange(): void {
  version++;
  for (const fn of [...listeners]) fn();
}

function bump(): void {
  countChange();
  try {
    otherPages()?.postMessage("changed");
  } catch {
    // The other pages see it when they next read.
  }
}

export function subscribeStudio(fn: () => void): () => void {
  // A view that follows the store follows every page's writes, not only this one's.
  otherPages();
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

export function studioVersion(): number {
  return version;
}

/** Re-renders on every change of a take or a project, made in any page of the profile; returns the counter. */
export function useStudioVersion(): number {
  return useSyncExternalStore(subscribeStudio, studioVersion, studioVersion);
}

// ---- connection ------------------------------------------------------------

const TAKES = "takes";
const CHUNKS = "chunks";
const FILES = "files";
const PROJECTS = "projects";

const connection = sharedConnection<IDBDatabase>(
  (forget) =>
    new Promise<IDBDatabase>((resolve, reject) => {
      if (typeof indexedDB === "undefined" || !indexedDB) {
        reject(new Error(STUDIO_OPEN_FAILED));
        return;
      }
      let request: IDBOpenDBRequest;
      try {
        request = indexedDB.open(STUDIO_DB_NAME, STUDIO_DB_VERSION);
      } catch (err) {
        reject(openError(err, STUDIO_OPEN_FAILED));
        return;
      }
      request.onupgradeneeded = () => {
        const db = request.result;
        if (!db.objectStoreNames.contains(TAKES)) db.createObjectStore(TAKES, { keyPath: "id" });
        if (!db.objectStoreNames.contains(CHUNKS)) db.createObjectStore(CHUNKS, { keyPath: ["takeId", "n"] });
        if (!db.objectStoreNames.contains(FILES)) db.createObjectStore(FILES, { keyPath: "id" });
        if (!db.objectStoreNames.contains(PROJECTS)) db.createObjectStore(PROJECTS, { keyPath: "id" });
      };
      request.onsuccess = () => {
        const db = request.result;
        // Another page asking for a newer version, or the browser dropping the
        // connection: let go, and the next call opens afresh.
        db.onversionchange = () => {
          db.close();
          forget();
        };
        db.onclose = () => forget();
        resolve(db);
      };
      request.onerror = () => reject(openError(request.error, STUDIO_OPEN_FAILED));
    }),
);

function open(): Promise<IDBDatabase> {
  return connection.open();
}

/** Closes the shared connection; the next operation opens it again. */
export function closeStudioDb(): Promise<void> {
  return connection.close();
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

// Writes count as done only once their transaction has committed.
function committed(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    const aborted = () => new DOMException("Transaction aborted", "AbortError");
    tx.oncomplete = () => resolve();
    // A request's error reaches here before the transaction has one of its own.
    tx.onerror = (ev) => reject(tx.error ?? (ev.target as IDBRequest | null)?.error ?? aborted());
    tx.onabort = () => reject(tx.error ?? aborted());
  });
}

async function readOne<T>(store: string, key: IDBValidKey): Promise<T | undefined> {
  const db = await open();
  return request(db.transaction(store, "readonly").objectStore(store).get(key) as IDBRequest<T | undefined>);
}

async function readAll<T>(store: string): Promise<T[]> {
  const db = await open();
  return request(db.transaction(store, "readonly").objectStore(store).getAll() as IDBRequest<T[]>);
}

async function writeOne(store: string, value: unknown): Promise<void> {
  const db = await open();
  const tx = db.transaction(store, "readwrite");
  const done = committed(tx);
  tx.objectStore(store).put(value);
  tx.commit?.();
  await done;
}

async function deleteOne(store: string, key: IDBValidKey | IDBKeyRange): Promise<void> {
  const db = await open();
  const tx = db.transaction(store, "readwrite");
  const done = committed(tx);
  tx.objectStore(store).delete(key);
  await done;
}

function chunkRange(fileId: string): IDBKeyRange {
  return IDBKeyRange.bound([fileId, 0], [fileId, Number.MAX_SAFE_INTEGER]);
}

// ---- takes -----------------------------------------------------------------

export async function putTake(take: Take): Promise<void> {
  await writeOne(TAKES, take);
  bump();
}

export function getTake(id: string): Promise<Take | undefined> {
  return readOne<Take>(TAKES, id);
}

export async function listTakes(): Promise<Take[]> {
  const takes = await readAll<Take>(TAKES);
  return takes.sort((a, b) => b.createdAt - a.createdAt);
}

export async function putChunk(fileId: string, n: number, blob: Blob, mark?: ChunkMark): Promise<void> {
  const chunk: RecorderChunk = { takeId: fileId, n, blob, ...mark };
  await writeOne(CHUNKS, chunk);
}

/** What the latest stored slice of a file says of it (its bytes left out), or null when none is stored. */
export async function lastChunkMark(fileId: string): Promise<ChunkMark | null> {
  const db = await open();
  const cursor = await request(
    db.transaction(CHUNKS, "readonly").objectStore(CHUNKS).openCursor(chunkRange(fileId), "prev"),
  );
  if (!cursor) return null;
  const { end, at } = cursor.value as RecorderChunk;
  return { end, at };
}

// How much of a stored blob is read at a time, and how much is held in the page before it
// is handed to a blob, while a file is joined.
const JOIN_PIECE_BYTES = 8 * 1024 * 1024;
const JOIN_HELD_BYTES = 64 * 1024 * 1024;

// Copies blobs' bytes into one new blob a piece at a time, so an hour-long take never sits in
// the page's memory at once. A blob in `asIs` (made in this page from bytes it holds, so
// leaning on no stored record) and a blob that can't be read here (a test double of another
// realm) join as they are.
export async function joinBytes(
  blobs: Blob[],
  type: string,
  pieceBytes = JOIN_PIECE_BYTES,
  holdBytes = JOIN_HELD_BYTES,
  asIs: ReadonlySet<Blob> = new Set(),
): Promise<Blob> {
  let out = new Blob([], { type });
  let held: BlobPart[] = [];
  let heldBytes = 0;
  const hand = () => {
    out = new Blob([out, ...held], { type });
    held = [];
    heldBytes = 0;
  };
  for (const blob of blobs) {
    if (asIs.has(blob)) {
      held.push(blob);
      continue;
    }
    let first: ArrayBuffer;
    try {
      first = await blob.slice(0, pieceBytes).arrayBuffer();
    } catch {
      held.push(blob);
      continue;
    }
    held.push(first);
    heldBytes += first.byteLength;
    for (let at = first.byteLength; at < blob.size; at += pieceBytes) {
      if (heldBytes >= holdBytes) hand();
      const piece = await blob.slice(at, at + pieceBytes).arrayBuffer();
      held.push(piece);
      heldBytes += piece.byteLength;
    }
    if (heldBytes >= holdBytes) hand();
  }
  hand();
  return out;
}

/**
 * Writes several chunks of one file in a single transaction (one commit instead
 * of one per chunk): either all of them are stored or none is. "relaxed" suits
 * bytes that another copy backs until they are joined: the commit doesn't wait
 * for the disk.
 */
export async function putChunks(
  fileId: string,
  chunks: readonly { n: number; blob: Blob }[],
  durability: IDBTransactionDurability = "default",
): Promise<void> {
  const db = await open();
  const tx = db.transaction(CHUNKS, "readwrite", { durability });
  const done = committed(tx);
  try {
    const store = tx.objectStore(CHUNKS);
    for (const { n, blob } of chunks) store.put({ takeId: fileId, n, blob } satisfies RecorderChunk);
  } catch (err) {
    // A put refused outright must not let the earlier ones commit on their own.
    try {
      tx.abort();
    } catch {
      // Already finished.
    }
    done.catch(() => {});
    throw err;
  }
  tx.commit?.();
  await done;
}

/**
 * Joins the stored slices of one file in order into a single "take" file and
 * drops the slices. With no slices an existing file is kept as it is: a
 * finished take whose page closed before it was marked ready must survive.
 *
 * The file is built from the slices' bytes, not from the stored slices themselves:
 * WebKit keeps a stored blob made of other stored blobs as links to their data, which
 * goes when the slices are deleted. The slices go only once the file is in. `inPage`
 * gives blobs of chunks (by number) that the caller stored itself from bytes it still holds:
 * those join as they are, which spares reading them back, and lean on no stored record.
 * With `keepChunks` the file is written and the slices stay, for the caller to drop with
 * `deleteChunks` once it has answered whoever waits for the file (deleting a large file's
 * slices takes longer than writing the file); until then, joining again would repeat them.
 * `into` names the file the slices become, when not their own: a staged video joins
 * straight into the file it is kept as, so its bytes are written once.
 */
export async function assembleChunks(
  fileId: string,
  mime: string,
  inPage?: ReadonlyMap<number, Blob>,
  keepChunks = false,
  into: { id: string; name: string } = { id: fileId, name: "take" },
): Promise<Blob> {
  const db = await open();
  const read = db.transaction([CHUNKS, FILES], "readonly");
  const chunkStore = read.objectStore(CHUNKS);
  const fileStore = read.objectStore(FILES);
  let found: RecorderChunk[] | null = null;
  let before: StoredFile | undefined;
  if (inPage && inPage.size > 0) {
    // Handing each stored blob back to the page takes a good part of a join: when the page
    // holds every chunk there is and no file was joined before, the keys are all it needs.
    const keys = (await request(chunkStore.getAllKeys(chunkRange(fileId)))) as [string, number][];
    const earlier = await request(fileStore.count(into.id));
    if (keys.length > 0 && earlier === 0 && keys.every(([, n]) => inPage.has(n))) {
      found = keys.map(([, n]) => ({ takeId: fileId, n, blob: inPage.get(n)! }));
    }
  }
  if (!found) {
    found = await request(chunkStore.getAll(chunkRange(fileId)) as IDBRequest<RecorderChunk[]>);
    before = await request(fileStore.get(into.id) as IDBRequest<StoredFile | undefined>);
  }
  if (found.length === 0) {
    if (before) return before.blob;
    const empty = new Blob([], { type: mime });
    await writeOne(FILES, { id: into.id, name: into.name, type: mime, blob: empty } satisfies StoredFile);
    return empty;
  }
  found.sort((a, b) => a.n - b.n);
  // A chunk whose bytes the caller still holds joins from those instead of being read back.
  const held = new Set<Blob>();
  const parts = found.map((c) => {
    const own = inPage?.get(c.n);
    if (!own || own.size !== c.blob.size) return c.blob;
    held.add(own);
    return own;
  });
  // Slices left after an earlier join (a recovery from another tab while this one
  // still recorded) carry on that file rather than replace its start.
  const result = await joinBytes([...(before ? [before.blob] : []), ...parts], mime, undefined, undefined, held);
  // The file and the end of its slices in one commit: never both, never neither.
  const tx = db.transaction([CHUNKS, FILES], "readwrite");
  const done = committed(tx);
  tx.objectStore(FILES).put({ id: into.id, name: into.name, type: mime, blob: result } satisfies StoredFile);
  // Only the slices joined here: one written meanwhile stays for the next join.
  if (!keepChunks) tx.objectStore(CHUNKS).delete(IDBKeyRange.bound([fileId, 0], [fileId, found[found.length - 1].n]));
  tx.commit?.();
  await done;
  return result;
}

/** Drops a file's slices numbered up to `last` (those a join with `keepChunks` left). */
export async function deleteChunks(fileId: string, last: number): Promise<void> {
  const db = await open();
  const tx = db.transaction(CHUNKS, "readwrite");
  const done = committed(tx);
  tx.objectStore(CHUNKS).delete(IDBKeyRange.bound([fileId, 0], [fileId, last]));
  tx.commit?.();
  await done;
}

/** Deletes a file and every slice stored under its id, in one commit. */
export async function deleteFileWithChunks(fileId: string): Promise<void> {
  const db = await open();
  const tx = db.transaction([FILES, CHUNKS], "readwrite");
  const done = committed(tx);
  tx.objectStore(FILES).delete(fileId);
  tx.objectStore(CHUNKS).delete(chunkRange(fileId));
  await done;
}

export async function deleteTake(id: string): Promise<void> {
  const take = await getTake(id);
  try {
    await deleteOne(TAKES, id);
    const ids = [id, screenFileId(id), ...(take?.angles ?? []).map((a) => angleFileId(id, a.id))];
    for (const fileId of ids) await deleteFileWithChunks(fileId);
  } finally {
    // The take record may already be gone even if a file delete failed.
    bump();
  }
}

// ---- files -----------------------------------------------------------------

export function putStudioFile(file: StoredFile): Promise<void> {
  return writeOne(FILES, file);
}

export function getStudioFile(id: string): Promise<StoredFile | undefined> {
  return readOne<StoredFile>(FILES, id);
}

export function deleteStudioFile(id: string): Promise<void> {
  return deleteOne(FILES, id);
}

// ---- projects --------------------------------------------------------------

export async function putProject(project: Project): Promise<void> {
  await writeOne(PROJECTS, { ...project, updatedAt: Date.now() });
  bump();
}

export function getProject(id: string): Promise<Project | undefined> {
  return readOne<Project>(PROJECTS, id);
}

export async function listProjects(): Promise<Project[]> {
  const projects = await readAll<Project>(PROJECTS);
  return projects.sort((a, b) => b.updatedAt - a.updatedAt);
}

export async function deleteProject(id: string): Promise<void> {
  const project = await getProject(id);
  await deleteOne(PROJECTS, id);
  bump();
  if (!project) return;
  const fileIds = [
    ...(project.overlays ?? []).map((o) => o.fileId),
    ...(project.music ? [project.music.fileId] : []),
    ...(project.voiceovers ?? []).map((v) => v.fileId),
  ];
  for (const fileId of fileIds) {
    try {
      await deleteStudioFile(fileId);
    } catch {
      // Media left behind costs space, not correctness.
    }
  }
}

// ---- storage ---------------------------------------------------------------

export async function persistStorage(): Promise<void> {
  try {
    await navigator.storage?.persist?.();
  } catch {
    // Unavailable or refused: the browser keeps its own rules.
  }
}

/** Bytes the Studio's own records hold: every stored file, recorder chunk and take thumbnail. */
export async function studioStoredBytes(): Promise<number> {
  const [files, chunks, takes] = await Promise.all([
    readAll<StoredFile>(FILES),
    readAll<RecorderChunk>(CHUNKS),
    readAll<Take>(TAKES),
  ]);
  let bytes = 0;
  for (const f of files) bytes += f.blob?.size ?? 0;
  for (const c of chunks) bytes += c.blob?.size ?? 0;
  for (const t of takes) bytes += t.thumb?.size ?? 0;
  return bytes;
}

export async function estimateStorage(): Promise<StorageEstimate | null> {
  try {
    const est = await navigator.storage?.estimate?.();
    if (!est || !est.quota) return null;
    return { used: est.usage ?? 0, quota: est.quota };
  } catch {
    return null;
  }
}
