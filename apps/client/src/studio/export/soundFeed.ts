// Hands an export's mix to its sound track a little ahead of the frames, so the mix
// renders while frames are drawn and the muxer never keeps many frames waiting for sound.
import { AudioSample, type AudioSampleSource } from "mediabunny";
import type { MixInPieces } from "./mix";
import { MIX_RATE } from "./rules";

/** Frames per sample handed to the encoder: 2.5 s, as the container library cuts audio buffers. */
const SAMPLE_FRAMES = 120_000;

/**
 * Puts planar channels starting at edit time `start` into a sound track, 2.5 s at a time,
 * through one reused staging array: the mix's pieces then cost no copies in script memory
 * beyond that array, which keeps the page's garbage (and so its peak memory) down.
 */
export function channelAdder(source: AudioSampleSource): (channels: Float32Array[], start: number) => Promise<void> {
  let staging: Float32Array<ArrayBuffer> | null = null;
  return async (channels, start) => {
    const count = channels.length;
    const length = channels[0]?.length ?? 0;
    for (let at = 0; at < length; at += SAMPLE_FRAMES) {
      const frames = Math.min(SAMPLE_FRAMES, length - at);
      staging ??= new Float32Array(SAMPLE_FRAMES * count);
      const data = staging.subarray(0, frames * count);
      channels.forEach((ch, c) => data.set(ch.subarray(at, at + frames), c * frames));
      const timestamp = start + at / MIX_RATE;
      const init = {
        format: "f32-planar" as const,
        sampleRate: MIX_RATE,
        numberOfFrames: frames,
        numberOfChannels: count,
      };
      // AudioData copies the samples out of script memory at once; without it the sample keeps its own copy.
      const sample =
        typeof AudioData !== "undefined"
          ? new AudioSample(new AudioData({ ...init, timestamp: Math.round(timestamp * 1e6), data }))
          : new AudioSample({ ...init, timestamp, data });
      try {
        await source.add(sample);
      } finally {
        sample.close();
      }
    }
  };
}

export class SoundFeed {
  /** Edit time the frames have reached. */
  private at = -Infinity;
  private wake: (() => void) | null = null;
  private readonly stop = new AbortController();
  private failure: { error: unknown } | null = null;
  private readonly done: Promise<void>;

  /** Each piece is rendered and goes to `add` once the frames are within `aheadSeconds` of its start. */
  constructor(mix: MixInPieces, add: (channels: Float32Array[], start: number) => Promise<void>, aheadSeconds: number) {
    this.done = mix
      .handOn(
        async (channels, start) => {
          if (!this.stop.signal.aborted) await add(channels, start);
        },
        this.stop.signal,
        async (start) => {
          while (this.at < start - aheadSeconds && !this.stop.signal.aborted)
            await new Promise<void>((r) => (this.wake = r));
        },
      )
      .catch((error: unknown) => {
        this.failure = { error };
      });
  }

  private rouse(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  /** The frames have reached edit time t; throws what stopped the sound, if anything did. */
  reached(t: number): void {
    if (this.failure) throw this.failure.error;
    this.at = t;
    if (this.wake) this.rouse();
  }

  /** Waits for the rest of the sound to go in after the last frame. */
  async finish(): Promise<void> {
    this.reached(Infinity);
    await this.done;
    if (this.failure) throw this.failure.error;
  }

  /** Stops handing on pieces and waits for the one in hand. */
  async cancel(): Promise<void> {
    this.stop.abort();
    this.rouse();
    await this.done;
  }
}
