// How long a stored recording plays: the end of its last packet, read from its container.
import { ALL_FORMATS, BlobSource, Input } from "mediabunny";

/** Seconds of media in the file, or null when its container can't be read. */
export async function mediaSeconds(blob: Blob): Promise<number | null> {
  if (blob.size === 0) return null;
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
  try {
    const seconds = await input.computeDuration();
    return Number.isFinite(seconds) && seconds > 0 ? seconds : null;
  } catch {
    return null;
  } finally {
    input.dispose();
  }
}
