// The pack's file list and its three ways out: the desktop host, a picked folder, or a ZIP download.
import { getMachineFile, loadExportFolder, saveExportFolder } from "../machine/store";
import { formatDuration } from "../lib/script";
import {
  cleanFolderName,
  motionScenes,
  outputFormats,
  packFolderName,
  postingMarkdown,
  sceneFolderName,
  sceneTimeline,
  sourcesMarkdown,
  timedSections,
  type ContentPack,
  type OutputFormatId,
  type Scene,
} from "./model";
import { sceneComposition, sceneProjectFiles, scenesReadme } from "./scenes";
import { buildZip } from "./zip";

export type PackFileKind = "Markdown" | "Text" | "Picture" | "Scene" | "Settings" | "Audio (AI voice)" | "Video";

export interface PackFileEntry {
  path: string;
  data: Uint8Array;
  kind: PackFileKind;
  ready: boolean;
}

export type PackSaveMode = "desktop" | "picker" | "zip";

export interface PackSaveResult {
  where: string;
  path?: string;
}

/** A directory picker the user dismissed: the save ends without a message. */
export class PackSaveCancelled extends Error {
  constructor() {
    super("The folder choice was cancelled.");
    this.name = "PackSaveCancelled";
  }
}

export const PACK_SAVE_FAILED = "The pack couldn’t be saved.";
export const SCENE_WIDTH = 1920;
export const SCENE_HEIGHT = 1080;
export const PICKER_ID = "norvela-packs";
export const ZIP_URL_LIFETIME_MS = 10_000;

const encoder = new TextEncoder();
const utf8 = (text: string) => encoder.encode(text);
const two = (n: number) => String(n).padStart(2, "0");

const PICTURE_EXTENSIONS: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/webp": "webp",
  "image/gif": "gif",
  "image/svg+xml": "svg",
};

export function pictureExtension(type: string | undefined): string {
  return PICTURE_EXTENSIONS[(type ?? "").toLowerCase()] ?? "png";
}

/** A draft counts as written once it holds more than white space. */
export function isWritten(pack: Pick<ContentPack, "drafts">, id: OutputFormatId): boolean {
  const draft = pack.drafts?.[id];
  return typeof draft === "string" && draft.trim() !== "";
}

export function switchedOnOutputs(pack: Pick<ContentPack, "outputs">) {
  return outputFormats.filter((f) => pack.outputs?.[f.id]);
}

/** The motion scenes of an export: the timeline at reading pace, not the narrated one. */
export function exportScenes(pack: Pick<ContentPack, "body" | "wpm" | "facts" | "extras" | "transitions">): Scene[] {
  return motionScenes(sceneTimeline(timedSections(pack.body, pack.wpm), pack.facts, pack.extras, pack.transitions));
}

// Stored names come from records on this device; keep them to one plain component all the same.
function storedName(name: string | undefined, fallback: string): string {
  const last = String(name ?? "").split(/[\\/]/).pop() ?? "";
  return cleanFolderName(last, 120) || fallback;
}

async function storedBytes(id: string | undefined): Promise<{ name: string; type: string; data: Uint8Array } | null> {
  if (!id) return null;
  const file = await getMachineFile(id);
  if (!file?.blob) return null;
  return { name: file.name, type: file.type, data: new Uint8Array(await file.blob.arrayBuffer()) };
}

export function sceneReadmeLine(folder: string, scene: Pick<Scene, "start" | "end">): string {
  return `${folder}  ·  goes at ${formatDuration(scene.start)} for ${Math.round(scene.end - scene.start)}s`;
}

export async function packFiles(pack: ContentPack): Promise<PackFileEntry[]> {
  const files: PackFileEntry[] = [];
  const written: OutputFormatId[] = [];
  for (const f of switchedOnOutputs(pack)) {
    const ready = isWritten(pack, f.id);
    if (ready) written.push(f.id);
    files.push({
      path: `${f.folder}/${f.file}`,
      data: ready ? utf8(pack.drafts[f.id] + "\n") : new Uint8Array(0),
      kind: f.file.endsWith(".md") ? "Markdown" : "Text",
      ready,
    });
  }

  const scenes = exportScenes(pack);
  const readme: string[] = [];
  let facts = 0;
  for (const [i, scene] of scenes.entries()) {
    const folder = sceneFolderName(scene, i + 1);
    const base = `Motion scenes/${folder}/`;
    if (scene.type === "fact") facts++;
    const images: string[] = [];
    if (scene.type === "orbit") {
      const ids = scene.extra?.images ?? [];
      for (const [k, id] of ids.entries()) {
        const picture = await storedBytes(id);
        if (!picture) continue;
        const rel = `assets/picture-${k + 1}.${pictureExtension(picture.type)}`;
        images.push(rel);
        files.push({ path: base + rel, data: picture.data, kind: "Picture", ready: true });
      }
    }
    const page = sceneComposition(scene, { width: SCENE_WIDTH, height: SCENE_HEIGHT, brand: pack.brand, images }, two(facts));
    files.push({ path: base + "index.html", data: utf8(page), kind: "Scene", ready: true });
    for (const p of sceneProjectFiles(folder, pack.createdAt)) {
      files.push({ path: base + p.path, data: utf8(p.text), kind: "Settings", ready: true });
    }
    readme.push(sceneReadmeLine(folder, scene));
  }
  if (scenes.length > 0) {
    files.push({ path: "Motion scenes/README.md", data: utf8(scenesReadme(readme)), kind: "Markdown", ready: true });
  }

  const narration = await storedBytes(pack.narration?.fileId);
  if (narration) {
    files.push({ path: `Audio/${storedName(narration.name, "narration.wav")}`, data: narration.data, kind: "Audio (AI voice)", ready: true });
  }
  const videos = Object.values(pack.videos ?? {})
    .filter((v) => v !== undefined)
    .sort((a, b) => a.at - b.at);
  for (const v of videos) {
    const video = await storedBytes(v.fileId);
    if (video) files.push({ path: `Video/${storedName(video.name, "video.mp4")}`, data: video.data, kind: "Video", ready: true });
  }

  files.push({ path: "script.txt", data: utf8(`${pack.title}\n\n${pack.body}\n`), kind: "Text", ready: true });
  files.push({ path: "sources.md", data: utf8(sourcesMarkdown(pack)), kind: "Markdown", ready: true });
  files.push({ path: "POSTING.md", data: utf8(postingMarkdown(pack, written, scenes.length)), kind: "Markdown", ready: true });
  return files;
}

/** The parts of a pack its file list is made from; a list built from another signature is stale. */
export function packFilesSignature(pack: ContentPack): string {
  return JSON.stringify([
    pack.id,
    pack.title,
    pack.body,
    pack.wpm,
    pack.createdAt,
    pack.outputs,
    pack.drafts,
    pack.facts,
    pack.extras,
    pack.transitions,
    pack.brand,
    pack.narration?.fileId ?? null,
    pack.narration?.at ?? null,
    pack.videos ?? null,
  ]);
}

// ---------- saving ----------

interface HostBridge {
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
}

function hostBridge(): HostBridge | null {
  if (typeof window === "undefined") return null;
  const bridge = (window as unknown as { __NORVELA__?: Partial<HostBridge> }).__NORVELA__;
  return bridge && typeof bridge.invoke === "function" ? (bridge as HostBridge) : null;
}

type PickerWindow = Window & {
  showDirectoryPicker?: (options: { id: string; mode: "readwrite"; startIn: "documents" }) => Promise<FileSystemDirectoryHandle>;
};

export function packSaveMode(): PackSaveMode {
  if (hostBridge()) return "desktop";
  if (typeof window !== "undefined" && typeof (window as PickerWindow).showDirectoryPicker === "function") return "picker";
  return "zip";
}

type PermissionHandle = FileSystemDirectoryHandle & {
  queryPermission?: (d: { mode: "readwrite" }) => Promise<PermissionState>;
  requestPermission?: (d: { mode: "readwrite" }) => Promise<PermissionState>;
};

async function exportDirectory(pickAnew: boolean): Promise<FileSystemDirectoryHandle> {
  let handle: PermissionHandle | undefined;
  if (!pickAnew) {
    try {
      handle = await loadExportFolder<PermissionHandle>();
    } catch {
      handle = undefined;
    }
  }
  if (handle) {
    let state: PermissionState = "prompt";
    try {
      if (typeof handle.queryPermission === "function") state = await handle.queryPermission({ mode: "readwrite" });
    } catch {
      state = "prompt";
    }
    if (state === "granted") return handle;
    if (typeof handle.requestPermission === "function" && (await handle.requestPermission({ mode: "readwrite" })) === "granted") {
      return handle;
    }
  }
  const picker = (window as PickerWindow).showDirectoryPicker;
  if (!picker) throw new Error("This browser can’t pick a folder.");
  let picked: FileSystemDirectoryHandle;
  try {
    picked = await picker.call(window, { id: PICKER_ID, mode: "readwrite", startIn: "documents" });
  } catch (err) {
    if (err instanceof Error && err.name === "AbortError") throw new PackSaveCancelled();
    throw err;
  }
  try {
    await saveExportFolder(picked);
  } catch {
    // Not remembering it only means the next save asks again.
  }
  return picked;
}

async function writeEntry(root: FileSystemDirectoryHandle, entry: PackFileEntry): Promise<void> {
  const parts = entry.path.split("/").filter((p) => p !== "");
  const name = parts.pop();
  if (!name) return;
  let dir = root;
  for (const part of parts) dir = await dir.getDirectoryHandle(part, { create: true });
  const file = await dir.getFileHandle(name, { create: true });
  const writable = await file.createWritable();
  try {
    await writable.write(entry.data as Uint8Array<ArrayBuffer>);
    await writable.close();
  } catch (err) {
    await writable.abort().catch(() => undefined);
    throw err;
  }
}

export async function exportPack(pack: ContentPack, files: readonly PackFileEntry[], pickAnew = false): Promise<PackSaveResult> {
  const name = packFolderName(pack.title, pack.createdAt);
  const ready = files.filter((f) => f.ready);
  const mode = packSaveMode();
  if (mode === "desktop") {
    const bridge = hostBridge()!;
    // Bytes cross as binary arrays; the bridge sends them compactly rather than as lists of numbers.
    const path = await bridge.invoke("save_pack", { folder: name, files: ready.map((f) => ({ path: f.path, bytes: f.data })) });
    if (typeof path !== "string") throw new Error(PACK_SAVE_FAILED);
    return { where: `Documents › Norvela › ${name}`, path };
  }
  if (mode === "picker") {
    const picked = await exportDirectory(pickAnew);
    const isNorvela = picked.name.toLowerCase() === "norvela";
    const home = isNorvela ? picked : await picked.getDirectoryHandle("Norvela", { create: true });
    const folder = await home.getDirectoryHandle(name, { create: true });
    for (const entry of ready) await writeEntry(folder, entry);
    return { where: `${isNorvela ? "" : picked.name + " › "}Norvela › ${name}` };
  }
  await downloadPackZip(pack, files);
  return { where: `${name}.zip in your downloads` };
}

export function showPackFolder(path: string): Promise<void> {
  const bridge = hostBridge();
  if (!bridge) return Promise.resolve();
  return bridge.invoke("reveal_pack", { path }).then(() => undefined);
}

function zipEntries(pack: ContentPack, files: readonly PackFileEntry[]) {
  const name = packFolderName(pack.title, pack.createdAt);
  return files.filter((f) => f.ready).map((f) => ({ path: `${name}/${f.path}`, data: f.data }));
}

export function packZip(pack: ContentPack, files: readonly PackFileEntry[], time: Date | number = new Date()): Uint8Array {
  return buildZip(zipEntries(pack, files), time);
}

// CRC and copying of a large pack would hold the page, so the archive is built in a worker where there is one.
function packZipOffThread(pack: ContentPack, files: readonly PackFileEntry[], time: number): Promise<Uint8Array> {
  if (typeof Worker === "undefined") return Promise.resolve().then(() => packZip(pack, files, time));
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL("./zipWorker.ts", import.meta.url), { type: "module", name: "zip-worker" });
    worker.onmessage = (e: MessageEvent<{ zip?: Uint8Array; error?: string }>) => {
      worker.terminate();
      if (e.data.zip) resolve(e.data.zip);
      else reject(new Error(e.data.error || "The .zip couldn’t be made."));
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(e.message || "The .zip couldn’t be made."));
    };
    worker.postMessage({ entries: zipEntries(pack, files), time });
  });
}

export async function downloadPackZip(pack: ContentPack, files: readonly PackFileEntry[]): Promise<void> {
  const name = packFolderName(pack.title, pack.createdAt);
  const zip = await packZipOffThread(pack, files, Date.now());
  const url = URL.createObjectURL(new Blob([zip as Uint8Array<ArrayBuffer>], { type: "application/zip" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = `${name}.zip`;
  a.style.display = "none";
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), ZIP_URL_LIFETIME_MS);
}

/** The failure text a save shows; a host refusal is plain text and gets the general line. */
export function saveErrorText(err: unknown): string {
  return err instanceof Error && err.message ? err.message : PACK_SAVE_FAILED;
}

// ---------- the file table ----------

export const SAVED_WINDOW_MS = 2_000;

export function isPackSaved(pack: Pick<ContentPack, "exportedAt" | "updatedAt">): boolean {
  return pack.exportedAt !== undefined && pack.exportedAt !== null && pack.updatedAt - pack.exportedAt < SAVED_WINDOW_MS;
}

export function sizeText(bytes: number): string {
  if (bytes > 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  if (bytes >= 1_000) return `${Math.round(bytes / 1_000)} KB`;
  return `${bytes} B`;
}

export interface FileRow {
  name: string;
  depth: number;
  size: string;
  kind: string;
  status: "" | "SAVED" | "READY" | "NOT WRITTEN";
  folder: boolean;
}

export function fileTableRows(files: readonly PackFileEntry[], saved: boolean): FileRow[] {
  const rows: FileRow[] = [];
  const shown = new Set<string>();
  for (const f of files) {
    const parts = f.path.split("/");
    for (let d = 0; d < parts.length - 1; d++) {
      const key = parts.slice(0, d + 1).join("/");
      if (shown.has(key)) continue;
      shown.add(key);
      rows.push({ name: parts[d], depth: d, size: "", kind: "Folder", status: "", folder: true });
    }
    rows.push({
      name: parts[parts.length - 1],
      depth: parts.length - 1,
      size: f.ready ? sizeText(f.data.length) : "—",
      kind: f.kind,
      status: f.ready ? (saved ? "SAVED" : "READY") : "NOT WRITTEN",
      folder: false,
    });
  }
  return rows;
}
