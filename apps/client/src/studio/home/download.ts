// Starts a take's downloads in the browser, one temporary link per file.
import { mediaSeconds } from "../../record/mediaLength";
import { getStudioFile, type Take } from "../../record/studioDb";
import { takeDownloads } from "./homeRules";
import { withWebmDuration } from "./webmDuration";

export const REVOKE_AFTER_MS = 10_000;

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function downloadBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
}

/** A WebM as recorded, with its length written in: its media's own end, else the take's. */
async function withLength(blob: Blob, fallback: number): Promise<Blob> {
  if (!blob.type.includes("webm")) return blob;
  const seconds = (await mediaSeconds(blob)) ?? fallback;
  return withWebmDuration(blob, seconds).catch(() => blob);
}

/** Downloads a take's files in order; a file missing from the store is skipped. */
export async function downloadTake(take: Take): Promise<void> {
  for (const d of takeDownloads(take)) {
    if (d.delay) await wait(d.delay);
    const file = await getStudioFile(d.fileId);
    if (file) downloadBlob(await withLength(file.blob, d.fileId === take.id ? take.duration : 0), d.name);
  }
}
