// Where the desktop window saved a take's downloads: the window says so once each file is
// written (the browser shows its own downloads), and the take's row repeats it.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Take } from "../../record/studioDb";
import { downloadTake } from "./download";
import { takeDownloads } from "./homeRules";

/** The window's event once a download is saved; its detail is JSON text of a `SavedDownload`. */
export const DOWNLOAD_SAVED_EVENT = "norvela:download-saved";

export interface SavedDownload {
  name: string;
  /** As the user knows it: "~/Downloads". */
  folder: string;
  path: string;
}

/**
 * Whether the file the window saved is the download asked for as `requested`: the same name,
 * or the name counted on because a file of that name was there already ("Take (2).webm").
 */
export function isSavedAs(requested: string, saved: string): boolean {
  if (saved === requested) return true;
  const dot = requested.lastIndexOf(".");
  const stem = dot > 0 ? requested.slice(0, dot) : requested;
  const ext = dot > 0 ? requested.slice(dot) : "";
  if (!saved.startsWith(stem + " (") || !saved.endsWith(")" + ext)) return false;
  return /^\d+$/.test(saved.slice(stem.length + 2, saved.length - ext.length - 1));
}

/** The row's line: "Saved to ~/Downloads as “Take (2).webm”.", or with several files, each named. */
export function savedText(saved: SavedDownload[]): string {
  if (saved.length === 0) return "";
  const folders = new Set(saved.map((s) => s.folder));
  const names = saved.map((s) => `“${s.name}”`).join(" and ");
  if (folders.size === 1) return `Saved to ${saved[0].folder} as ${names}.`;
  return `Saved as ${saved.map((s) => `${s.folder}/${s.name}`).join(" and ")}.`;
}

function readSaved(e: Event): SavedDownload | null {
  const detail = (e as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return null;
  try {
    const d = JSON.parse(detail) as Partial<SavedDownload>;
    if (typeof d.name !== "string" || typeof d.folder !== "string" || typeof d.path !== "string") return null;
    return { name: d.name, folder: d.folder, path: d.path };
  } catch {
    return null;
  }
}

/**
 * A take's downloads for its row: `start` downloads the take's files, and `saved` is the line
 * saying where they went once the window has written them (never set in a browser).
 */
export function useTakeDownloads(take: Take): { start: () => Promise<void>; saved: string | null } {
  const waiting = useRef<string[]>([]);
  const arrived = useRef<SavedDownload[]>([]);
  const [saved, setSaved] = useState<string | null>(null);

  useEffect(() => {
    const onSaved = (e: Event) => {
      const d = readSaved(e);
      if (!d) return;
      const at = waiting.current.findIndex((name) => isSavedAs(name, d.name));
      if (at < 0) return;
      waiting.current.splice(at, 1);
      arrived.current.push(d);
      setSaved(savedText(arrived.current));
    };
    window.addEventListener(DOWNLOAD_SAVED_EVENT, onSaved);
    return () => window.removeEventListener(DOWNLOAD_SAVED_EVENT, onSaved);
  }, []);

  const start = useCallback(async () => {
    waiting.current = takeDownloads(take).map((d) => d.name);
    arrived.current = [];
    setSaved(null);
    await downloadTake(take);
  }, [take]);

  return { start, saved };
}
