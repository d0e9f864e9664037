// The live recording of the consent line and passage: the microphone through
// the media recorder in half-second slices, with a seconds and level meter.

/** Stop is offered from this many seconds. */
export const STOP_FROM = 10;
/** The recording ends by itself here. */
export const RECORD_LIMIT = 60;
const SLICE_MS = 500;
const TICK_MS = 100;

export const MIC_REFUSED = "Norvela couldn’t use your microphone. Allow it in your browser’s settings and try again.";

export interface RecordingMeter {
  seconds: number;
  level: number;
}

export function canStop(seconds: number): boolean {
  return seconds >= STOP_FROM;
}

export interface VoiceRecording {
  /** Ends the recording; every call after the first answers the same file. */
  stop(): Promise<Blob>;
  /** The recording as one file, once it has ended by any means. */
  readonly done: Promise<Blob>;
}

/** Level of the latest samples: six times their RMS, at most 1. */
export function meterLevel(samples: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.min(1, 6 * Math.sqrt(sum / Math.max(1, samples.length)));
}

/** Opens the microphone and starts recording; a refusal fails with `MIC_REFUSED` and records nothing. */
export async function startVoiceRecording(onMeter: (meter: RecordingMeter) => void): Promise<VoiceRecording> {
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: true, autoGainControl: true },
    });
  } catch {
    throw new Error(MIC_REFUSED);
  }
  let recorder: MediaRecorder;
  try {
    recorder = new MediaRecorder(stream);
  } catch (err) {
    stream.getTracks().forEach((t) => t.stop());
    throw err;
  }
  const slices: Blob[] = [];
  recorder.ondataavailable = (e) => {
    if (e.data && e.data.size > 0) slices.push(e.data);
  };
  const audio = new AudioContext();
  const analyser = audio.createAnalyser();
  analyser.fftSize = 1024;
  audio.createMediaStreamSource(stream).connect(analyser);
  const latest = new Float32Array(analyser.fftSize);

  const started = performance.now();
  recorder.start(SLICE_MS);
  let ending: Promise<Blob> | null = null;
  let resolveDone!: (blob: Blob) => void;
  const done = new Promise<Blob>((ok) => (resolveDone = ok));

  const stop = (): Promise<Blob> => {
    if (ending) return ending;
    clearInterval(timer);
    ending = new Promise<Blob>((ok) => {
      const finish = () => {
        stream.getTracks().forEach((t) => t.stop());
        audio.close().catch(() => {});
        ok(new Blob(slices, { type: recorder.mimeType || slices[0]?.type || "audio/webm" }));
      };
      if (recorder.state === "inactive") finish();
      else {
        recorder.addEventListener("stop", finish, { once: true });
        recorder.stop();
      }
    });
    ending.then(resolveDone);
    return ending;
  };

  const timer = setInterval(() => {
    const seconds = (performance.now() - started) / 1000;
    analyser.getFloatTimeDomainData(latest);
    onMeter({ seconds, level: meterLevel(latest) });
    if (seconds >= RECORD_LIMIT) void stop();
  }, TICK_MS);

  return { stop, done };
}
