// Reads one stretch of a recording's sound as mono 16 kHz samples, through the Studio's
// sound reader: only the packets of that stretch are decoded where the container allows.

import type { SoundStretch } from "./alignWindow";

const ALIGN_RATE = 16000;

/** The first channel of file time [from, to) at 16 kHz, or null when the file has no sound there. */
export async function soundStretch(blob: Blob, from: number, to: number): Promise<SoundStretch | null> {
  // Lining up is needed only at the hub after a take, so the reader loads then.
  const { openSound } = await import("../studio/export/soundFile");
  const decodeCtx = new OfflineAudioContext(1, ALIGN_RATE, ALIGN_RATE);
  const file = await openSound(blob, decodeCtx);
  if (!file) return null;
  try {
    const got = await file.stretch(from, Number.isFinite(to) ? to : await file.duration());
    if (!got || got.buffer.length === 0) return null;
    const { buffer, start } = got;
    if (buffer.sampleRate === ALIGN_RATE) return { samples: buffer.getChannelData(0), rate: ALIGN_RATE, start };
    const frames = Math.max(1, Math.ceil(buffer.duration * ALIGN_RATE));
    const ctx = new OfflineAudioContext(1, frames, ALIGN_RATE);
    const mono = ctx.createBuffer(1, buffer.length, buffer.sampleRate);
    mono.copyToChannel(buffer.getChannelData(0), 0);
    const src = ctx.createBufferSource();
    src.buffer = mono;
    src.connect(ctx.destination);
    src.start();
    const out = await ctx.startRendering();
    return { samples: out.getChannelData(0), rate: ALIGN_RATE, start };
  } finally {
    file.close();
  }
}
