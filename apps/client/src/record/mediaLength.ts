// How long a stored recording plays, the end of its last packet, and the pictures it holds,
// read from its container.
import { ALL_FORMATS, BlobSource, EncodedPacketSink, Input } from "mediabunny";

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

/**
 * Seconds of media in the file (null when its container can't say) and the pictures it holds
 * (null without a picture track); null when it can't be read at all. Only the packets' headers
 * are read, so a long take is counted without decoding or holding it.
 */
export async function mediaHolds(blob: Blob): Promise<{ seconds: number | null; pictures: number | null } | null> {
  if (blob.size === 0) return null;
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
  try {
    const seconds = await input.computeDuration();
    const video = await input.getPrimaryVideoTrack();
    let pictures: number | null = null;
    if (video) {
      pictures = 0;
      for await (const _ of new EncodedPacketSink(video).packets(undefined, undefined, { metadataOnly: true })) pictures++;
    }
    return { seconds: Number.isFinite(seconds) && seconds > 0 ? seconds : null, pictures };
  } catch {
    return null;
  } finally {
    input.dispose();
  }
}
