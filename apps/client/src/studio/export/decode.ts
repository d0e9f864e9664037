// Decodes a recording's sound: the audio context first, then the media container
// library for containers the context can't read (such as recorder WebM in some browsers).
import { ALL_FORMATS, AudioBufferSink, BlobSource, Input } from "mediabunny";
import { warmUpMedia } from "../../lib/warmMedia";

/** Damaged timestamps must not make us allocate hours of silence: at most this much beyond the decoded sound. */
const GAP_ALLOWANCE_SECONDS = 600;
const MAX_SECONDS = 6 * 3600;

/**
 * Where each decoded piece goes in the joined buffer (its first frame, or null when
 * it is dropped) and how long that buffer is: the largest end among the pieces, but
 * pieces ending far past the decoded sound (a damaged timestamp) are dropped.
 */
export function layoutPieces(
  pieces: readonly { timestamp: number; duration: number; buffer: { duration: number } }[],
  rate: number,
): { frames: number; at: (number | null)[] } {
  let sound = 0;
  for (const p of pieces) sound += p.buffer.duration;
  const cap = Math.min(MAX_SECONDS, sound + GAP_ALLOWANCE_SECONDS);
  let total = 0;
  const keep = pieces.map((p) => {
    const end = p.timestamp + p.duration;
    if (!Number.isFinite(end) || !Number.isFinite(p.timestamp) || end > cap) return false;
    total = Math.max(total, end);
    return true;
  });
  const frames = Math.ceil(total * rate);
  const at = pieces.map((p, k) => {
    if (!keep[k]) return null;
    const first = Math.max(0, Math.round(p.timestamp * rate));
    return first < frames ? first : null;
  });
  return { frames, at };
}

export async function decodeAudio(blob: Blob, ctx: BaseAudioContext): Promise<AudioBuffer | null> {
  try {
    return await ctx.decodeAudioData(await blob.arrayBuffer());
  } catch {
    // fall through to the container library
  }
  let input: Input | null = null;
  try {
    warmUpMedia();
    input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
    const track = await input.getPrimaryAudioTrack();
    if (!track || !(await track.canDecode())) return null;
    const pieces: { buffer: AudioBuffer; timestamp: number; duration: number }[] = [];
    for await (const piece of new AudioBufferSink(track).buffers()) pieces.push(piece);
    if (pieces.length === 0) return null;
    const rate = pieces[0].buffer.sampleRate;
    const channels = pieces[0].buffer.numberOfChannels;
    const layout = layoutPieces(pieces, rate);
    if (layout.frames <= 0) return null;
    const out = ctx.createBuffer(channels, layout.frames, rate);
    layout.at.forEach((at, k) => {
      if (at === null) return;
      const b = pieces[k].buffer;
      const room = layout.frames - at;
      for (let c = 0; c < Math.min(b.numberOfChannels, channels); c++) {
        const data = b.getChannelData(c);
        out.copyToChannel(data.length > room ? data.subarray(0, room) : data, c, at);
      }
    });
    return out;
  } catch {
    return null;
  } finally {
    input?.dispose();
  }
}
