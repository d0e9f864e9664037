// Loudness of a recorded file, one root-mean-square value per tenth of a second,
// used as the level track of a take whose voice came with a screen share.

import { TIMELINE_STEP } from "./timeline";

export const LOUDNESS_RATE = 48000;

/** Root mean square of each window of `step` seconds from the start; the last window may be shorter. */
export function windowRms(samples: Float32Array, rate: number, step = TIMELINE_STEP): number[] {
  const size = Math.max(1, Math.round(rate * step));
  const out: number[] = [];
  for (let start = 0; start < samples.length; start += size) {
    const end = Math.min(samples.length, start + size);
    let sum = 0;
    for (let i = start; i < end; i++) sum += samples[i] * samples[i];
    out.push(Math.sqrt(sum / (end - start)));
  }
  return out;
}

/** Averages the channels of decoded sound into one. */
export function mixDown(channels: Float32Array[]): Float32Array {
  if (channels.length === 1) return channels[0];
  const length = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(length);
  for (const c of channels) for (let i = 0; i < length; i++) out[i] += c[i] / channels.length;
  return out;
}

/** Decodes the whole file at 48 kHz into one channel and meters it; null when it holds no sound or can't be decoded. */
export async function fileLoudness(file: Blob): Promise<number[] | null> {
  try {
    const bytes = await file.arrayBuffer();
    // An offline context decodes at its own rate without touching the sound device.
    const ctx = new OfflineAudioContext(1, 1, LOUDNESS_RATE);
    const audio = await ctx.decodeAudioData(bytes);
    const channels: Float32Array[] = [];
    for (let c = 0; c < audio.numberOfChannels; c++) channels.push(audio.getChannelData(c));
    const levels = windowRms(mixDown(channels), audio.sampleRate);
    return levels.length ? levels : null;
  } catch {
    return null;
  }
}
