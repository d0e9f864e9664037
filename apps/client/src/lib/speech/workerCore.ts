// What the speech worker does with each message, apart from the engine itself
// (which voice-worker.ts loads). Kept free of worker globals so it can be tested.
import type { SpeechWorkerMessage, VoicePackFile } from "./protocol";

export const ENGINE_START_FAILED = "The speech engine failed to start.";

/** The streaming recogniser's settings; model paths are in the engine's in-memory file system. */
export const recognizerConfig = {
  featConfig: { sampleRate: 16000, featureDim: 80 },
  modelConfig: {
    transducer: { encoder: "/encoder.onnx", decoder: "/decoder.onnx", joiner: "/joiner.onnx" },
    paraformer: { encoder: "", decoder: "" },
    zipformer2Ctc: { model: "" },
    nemoCtc: { model: "" },
    toneCtc: { model: "" },
    tokens: "/tokens.txt",
    numThreads: 1,
    provider: "cpu",
    debug: 0,
    modelType: "",
    modelingUnit: "cjkchar",
    bpeVocab: "",
  },
  decodingMethod: "greedy_search",
  maxActivePaths: 4,
  enableEndpoint: 1,
  rule1MinTrailingSilence: 2.4,
  rule2MinTrailingSilence: 0.8,
  rule3MinUtteranceLength: 20,
  hotwordsFile: "",
  hotwordsScore: 1.5,
  ctcFstDecoderConfig: { graph: "", maxActive: 3000 },
  ruleFsts: "",
  ruleFars: "",
};

export interface RecognizerResult {
  text?: string;
  tokens?: string[];
  timestamps?: number[];
}

export interface EngineStream {
  acceptWaveform(sampleRate: number, samples: Float32Array): void;
  free?(): void;
}

export interface EngineRecognizer {
  createStream(): EngineStream;
  isReady(stream: EngineStream): boolean;
  decode(stream: EngineStream): void;
  isEndpoint(stream: EngineStream): boolean;
  reset(stream: EngineStream): void;
  getResult(stream: EngineStream): RecognizerResult;
  free?(): void;
}

export interface Engine {
  writeFile(path: string, data: Uint8Array): void;
  removeFile(path: string): void;
  createRecognizer(config: typeof recognizerConfig): EngineRecognizer;
}

export function splitWords(text: string | undefined): string[] {
  return (text ?? "").trim().split(/\s+/).filter((w) => w !== "");
}

/**
 * Start time of each of `wordCount` words, in seconds since the last reset.
 * Tokens that begin a word ("▁" or a space in front, or the first token) carry
 * its time; when that cannot be worked out every word gets the same late time.
 */
export function wordTimes(
  wordCount: number,
  result: RecognizerResult,
  segmentStartSamples: number,
  totalSamples: number,
  sampleRate: number,
): number[] {
  const fallback = () => new Array<number>(wordCount).fill(totalSamples / sampleRate - 0.3);
  const { tokens, timestamps } = result;
  if (!tokens || !timestamps || tokens.length !== timestamps.length) return fallback();
  const segmentStart = segmentStartSamples / sampleRate;
  const starts: number[] = [];
  tokens.forEach((token, i) => {
    if (i === 0 || token.startsWith("\u2581") || token.startsWith(" ")) starts.push(segmentStart + timestamps[i]);
  });
  return starts.length === wordCount ? starts : fallback();
}

export interface WorkerCore {
  handle(message: SpeechWorkerMessage): Promise<void> | void;
}

/** The worker's state machine; `loadEngine` runs at most once while it succeeds. */
export function createWorkerCore(
  loadEngine: (engineBase: string) => Promise<Engine>,
  post: (message: SpeechWorkerMessage) => void,
): WorkerCore {
  let enginePromise: Promise<Engine> | null = null;
  let recognizer: EngineRecognizer | null = null;
  let stream: EngineStream | null = null;
  let sent = 0;
  let samplesSeen = 0;
  let segmentStart = 0;

  const fail = (err: unknown) => {
    const message = err instanceof Error ? err.message || String(err) : String(err);
    post({ type: "error", message });
  };

  async function init(engineBase: string, files: VoicePackFile[]) {
    if (!enginePromise) {
      enginePromise = loadEngine(engineBase);
      enginePromise.catch(() => {
        enginePromise = null;
      });
    }
    const engine = await enginePromise;
    for (const file of files) {
      const path = "/" + file.name;
      engine.removeFile(path);
      engine.writeFile(path, file.data instanceof Uint8Array ? file.data : new Uint8Array(file.data));
    }
    const next = engine.createRecognizer(recognizerConfig);
    const nextStream = next.createStream();
    stream?.free?.();
    recognizer?.free?.();
    recognizer = next;
    stream = nextStream;
    sent = 0;
    post({ type: "ready" });
  }

  function audio(sampleRate: number, samples: Float32Array) {
    if (!recognizer || !stream) return;
    stream.acceptWaveform(sampleRate, samples);
    samplesSeen += samples.length;
    while (recognizer.isReady(stream)) recognizer.decode(stream);
    const result = recognizer.getResult(stream);
    const words = splitWords(result.text);
    if (words.length > sent) {
      const times = wordTimes(words.length, result, segmentStart, samplesSeen, sampleRate);
      post({ type: "words", words: words.slice(sent), times: times.slice(sent) });
      sent = words.length;
    }
    if (recognizer.isEndpoint(stream)) {
      recognizer.reset(stream);
      sent = 0;
      segmentStart = samplesSeen;
    }
  }

  function reset() {
    if (recognizer && stream) recognizer.reset(stream);
    sent = 0;
    samplesSeen = 0;
    segmentStart = 0;
  }

  return {
    handle(message) {
      try {
        switch (message.type) {
          case "init":
            return init(message.engineBase, message.files).catch(fail);
          case "audio":
            audio(message.sampleRate, message.samples);
            return;
          case "ping":
            post({ type: "pong" });
            return;
          case "reset":
            reset();
            return;
        }
      } catch (err) {
        fail(err);
      }
    },
  };
}
