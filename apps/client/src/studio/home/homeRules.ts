// The Studio home's pure rules: sizes, the way back, download names and which edit opens a take.
import { readStored } from "../../lib/stored";
import { getTake, listProjects, newProjectFromTake, putProject, screenFileId, type Take } from "../../record/studioDb";

/** Sizes as the Studio shows them: one decimal of GB, whole MB, else whole KB (at least 1). */
export function sizeText(bytes: number): string {
  if (bytes > 1_000_000_000) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes > 1_000_000) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

export function backHref(): string {
  return readStored<unknown>("norvela.lastMode", null) === "prompter" ? "/prompter" : "/app";
}

/** A take title made safe as a file name: ASCII letters, digits, "_", "-" and spaces only. */
export function downloadBaseName(title: string): string {
  return title.replace(/[^A-Za-z0-9_\- ]+/g, "").trim() || "take";
}

export function extensionOf(mime: string): string {
  const t = mime.toLowerCase();
  if (t.includes("mp4")) return t.startsWith("audio/") ? "m4a" : "mp4";
  return "webm";
}

export const SECOND_DOWNLOAD_MS = 600;

export interface TakeDownload {
  fileId: string;
  name: string;
  /** Wait after the previous download. */
  delay: number;
}

/** The files a take downloads as, in order: the screen first for a screen take. */
export function takeDownloads(take: Pick<Take, "id" | "title" | "mime" | "screen" | "camera">): TakeDownload[] {
  const base = downloadBaseName(take.title);
  if (!take.screen) return [{ fileId: take.id, name: `${base}.${extensionOf(take.mime)}`, delay: 0 }];
  return [
    { fileId: screenFileId(take.id), name: `${base} - screen.${extensionOf(take.screen.mime)}`, delay: 0 },
    {
      fileId: take.id,
      name: `${base} - ${take.camera ? "camera" : "voice"}.${extensionOf(take.mime)}`,
      delay: SECOND_DOWNLOAD_MS,
    },
  ];
}

/** The edit to open for a take: the most recently changed one holding it, else a new one; none without the take. */
export function openTake(takeId: string): Promise<string | null> {
  // A page that mounts twice while the first look is still reading would otherwise make two edits.
  const running = openingTakes.get(takeId);
  if (running) return running;
  const opening = findOrMakeEdit(takeId).finally(() => openingTakes.delete(takeId));
  openingTakes.set(takeId, opening);
  return opening;
}

const openingTakes = new Map<string, Promise<string | null>>();

async function findOrMakeEdit(takeId: string): Promise<string | null> {
  const projects = await listProjects();
  const found = projects.find((p) => p.clips.some((c) => c.takeId === takeId));
  if (found) return found.id;
  const take = await getTake(takeId);
  if (!take) return null;
  const project = newProjectFromTake(take);
  await putProject(project);
  return project.id;
}
