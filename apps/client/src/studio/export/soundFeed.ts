// Hands an export's mix to its sound track a little ahead of the frames, so the mix
// renders while frames are drawn and the muxer never keeps many frames waiting for sound.
import type { MixInPieces } from "./mix";

export class SoundFeed {
  /** Edit time the frames have reached. */
  private at = -Infinity;
  private wake: (() => void) | null = null;
  private readonly stop = new AbortController();
  private failure: { error: unknown } | null = null;
  private readonly done: Promise<void>;

  /** Each piece goes to `add` once the frames are within `aheadSeconds` of its start. */
  constructor(mix: MixInPieces, add: (piece: AudioBuffer) => Promise<void>, aheadSeconds: number) {
    this.done = mix
      .handOn(async (piece, start) => {
        while (this.at < start - aheadSeconds && !this.stop.signal.aborted)
          await new Promise<void>((r) => (this.wake = r));
        if (!this.stop.signal.aborted) await add(piece);
      }, this.stop.signal)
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
