// How long a stored recording plays, the end of its last packet, and the pictures it holds,
// read from its container.
import { ALL_FORMATS, BlobSource, EncodedPacketSink, Input, type InputTrack } from "mediabunny";
import { longestStretch } from "./takeShortfall";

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

/** The times (s) of a track's packets, read from their headers alone. */
async function packetTimes(track: InputTrack): Promise<number[]> {
  const times: number[] = [];
  for await (const p of new EncodedPacketSink(track).packets(undefined, undefined, { metadataOnly: true })) {
    times.push(p.timestamp);
  }
  return times;
}

export interface MediaHolds {
  /** Seconds of media, null when the container can't say. */
  seconds: number | null;
  /** Pictures, null without a picture track. */
  pictures: number | null;
  /** The longest stretch without a picture or without sound (s), each track's first to last packet. */
  gap: number;
}

/**
 * What the file holds: its length, its pictures and its longest stretch without a picture or sound;
 * null when it can't be read at all. Only the packets' headers are read, so a long take is
 * weighed without decoding or holding it.
 */
export async function mediaHolds(blob: Blob): Promise<MediaHolds | null> {
  if (blob.size === 0) return null;
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
  try {
    const seconds = await input.computeDuration();
    const video = await input.getPrimaryVideoTrack();
    const audio = await input.getPrimaryAudioTrack();
    const pictureTimes = video ? await packetTimes(video) : null;
    const soundTimes = audio ? await packetTimes(audio) : [];
    return {
      seconds: Number.isFinite(seconds) && seconds > 0 ? seconds : null,
      pictures: pictureTimes ? pictureTimes.length : null,
      gap: Math.max(longestStretch(pictureTimes ?? []), longestStretch(soundTimes)),
    };
  } catch {
    return null;
  } finally {
    input.dispose();
  }
}
