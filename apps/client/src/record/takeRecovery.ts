// Takes left half-written (the page closed mid-take, or slices the store refused): their
// slices joined into files, mended where they can be, and marked ready.

import type { SliceQueue } from "./sliceQueue";
import { assembleChunks, getTake, putStudioFile, putTake, screenFileId, type Take } from "./studioDb";
import { liveSeconds } from "./takeLength";
import { takeIsLive } from "./takeLock";

export const RECOVERED_SUFFIX = " (recovered)";

// Slices of ended takes that the store refused so far, still being tried while the page
// lives, so a recovery joins them too.
const lateWrites = new Map<string, SliceQueue[]>();

/** Keeps trying the slices of an ended take that the store refused so far. */
export function keepWriting(takeId: string, queues: SliceQueue[]): void {
  lateWrites.set(takeId, queues);
}

/** Waits for what is still being written of take `id`; what the store still refuses is let go. */
async function settleLateWrites(id: string): Promise<void> {
  const queues = lateWrites.get(id);
  if (!queues) return;
  lateWrites.delete(id);
  await Promise.all(queues.map((q) => q.flush().catch(() => q.close())));
}

async function copyBlob(blob: Blob): Promise<Blob | undefined> {
  try {
    return new Blob([await blob.arrayBuffer()], { type: blob.type });
  } catch {
    return undefined;
  }
}

/**
 * How long a take cut short really is. Its record was last saved up to five seconds before
 * the page went (not at all in its first five), so the media's own length counts, within the
 * time the take was live: a damaged file may claim any length.
 */
async function recoveredDuration(take: Take, file: Blob, liveFor: number): Promise<number> {
  // Code that can't be fetched (offline) must not stop a recovery halfway: the joined chunks are gone by now.
  const length = await import("./mediaLength").catch(() => null);
  const seconds = length ? await length.mediaSeconds(file).catch(() => null) : null;
  return Math.min(liveFor, seconds ?? take.duration);
}

/**
 * The joined file of a take cut short, put in order again where a track's packets don't move
 * on in time (players fail on it); where that can't be stored, the file stays as it was joined.
 */
async function mended(take: Take, file: Blob): Promise<Blob> {
  if (!take.mime.includes("webm")) return file;
  const mender = await import("./mediaMend").catch(() => null);
  // A file the mender can't even open (or a mender not fetched) is still the take: recovery keeps it as joined.
  const fixed = mender ? await mender.mendedWebm(file).catch(() => null) : null;
  if (!fixed) return file;
  try {
    await putStudioFile({ id: take.id, name: "take", type: take.mime, blob: fixed });
    return fixed;
  } catch {
    return file;
  }
}

export async function recoverTake(id: string): Promise<Take | null> {
  await settleLateWrites(id);
  const take = await getTake(id);
  if (!take) return null;
  if (take.status !== "recording") return take;
  // A page of this browser still films it: it isn't left, so there is nothing to recover yet.
  if (await takeIsLive(id)) return take;
  // The stored thumbnail is copied out before the join: WebKit loses a stored blob that is
  // written back after the take's chunks are joined and deleted. One that can't be read goes.
  const thumb = take.thumb ? await copyBlob(take.thumb) : undefined;
  // Read before the join, which lets the slices go.
  const liveFor = await liveSeconds(take);
  const file = await mended(take, await assembleChunks(take.id, take.mime));
  const out: Take = {
    ...take,
    status: "ready",
    size: file.size,
    title: take.title + RECOVERED_SUFFIX,
    duration: await recoveredDuration(take, file, liveFor),
  };
  if (thumb) out.thumb = thumb;
  else delete out.thumb;
  if (take.screen) {
    const joined = await assembleChunks(screenFileId(take.id), take.screen.mime);
    out.screen = { ...take.screen, size: joined.size };
  }
  await putTake(out);
  return out;
}
