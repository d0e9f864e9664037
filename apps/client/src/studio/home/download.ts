// Starts a take's downloads in the browser, one temporary link per file.
import { mediaSeconds } from "../../record/mediaLength";
import { getStudioFile, type Take } from "../../record/studioDb";
import { inDesktopWindow } from "../../lib/platform";
import { takeDownloads } from "./homeRules";
import { withWebmDuration } from "./webmDuration";

export const REVOKE_AFTER_MS = 10_000;
/** The desktop window's event once a link has become a download; its detail is JSON text {"source"}. */
export const DOWNLOAD_STARTED_EVENT = "norvela:download-started";
/** How long a download waits for the one before it to start, at most. */
export const START_WAIT_MS = 10_000;

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// The desktop window's web view takes one download link at a time: a link clicked while the
// last is still becoming a download replaces it. So every download of the page waits for the
// one before to have started (a browser has no such limit and no such event).
let lastStarted: Promise<void> = Promise.resolve();

function startedInWindow(url: string): Promise<void> {
  if (!inDesktopWindow()) return Promise.resolve();
  return new Promise((resolve) => {
    const onStarted = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      try {
        if (typeof detail === "string" && (JSON.parse(detail) as { source?: unknown }).source === url) done();
      } catch {
        // Not a detail of the window's: not this download.
      }
    };
    const done = () => {
      window.removeEventListener(DOWNLOAD_STARTED_EVENT, onStarted);
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(done, START_WAIT_MS);
    window.addEventListener(DOWNLOAD_STARTED_EVENT, onStarted);
  });
}

/**
 * Starts the download once the page's last one has started, and answers its address, which the
 * desktop window names when it says where the file went.
 */
export async function downloadBlob(blob: Blob, name: string): Promise<string> {
  const before = lastStarted;
  let started = () => {};
  lastStarted = new Promise((resolve) => (started = resolve));
  await before;
  const url = URL.createObjectURL(blob);
  void startedInWindow(url).then(started);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
  return url;
}

/**
 * A WebM as recorded, with its length written in: the take's own file gets the take's length, as
 * every screen shows it; another file (the screen's) the end of its own media.
 */
async function withLength(blob: Blob, mime: string, takeSeconds: number): Promise<Blob> {
  if (!mime.includes("webm")) return blob;
  const seconds = takeSeconds > 0 ? takeSeconds : await mediaSeconds(blob);
  return withWebmDuration(blob, seconds ?? 0).catch(() => blob);
}

/** Downloads a take's files in order, telling `started` each one's address; a missing file is skipped. */
export async function downloadTake(take: Take, started: (source: string) => void = () => {}): Promise<void> {
  for (const d of takeDownloads(take)) {
    if (d.delay) await wait(d.delay);
    const file = await getStudioFile(d.fileId);
    if (!file) continue;
    const blob = await withLength(file.blob, file.type || file.blob.type, d.fileId === take.id ? take.duration : 0);
    started(await downloadBlob(blob, d.name));
  }
}
