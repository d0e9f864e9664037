// The sound files the mix plays, read a stretch at a time through the container library
// so that a long take's sound is never decoded whole; files only the audio context can
// read are decoded whole instead.
import { ALL_FORMATS, AudioSampleSink, BlobSource, Input, type InputAudioTrack } from "mediabunny";
import { warmUpMedia } from "../../lib/warmMedia";
import { isWebKitEngine } from "../../lib/webkitAudio";
import { decodeAudio } from "./decode";

/** Decoded sound and the file time its first frame stands for. */
export interface Stretch {
  buffer: AudioBuffer;
  start: number;
}

export interface SoundFile {
  /** Seconds of sound in the file. */
  duration(): Promise<number>;
  /** Decoded sound covering [from, to) of the file, or less where the file has less; none when there is none. */
  stretch(from: number, to: number): Promise<Stretch | null>;
  close(): void;
}

export function wholeSound(buffer: AudioBuffer): SoundFile {
  return { duration: async () => buffer.duration, stretch: async () => ({ buffer, start: 0 }), close: () => undefined };
}

class StreamedSound implements SoundFile {
  private whole: Promise<SoundFile | null> | null = null;
  private length: Promise<number> | null = null;

  constructor(
    private readonly blob: Blob,
    private readonly input: Input,
    private readonly track: InputAudioTrack,
    private readonly ctx: BaseAudioContext,
  ) {}

  /** Where stretches can't be decoded after all, the file is decoded whole once. */
  private fallback(): Promise<SoundFile | null> {
    this.whole ??= decodeAudio(this.blob, this.ctx).then((b) => (b ? wholeSound(b) : null));
    return this.whole;
  }

  duration(): Promise<number> {
    this.length ??= this.track.computeDuration().catch(async () => (await (await this.fallback())?.duration()) ?? 0);
    return this.length;
  }

  async stretch(from: number, to: number): Promise<Stretch | null> {
    if (this.whole) return (await this.whole)?.stretch(from, to) ?? null;
    try {
      // Each decoded piece is copied in as it comes and closed, so none is kept beyond its
      // copy and none is left for the garbage collector.
      let out: AudioBuffer | null = null;
      let start = 0;
      for await (const p of new AudioSampleSink(this.track).samples(Math.max(0, from), to)) {
        try {
          if (!out) {
            start = p.timestamp;
            // Room up to `to` and a piece more.
            const frames = Math.max(1, Math.ceil((to - start) * p.sampleRate) + p.numberOfFrames);
            out = new AudioBuffer({ numberOfChannels: p.numberOfChannels, length: frames, sampleRate: p.sampleRate });
          }
          const at = Math.round((p.timestamp - start) * out.sampleRate);
          if (!(at >= 0 && at < out.length)) continue;
          const frameCount = Math.min(p.numberOfFrames, out.length - at);
          for (let c = 0; c < Math.min(p.numberOfChannels, out.numberOfChannels); c++)
            p.copyTo(out.getChannelData(c).subarray(at, at + frameCount), {
              planeIndex: c,
              format: "f32-planar",
              frameCount,
            });
        } finally {
          p.close();
        }
      }
      return out ? { buffer: out, start } : null;
    } catch {
      return (await this.fallback())?.stretch(from, to) ?? null;
    }
  }

  close(): void {
    try {
      this.input.dispose();
    } catch {
      // already gone
    }
  }
}

/**
 * Reading decoded sound back (AudioData.copyTo) ends WebKitGTK's web process, so there
 * the audio context decodes each file whole instead of the library reading it in stretches.
 */
function readsSoundBack(): boolean {
  return typeof navigator === "undefined" || !isWebKitEngine(navigator.userAgent);
}

/** The file's sound, read in stretches when the container library can, else decoded whole; none when it has none. */
export async function openSound(blob: Blob, ctx: BaseAudioContext): Promise<SoundFile | null> {
  if (readsSoundBack()) {
    let input: Input | null = null;
    try {
      warmUpMedia();
      input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
      const track = await input.getPrimaryAudioTrack();
      if (track && (await track.canDecode())) return new StreamedSound(blob, input, track, ctx);
    } catch {
      // not a container the library reads
    }
    input?.dispose();
  }
  const buffer = await decodeAudio(blob, ctx);
  return buffer ? wholeSound(buffer) : null;
}
