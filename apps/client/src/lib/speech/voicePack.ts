// The voice pack: the recogniser's model files, served in parts from the page's
// own origin and kept in a response cache so voice following works offline.
import { useSyncExternalStore } from "react";
import { isNativeShell } from "../platform";
import type { VoicePackFile } from "./protocol";
import { cacheEngineFiles } from "./engineFiles";

export type { VoicePackFile } from "./protocol";

export const VOICE_PACK_ID = "en-kroko-2025-08-06";
export const VOICE_PACK_BASE = "/voice/packs/" + VOICE_PACK_ID + "/";
export const VOICE_CACHE = "norvela-voice-v1";
const MARKER = VOICE_PACK_BASE + "installed";

export interface VoicePackEntry {
  name: string;
  size: number;
  sha256: string;
  parts: string[];
}

export interface VoicePackManifest {
  id: string;
  language: string;
  label: string;
  totalBytes: number;
  files: VoicePackEntry[];
}

export type VoicePackStatus =
  | { status: "unknown" }
  | { status: "installed"; totalBytes: number }
  | { status: "missing"; totalBytes: number | null }
  | { status: "downloading"; done: number; total: number }
  | { status: "error"; message: string };

export const PACK_TEXTS = {
  damaged: "The download was damaged. Please try again.",
  noCaches: "This browser can’t store a voice pack.",
  shellMissing: "The voice pack is missing from this app. Please update Norvela.",
  notDownloaded: "The voice pack isn’t downloaded.",
  partMissing: "Part of the voice pack is missing. Download it again in Settings.",
  shellPartMissing: "Part of the voice pack is missing from this app. Please update Norvela.",
  tooLong: "The voice pack is damaged: a file is longer than its manifest says. Download it again in Settings.",
  notAvailable: (status: number | string) => `Voice pack not available (${status}).`,
  downloadFailed: (status: number | string) => `Download failed (${status}). Check your connection and try again.`,
};

// ---------------------------------------------------------------- status

let current: VoicePackStatus = { status: "unknown" };
const listeners = new Set<() => void>();

function publish(next: VoicePackStatus): VoicePackStatus {
  current = next;
  for (const cb of [...listeners]) cb();
  return next;
}

export function getVoicePackStatus(): VoicePackStatus {
  return current;
}

export function subscribeVoicePack(cb: () => void): () => void {
  listeners.add(cb);
  if (current.status === "unknown") void checkVoicePack();
  return () => {
    listeners.delete(cb);
  };
}

export function useVoicePackStatus(): VoicePackStatus {
  return useSyncExternalStore(subscribeVoicePack, getVoicePackStatus, getVoicePackStatus);
}

// ---------------------------------------------------------------- helpers

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Names become addresses in the pack folder and paths in the engine's file
// system, so only plain file names are accepted.
const PLAIN_NAME = /^(?!\.{1,2}$)[A-Za-z0-9._-]+$/;

function validManifest(value: unknown): value is VoicePackManifest {
  if (!value || typeof value !== "object") return false;
  const m = value as VoicePackManifest;
  if (!Array.isArray(m.files) || typeof m.totalBytes !== "number") return false;
  return m.files.every(
    (f) =>
      f &&
      typeof f.name === "string" &&
      PLAIN_NAME.test(f.name) &&
      Number.isSafeInteger(f.size) &&
      f.size >= 0 &&
      typeof f.sha256 === "string" &&
      Array.isArray(f.parts) &&
      f.parts.every((p) => typeof p === "string" && PLAIN_NAME.test(p)),
  );
}

async function readManifest(): Promise<VoicePackManifest> {
  let res: Response;
  try {
    res = await fetch(VOICE_PACK_BASE + "manifest.json", { cache: "no-cache" });
  } catch {
    throw new Error(PACK_TEXTS.notAvailable("no connection"));
  }
  if (!res.ok) throw new Error(PACK_TEXTS.notAvailable(res.status));
  let value: unknown;
  try {
    value = await res.json();
  } catch {
    throw new Error(PACK_TEXTS.notAvailable("unreadable"));
  }
  if (!validManifest(value)) throw new Error(PACK_TEXTS.notAvailable("unreadable"));
  return value;
}

class TooLongError extends Error {}

/** Writes the parts one after another into `size` bytes; a shortfall stays zero. */
export function joinParts(parts: Uint8Array[], size: number): Uint8Array {
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    if (at + part.byteLength > size) throw new TooLongError(PACK_TEXTS.tooLong);
    out.set(part, at);
    at += part.byteLength;
  }
  return out;
}

function hasCaches(): boolean {
  return typeof caches !== "undefined" && !!caches;
}

async function readMarker(cache: Cache): Promise<VoicePackManifest | null> {
  const hit = await cache.match(MARKER);
  if (!hit) return null;
  try {
    const value: unknown = await hit.json();
    return validManifest(value) ? value : null;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- check

export async function checkVoicePack(): Promise<VoicePackStatus> {
  if (isNativeShell()) {
    try {
      const manifest = await readManifest();
      return publish({ status: "installed", totalBytes: manifest.totalBytes });
    } catch {
      return publish({ status: "error", message: PACK_TEXTS.shellMissing });
    }
  }
  if (!hasCaches()) return publish({ status: "error", message: PACK_TEXTS.noCaches });
  try {
    // Looking must not leave an empty cache behind after a removal.
    const cache = (await caches.has(VOICE_CACHE)) ? await caches.open(VOICE_CACHE) : null;
    const marker = cache ? await readMarker(cache) : null;
    if (cache && marker) {
      let complete = true;
      for (const file of marker.files) {
        for (const part of file.parts) {
          if (!(await cache.match(VOICE_PACK_BASE + part))) complete = false;
        }
      }
      if (complete) return publish({ status: "installed", totalBytes: marker.totalBytes });
    }
    let totalBytes: number | null = null;
    try {
      totalBytes = (await readManifest()).totalBytes;
    } catch {
      totalBytes = null;
    }
    return publish({ status: "missing", totalBytes });
  } catch (err) {
    return publish({ status: "error", message: message(err) });
  }
}

// ---------------------------------------------------------------- download

let running: Promise<void> | null = null;

async function fetchPart(url: string, onChunk: (n: number) => void): Promise<Uint8Array> {
  let res: Response;
  try {
    // Not kept in the HTTP cache as well: the response cache holds it, and a
    // retry after a damaged download must not be served the same bytes again.
    res = await fetch(url, { cache: "no-store" });
  } catch {
    throw new Error(PACK_TEXTS.downloadFailed("no connection"));
  }
  if (!res.ok || !res.body) throw new Error(PACK_TEXTS.downloadFailed(res.status));
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let length = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      length += value.byteLength;
      onChunk(value.byteLength);
    }
  } catch {
    throw new Error(PACK_TEXTS.downloadFailed("interrupted"));
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.byteLength;
  }
  return bytes;
}

async function runDownload(): Promise<void> {
  try {
    await navigator.storage?.persist?.();
  } catch {
    // Persistence is a wish, not a need.
  }
  const manifest = await readManifest();
  const cache = await caches.open(VOICE_CACHE);
  let done = 0;
  const total = manifest.totalBytes;
  publish({ status: "downloading", done, total });
  for (const file of manifest.files) {
    const parts: Uint8Array[] = [];
    for (const part of file.parts) {
      const url = VOICE_PACK_BASE + part;
      const cached = await cache.match(url);
      if (cached) {
        const bytes = new Uint8Array(await cached.arrayBuffer());
        parts.push(bytes);
        done += bytes.byteLength;
        publish({ status: "downloading", done, total });
        continue;
      }
      const bytes = await fetchPart(url, (n) => {
        done += n;
        publish({ status: "downloading", done, total });
      });
      await cache.put(
        url,
        new Response(bytes as Uint8Array<ArrayBuffer>, {
          headers: { "content-type": "application/octet-stream", "content-length": String(bytes.byteLength) },
        }),
      );
      parts.push(bytes);
    }
    let joined: Uint8Array | null = null;
    try {
      joined = joinParts(parts, file.size);
    } catch {
      joined = null;
    }
    if (!joined || (await sha256Hex(joined)) !== file.sha256.toLowerCase()) {
      for (const part of file.parts) await cache.delete(VOICE_PACK_BASE + part);
      throw new Error(PACK_TEXTS.damaged);
    }
  }
  await cache.put(
    MARKER,
    new Response(JSON.stringify(manifest), { headers: { "content-type": "application/json" } }),
  );
  // The engine's own files join the pack, so voice follow starts with no network.
  await cacheEngineFiles(cache);
  publish({ status: "installed", totalBytes: manifest.totalBytes });
}

export function downloadVoicePack(): Promise<void> {
  if (isNativeShell()) return checkVoicePack().then(() => undefined);
  if (running) return running;
  const attempt = (async () => {
    try {
      if (!hasCaches()) throw new Error(PACK_TEXTS.noCaches);
      await runDownload();
    } catch (err) {
      publish({ status: "error", message: message(err) });
      throw err;
    } finally {
      running = null;
    }
  })();
  running = attempt;
  return attempt;
}

/** Adds the engine's files to an installed pack that lacks them (installed by an older page, say). */
export async function keepEngineFiles(): Promise<void> {
  if (isNativeShell() || !hasCaches() || !(await caches.has(VOICE_CACHE))) return;
  const cache = await caches.open(VOICE_CACHE);
  if (await cache.match(MARKER)) await cacheEngineFiles(cache);
}

export async function removeVoicePack(): Promise<void> {
  if (isNativeShell()) return;
  if (hasCaches()) await caches.delete(VOICE_CACHE);
  await checkVoicePack();
}

// ---------------------------------------------------------------- load for the engine

export async function loadVoicePackFiles(): Promise<VoicePackFile[]> {
  if (isNativeShell()) {
    let manifest: VoicePackManifest;
    try {
      manifest = await readManifest();
    } catch {
      throw new Error(PACK_TEXTS.shellMissing);
    }
    const files: VoicePackFile[] = [];
    for (const file of manifest.files) {
      const parts: Uint8Array[] = [];
      for (const part of file.parts) {
        let res: Response | null = null;
        try {
          res = await fetch(VOICE_PACK_BASE + part);
        } catch {
          res = null;
        }
        if (!res || !res.ok) throw new Error(PACK_TEXTS.shellPartMissing);
        parts.push(new Uint8Array(await res.arrayBuffer()));
      }
      files.push({ name: file.name, data: joinParts(parts, file.size) });
    }
    return files;
  }
  if (!hasCaches()) throw new Error(PACK_TEXTS.notDownloaded);
  const cache = await caches.open(VOICE_CACHE);
  const manifest = await readMarker(cache);
  if (!manifest) throw new Error(PACK_TEXTS.notDownloaded);
  const files: VoicePackFile[] = [];
  for (const file of manifest.files) {
    const parts: Uint8Array[] = [];
    for (const part of file.parts) {
      const hit = await cache.match(VOICE_PACK_BASE + part);
      if (!hit) throw new Error(PACK_TEXTS.partMissing);
      parts.push(new Uint8Array(await hit.arrayBuffer()));
    }
    files.push({ name: file.name, data: joinParts(parts, file.size) });
  }
  return files;
}

/** For tests: forget the page's status and any running download. */
export function resetVoicePackForTests(): void {
  current = { status: "unknown" };
  running = null;
  listeners.clear();
}
