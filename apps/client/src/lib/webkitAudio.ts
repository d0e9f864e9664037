// On WebKit, sound goes to the platform's audio encoder directly. The container library
// first measures each audio encoder's start-up delay by decoding a test sound and reading
// the decoded samples back, and reading decoded samples back ends WebKitGTK's web process.
// WebKitGTK's encoder also stamps its packets with the time and length of the sound handed
// in rather than their own, so each packet is stamped where the one before it ended.
import { CustomAudioEncoder, EncodedPacket, registerEncoder, type AudioCodec, type AudioSample } from "mediabunny";

class DirectAudioEncoder extends CustomAudioEncoder {
  private encoder: AudioEncoder | null = null;
  /** Where the next packet starts, in seconds. */
  private next: number | null = null;

  static override supports(codec: AudioCodec): boolean {
    return (codec === "aac" || codec === "opus") && typeof AudioEncoder !== "undefined";
  }

  init(): void {
    this.encoder = new AudioEncoder({
      output: (chunk, meta) => this.onPacket(this.restamp(EncodedPacket.fromEncodedChunk(chunk)), meta),
      error: (e) => this.onError(e),
    });
    this.encoder.configure(this.config);
  }

  private restamp(packet: EncodedPacket): EncodedPacket {
    // The encoder's own durations are the sound handed in's too. An AAC packet holds 1,024
    // frames; an Opus one the configured frame length, 20 ms unless set.
    const duration =
      this.codec === "aac" ? 1024 / this.config.sampleRate : (this.config.opus?.frameDuration ?? 20_000) / 1_000_000;
    const timestamp = this.next ?? packet.timestamp;
    this.next = timestamp + duration;
    return packet.clone({ timestamp, duration });
  }

  encode(sample: AudioSample): void {
    this.next ??= sample.timestamp;
    const data = sample.toAudioData();
    try {
      this.encoder!.encode(data);
    } finally {
      data.close();
    }
  }

  async flush(): Promise<void> {
    await this.encoder!.flush();
  }

  close(): void {
    if (this.encoder && this.encoder.state !== "closed") this.encoder.close();
  }
}

/** Safari and WebKitGTK, not the Chromium-based browsers that also name AppleWebKit. */
export function isWebKitEngine(ua: string): boolean {
  return /AppleWebKit/.test(ua) && !/Chrome|Chromium|CriOS|Edg|OPR|Android/.test(ua);
}

let registered = false;

export function useDirectAudioEncoderOnWebKit(): void {
  if (registered || typeof navigator === "undefined" || !isWebKitEngine(navigator.userAgent)) return;
  registered = true;
  registerEncoder(DirectAudioEncoder);
}
