// The speech engine host: the page's one speech worker, the shared 16 kHz
// audio context, the microphone capture that feeds the worker, and offline
// transcription of recorded samples.
import { EngineError, MicDeniedError } from "./errors";
import { CAPTURE_PROCESSOR, CAPTURE_WORKLET_URL, ENGINE_PATH, type SpeechWorkerMessage } from "./protocol";
import { recordingStream, timelineRecorder } from "./recordingLink";
import { serverAnswers } from "../reach";
import { SPEECH_WORKER_URL } from "./engineFiles";
import { cachedBlobUrl } from "./keptCopy";
import { loadVoicePackFiles } from "./voicePack";
import { ENGINE_START_FAILED } from "./workerCore";

export { EngineError, MicDeniedError } from "./errors";

export const ENGINE_LOAD_FAILED = "The speech engine failed to load.";
export const MIC_OPEN_FAILED = "Couldn’t open the microphone.";
export const ENGINE_RUN_FAILED = "speech engine error";

/** The part of a Worker the host uses; tests hand in their own. */
export interface SpeechWorkerLike {
  postMessage(message: SpeechWorkerMessage, transfer?: Transferable[]): void;
  addEventListener(type: "message", cb: (e: MessageEvent<SpeechWorkerMessage>) => void): void;
  addEventListener(type: "error", cb: (e: ErrorEvent) => void): void;
  removeEventListener(type: "message", cb: (e: MessageEvent<SpeechWorkerMessage>) => void): void;
  removeEventListener(type: "error", cb: (e: ErrorEvent) => void): void;
  terminate(): void;
}

let makeWorker = (url: string = SPEECH_WORKER_URL): SpeechWorkerLike =>
  new Worker(url, { type: "classic", name: "voice-worker" });

/** The worker's script: from the server while it answers, else the copy kept with the voice pack. */
async function workerAddress(): Promise<string> {
  if (await serverAnswers(SPEECH_WORKER_URL)) return SPEECH_WORKER_URL;
  return (await cachedBlobUrl(SPEECH_WORKER_URL)) ?? SPEECH_WORKER_URL;
}

let loadFiles = loadVoicePackFiles;

/** For tests: replace how the worker is made and where the pack comes from. */
export function setSpeechWorkerFactoryForTests(
  factory: () => SpeechWorkerLike,
  files: typeof loadVoicePackFiles = loadVoicePackFiles,
): void {
  makeWorker = factory;
  loadFiles = files;
  workerPromise = null;
}

function text(err: unknown): string {
  return err instanceof Error ? err.message : typeof err === "string" ? err : "";
}

// ---------------------------------------------------------------- worker

let workerPromise: Promise<SpeechWorkerLike> | null = null;

function engineBase(): string {
  return new URL(ENGINE_PATH, globalThis.location?.href ?? "http://localhost/").href;
}

async function bootWorker(): Promise<SpeechWorkerLike> {
  let files;
  try {
    files = await loadFiles();
  } catch (err) {
    throw new EngineError(text(err) || ENGINE_START_FAILED);
  }
  const address = await workerAddress();
  let worker: SpeechWorkerLike;
  try {
    worker = makeWorker(address);
  } catch (err) {
    throw new EngineError(text(err) || ENGINE_LOAD_FAILED);
  }
  try {
    await new Promise<void>((resolve, reject) => {
      const onMessage = (e: MessageEvent<SpeechWorkerMessage>) => {
        const msg = e.data;
        if (msg?.type === "ready") finish(null);
        else if (msg?.type === "error") finish(new EngineError(msg.message || ENGINE_START_FAILED));
      };
      const onError = (e: ErrorEvent) => {
        e.preventDefault?.();
        finish(new EngineError(e.message || ENGINE_LOAD_FAILED));
      };
      const finish = (err: EngineError | null) => {
        worker.removeEventListener("message", onMessage);
        worker.removeEventListener("error", onError);
        if (err) reject(err);
        else resolve();
      };
      worker.addEventListener("message", onMessage);
      worker.addEventListener("error", onError);
      worker.postMessage(
        { type: "init", engineBase: engineBase(), files },
        files.map((f) => f.data.buffer as ArrayBuffer),
      );
    });
  } catch (err) {
    // A worker whose engine failed may be half-started; the next attempt gets a new one.
    worker.terminate();
    throw err;
  }
  return worker;
}

/** The page's one speech worker, loaded with the voice pack; a failed start is forgotten. */
export function startSpeechWorker(): Promise<SpeechWorkerLike> {
  if (workerPromise) return workerPromise;
  const attempt = bootWorker();
  workerPromise = attempt;
  attempt.catch(() => {
    if (workerPromise === attempt) workerPromise = null;
  });
  return attempt;
}

// ---------------------------------------------------------------- audio context

let context: AudioContext | null = null;
const workletReady = new WeakMap<BaseAudioContext, Promise<void>>();

/** The page's audio context, at 16 kHz where the browser allows it. */
export function sharedAudioContext(): AudioContext {
  if (!context || context.state === "closed") {
    try {
      context = new AudioContext({ sampleRate: 16000 });
    } catch {
      context = new AudioContext();
    }
  }
  context.resume().catch(() => {});
  return context;
}

/**
 * Closes the page's audio context, so the engine ends its sound pipeline now; the next
 * `sharedAudioContext` opens a fresh one.
 */
export function releaseSharedAudioContext(): void {
  const ctx = context;
  context = null;
  if (ctx && ctx.state !== "closed") ctx.close().catch(() => {});
}

// A page being left lets go of its sound at once: the engine may not end it with the page.
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", (e) => {
    if (!e.persisted) releaseSharedAudioContext();
  });
}

function loadCaptureWorklet(ctx: BaseAudioContext): Promise<void> {
  let ready = workletReady.get(ctx);
  if (!ready) {
    ready = ctx.audioWorklet.addModule(CAPTURE_WORKLET_URL).catch(async (err: unknown) => {
      // No network: the copy kept with the voice pack.
      const kept = await cachedBlobUrl(CAPTURE_WORKLET_URL);
      if (!kept) throw err;
      return ctx.audioWorklet.addModule(kept);
    });
    workletReady.set(ctx, ready);
    ready.catch(() => workletReady.delete(ctx));
  }
  return ready;
}

export function rms(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}

// ---------------------------------------------------------------- live capture

export interface SpeechEngineHandlers {
  onWords: (words: string[]) => void;
  onError: (error: EngineError) => void;
  onLevel?: (rms: number) => void;
  onLost?: () => void;
}

/** The on-device word source: microphone → capture worklet → speech worker → words. */
export class SpeechEngineSource {
  private worker: SpeechWorkerLike | null = null;
  private stream: MediaStream | null = null;
  private ownsStream = false;
  private nodes: AudioNode[] = [];
  private listener: ((e: MessageEvent<SpeechWorkerMessage>) => void) | null = null;
  private lostTrack: MediaStreamTrack | null = null;
  private audioStart: number | null = null;
  private run = 0;

  constructor(private readonly handlers: SpeechEngineHandlers) {}

  private readonly lost = () => this.handlers.onLost?.();

  async start(): Promise<void> {
    this.stop();
    const run = ++this.run;
    const current = () => run === this.run;

    let worker: SpeechWorkerLike;
    try {
      worker = await startSpeechWorker();
    } catch (err) {
      // Nobody waits for a start that was stopped meanwhile.
      if (!current()) return;
      throw err;
    }
    // A stop while we waited: the late start gives up without touching anything.
    if (!current()) return;
    this.worker = worker;
    this.audioStart = null;
    worker.postMessage({ type: "reset" });

    const listener = (e: MessageEvent<SpeechWorkerMessage>) => {
      const msg = e.data;
      if (msg?.type === "words" && Array.isArray(msg.words)) {
        this.handlers.onWords(msg.words);
        if (timelineRecorder.active && this.audioStart !== null) {
          const start = this.audioStart;
          timelineRecorder.heard(
            msg.words,
            msg.words.map((_, i) => {
              const t = msg.times?.[i];
              return typeof t === "number" && Number.isFinite(t) ? start + t * 1000 : undefined;
            }),
          );
        }
      } else if (msg?.type === "error") {
        this.handlers.onError(new EngineError(msg.message || ENGINE_RUN_FAILED));
      }
    };
    this.listener = listener;
    worker.addEventListener("message", listener);

    let stream: MediaStream;
    let owns: boolean;
    const take = recordingStream();
    try {
      if (take) {
        stream = new MediaStream(take.getAudioTracks());
        owns = false;
      } else {
        // Without a secure context there is no microphone API at all.
        if (!navigator.mediaDevices?.getUserMedia) throw new Error(MIC_OPEN_FAILED);
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        });
        owns = true;
      }
    } catch (err) {
      if (current()) this.stop();
      const name = (err as { name?: string } | null)?.name;
      if (name === "NotAllowedError" || name === "SecurityError") throw new MicDeniedError("mic");
      throw new EngineError(text(err) || MIC_OPEN_FAILED);
    }
    if (!current()) {
      if (owns) stream.getTracks().forEach((t) => t.stop());
      return;
    }
    this.stream = stream;
    this.ownsStream = owns;

    const track = stream.getAudioTracks()[0];
    if (track) {
      track.addEventListener("ended", this.lost);
      track.addEventListener("mute", this.lost);
      this.lostTrack = track;
    }

    const ctx = sharedAudioContext();
    try {
      await loadCaptureWorklet(ctx);
    } catch (err) {
      if (current()) this.stop();
      throw new EngineError(text(err) || ENGINE_LOAD_FAILED);
    }
    if (!current()) return;

    const source = ctx.createMediaStreamSource(stream);
    const capture = new AudioWorkletNode(ctx, CAPTURE_PROCESSOR);
    const silent = ctx.createGain();
    silent.gain.value = 0;
    source.connect(capture);
    capture.connect(silent);
    silent.connect(ctx.destination);
    this.nodes = [source, capture, silent];

    capture.port.onmessage = (e: MessageEvent<Float32Array>) => {
      if (!current() || !this.worker) return;
      const frame = e.data;
      if (this.audioStart === null) this.audioStart = performance.now() - (frame.length / ctx.sampleRate) * 1000;
      this.handlers.onLevel?.(rms(frame));
      this.worker.postMessage({ type: "audio", sampleRate: ctx.sampleRate, samples: frame }, [frame.buffer]);
    };
  }

  stop(): void {
    this.run++;
    for (const node of this.nodes) {
      try {
        node.disconnect();
      } catch {
        // already gone
      }
      const port = (node as Partial<AudioWorkletNode>).port;
      if (port) port.onmessage = null;
    }
    this.nodes = [];
    if (this.lostTrack) {
      this.lostTrack.removeEventListener("ended", this.lost);
      this.lostTrack.removeEventListener("mute", this.lost);
      this.lostTrack = null;
    }
    if (this.stream && this.ownsStream) this.stream.getTracks().forEach((t) => t.stop());
    this.stream = null;
    this.ownsStream = false;
    if (this.worker) {
      if (this.listener) this.worker.removeEventListener("message", this.listener);
      this.worker.postMessage({ type: "reset" });
    }
    this.listener = null;
    this.worker = null;
    this.audioStart = null;
  }
}

// ---------------------------------------------------------------- offline

/** Runs recorded samples through the speech worker and returns the words heard, in order. */
export async function transcribeSamples(samples: Float32Array, sampleRate: number): Promise<string[]> {
  const worker = await startSpeechWorker();
  const words: string[] = [];
  let settle: (() => void) | null = null;
  const pong = new Promise<void>((resolve) => (settle = resolve));
  const listener = (e: MessageEvent<SpeechWorkerMessage>) => {
    const msg = e.data;
    if (msg?.type === "words" && Array.isArray(msg.words)) words.push(...msg.words);
    else if (msg?.type === "pong") settle?.();
  };
  worker.addEventListener("message", listener);
  try {
    worker.postMessage({ type: "reset" });
    const silence = Math.round(sampleRate * 1.5);
    const padded = new Float32Array(samples.length + silence);
    padded.set(samples);
    const frame = Math.round(sampleRate * 0.1);
    for (let at = 0; at < padded.length; at += frame) {
      const chunk = padded.slice(at, Math.min(padded.length, at + frame));
      worker.postMessage({ type: "audio", sampleRate, samples: chunk }, [chunk.buffer]);
    }
    worker.postMessage({ type: "ping" });
    await pong;
  } finally {
    worker.removeEventListener("message", listener);
  }
  worker.postMessage({ type: "reset" });
  return words;
}
