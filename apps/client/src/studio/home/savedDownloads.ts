// Where the desktop window saved a take's downloads: the window says so once each file is
// written, or that it couldn't be (the browser shows its own downloads), and the take's row
// repeats it.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Take } from "../../record/studioDb";
import { downloadTake } from "./download";

/** The window's events once a download is saved or has failed; each detail is JSON text. */
export const DOWNLOAD_SAVED_EVENT = "norvela:download-saved";
export const DOWNLOAD_FAILED_EVENT = "norvela:download-failed";

export interface SavedDownload {
  name: string;
  /** As the user knows it: "~/Downloads". */
  folder: string;
  path: string;
  /** The address the page downloaded: its own object URL, one per download. */
  source: string;
}

export interface FailedDownload {
  /** The name it was to be saved as. */
  name: string;
  folder: string;
  source: string;
  /** "the folder is read-only", "the disk is full", or the system's words. */
  reason: string;
}

/** The row's line: "Saved to ~/Downloads as “Take (2).webm”.", or with several files, each named. */
export function savedText(saved: SavedDownload[]): string {
  if (saved.length === 0) return "";
  const folders = new Set(saved.map((s) => s.folder));
  const names = saved.map((s) => `“${s.name}”`).join(" and ");
  if (folders.size === 1) return `Saved to ${saved[0].folder} as ${names}.`;
  return `Saved as ${saved.map((s) => `${s.folder}/${s.name}`).join(" and ")}.`;
}

/**
 * The row's line for files the window couldn't write:
 * "Couldn’t save “Take.webm” to ~/Downloads: the disk is full."
 */
export function failedText(failed: FailedDownload[]): string {
  return failed
    .map((f) => `Couldn’t save “${f.name}” to ${f.folder}${f.reason ? `: ${f.reason.replace(/\.+$/, "")}` : ""}.`)
    .join(" ");
}

function readDetail(e: Event, fields: string[]): Record<string, string> | null {
  const detail = (e as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return null;
  try {
    const d = JSON.parse(detail) as Record<string, unknown>;
    if (!d || fields.some((f) => typeof d[f] !== "string")) return null;
    return d as Record<string, string>;
  } catch {
    return null;
  }
}

function readSaved(e: Event): SavedDownload | null {
  const d = readDetail(e, ["name", "folder", "path", "source"]);
  return d && { name: d.name, folder: d.folder, path: d.path, source: d.source };
}

function readFailed(e: Event): FailedDownload | null {
  const d = readDetail(e, ["name", "folder", "source", "reason"]);
  return d && { name: d.name, folder: d.folder, source: d.source, reason: d.reason };
}

/**
 * A take's downloads for its row: `start` downloads the take's files; `saved` says where they
 * went once the window has written them, `failed` which it couldn't write and why (never set in
 * a browser). Each download is known by its own address, so two takes of one title downloaded
 * at once each name their own file.
 */
export function useTakeDownloads(take: Take): {
  start: () => Promise<void>;
  saved: string | null;
  failed: string | null;
} {
  const waiting = useRef(new Set<string>());
  const arrived = useRef<SavedDownload[]>([]);
  const refused = useRef<FailedDownload[]>([]);
  const [saved, setSaved] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    const onSaved = (e: Event) => {
      const d = readSaved(e);
      if (!d || !waiting.current.delete(d.source)) return;
      arrived.current.push(d);
      setSaved(savedText(arrived.current));
    };
    const onFailed = (e: Event) => {
      const d = readFailed(e);
      if (!d || !waiting.current.delete(d.source)) return;
      refused.current.push(d);
      setFailed(failedText(refused.current));
    };
    window.addEventListener(DOWNLOAD_SAVED_EVENT, onSaved);
    window.addEventListener(DOWNLOAD_FAILED_EVENT, onFailed);
    return () => {
      window.removeEventListener(DOWNLOAD_SAVED_EVENT, onSaved);
      window.removeEventListener(DOWNLOAD_FAILED_EVENT, onFailed);
    };
  }, []);

  const start = useCallback(async () => {
    const mine = new Set<string>();
    waiting.current = mine;
    arrived.current = [];
    refused.current = [];
    setSaved(null);
    setFailed(null);
    await downloadTake(take, (source) => mine.add(source));
  }, [take]);

  return { start, saved, failed };
}
