// Times for the encoded sound of the WebCodecs road. Some engines' audio encoders stamp every
// packet made from one block of samples with the block's time (the Linux window's gives four
// Opus packets one time), which players read as time running backwards; here each packet
// follows the one before instead, and only a real gap in the sound moves it on.

/** An encoder's stamp this far past the end of the sound so far means sound was left out. */
export const SOUND_GAP_US = 100_000;

const OPUS_FRAME_US = [10_000, 20_000, 40_000, 60_000];
const CELT_FRAME_US = [2_500, 5_000, 10_000, 20_000];

/** Microseconds of sound in one Opus packet, read from its table of contents; 0 when unreadable. */
export function opusPacketUs(packet: Uint8Array): number {
  if (packet.length === 0) return 0;
  const toc = packet[0];
  const config = toc >> 3;
  const frameUs =
    config < 12 ? OPUS_FRAME_US[config & 3] : config < 16 ? OPUS_FRAME_US[config & 1] : CELT_FRAME_US[config & 3];
  const code = toc & 3;
  if (code === 0) return frameUs;
  if (code === 1 || code === 2) return 2 * frameUs;
  if (packet.length < 2) return 0;
  return (packet[1] & 0x3f) * frameUs;
}

export class SoundStamps {
  private end = -Infinity;

  /** Where a packet stamped `stampUs` by the encoder, `durationUs` long, goes in the file. */
  place(stampUs: number, durationUs: number): number {
    const at = this.end === -Infinity || stampUs - this.end > SOUND_GAP_US ? stampUs : this.end;
    this.end = at + Math.max(0, durationUs);
    return at;
  }
}
