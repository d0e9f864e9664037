// On WebKit, sound goes to the platform's audio encoder directly. The container library
// first measures each audio encoder's start-up delay by decoding a test sound and reading
// the decoded samples back, and reading decoded samples back ends WebKitGTK's web process.
import { CustomAudioEncoder, EncodedPacket, registerEncoder, type AudioCodec, type AudioSample } from "mediabunny";

class DirectAudioEncoder extends CustomAudioEncoder {
  private encoder: AudioEncoder | null = null;

  static override supports(codec: AudioCodec): boolean {
    return (codec === "aac" || codec === "opus") && typeof AudioEncoder !== "undefined";
  }

  init(): void {
    this.encoder = new AudioEncoder({
      output: (chunk, meta) => this.onPacket(EncodedPacket.fromEncodedChunk(chunk), meta),
      error: (e) => this.onError(e),
    });
    this.encoder.configure(this.config);
  }

  encode(sample: AudioSample): void {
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
