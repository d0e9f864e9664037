// The microphone meter (loudness ten times a second) and the check's verdict.

export interface MicVerdict {
  ok: boolean;
  text: string;
}

export const MIC_TEXTS = {
  silent: "No sound at all. Is the mic muted or unplugged?",
  veryQuiet: "Very quiet. Move closer, or pick a different mic in your device settings.",
  quiet: "A bit quiet, but it should work. Closer is better.",
  loud: "Very loud. Move back a little if words come out distorted.",
  good: "Sounds good. Voice tracking will hear you clearly.",
  lost: "The mic disconnected during the check.",
  denied: "Norvela isn’t allowed to use the mic. Allow it in your browser or device settings.",
};

/** What the loudest level of a check means for voice tracking. */
export function micVerdict(loudest: number, heardAnything: boolean): MicVerdict {
  if (!heardAnything) return { ok: false, text: MIC_TEXTS.silent };
  if (loudest < 0.015) return { ok: false, text: MIC_TEXTS.veryQuiet };
  if (loudest < 0.04) return { ok: true, text: MIC_TEXTS.quiet };
  if (loudest > 0.6) return { ok: true, text: MIC_TEXTS.loud };
  return { ok: true, text: MIC_TEXTS.good };
}

/** Width of the level bar, in whole per cent: a log scale so speech fills most of it. */
export function levelBarPercent(level: number): number {
  const pct = (Math.log10(1 + Math.max(0, level) * 60) / Math.log10(61)) * 100;
  return Math.round(Math.min(100, pct));
}

export const METER_FFT_SIZE = 1024;
export const METER_INTERVAL_MS = 100;

export class MicMeter {
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private track: MediaStreamTrack | null = null;
  private stopped = false;

  constructor(
    private readonly onLevel: (rms: number) => void,
    private readonly onLost: () => void = () => {},
  ) {}

  private readonly lost = () => this.onLost();

  async start(): Promise<void> {
    this.stopped = false;
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    if (this.stopped) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    this.stream = stream;
    const track = stream.getAudioTracks()[0];
    if (track) {
      track.addEventListener("ended", this.lost);
      track.addEventListener("mute", this.lost);
      this.track = track;
    }
    const context = new AudioContext();
    this.context = context;
    const analyser = context.createAnalyser();
    analyser.fftSize = METER_FFT_SIZE;
    context.createMediaStreamSource(stream).connect(analyser);
    context.resume().catch(() => {});
    const buffer = new Float32Array(METER_FFT_SIZE);
    this.timer = setInterval(() => {
      analyser.getFloatTimeDomainData(buffer);
      let sum = 0;
      for (let i = 0; i < buffer.length; i++) sum += buffer[i] * buffer[i];
      this.onLevel(Math.sqrt(sum / buffer.length));
    }, METER_INTERVAL_MS);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (this.track) {
      this.track.removeEventListener("ended", this.lost);
      this.track.removeEventListener("mute", this.lost);
      this.track = null;
    }
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    this.context?.close().catch(() => {});
    this.context = null;
  }
}
