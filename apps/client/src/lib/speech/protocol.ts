// Messages between the page and the speech worker, and the files it is given.

/** One joined file of the voice pack, as handed to the speech engine. */
export interface VoicePackFile {
  name: string;
  data: Uint8Array;
}

export type SpeechWorkerMessage =
  // page → worker
  | { type: "init"; engineBase: string; files: VoicePackFile[] }
  | { type: "audio"; sampleRate: number; samples: Float32Array }
  | { type: "ping" }
  | { type: "reset" }
  // worker → page
  | { type: "ready" }
  | { type: "words"; words: string[]; times: number[] }
  | { type: "pong" }
  | { type: "error"; message: string };

/** Where the engine's files are served, on the page's own origin. */
export const ENGINE_PATH = "/voice/engine/";
export const ENGINE_SCRIPT = "sherpa-onnx-wasm-main-asr.js";
export const ENGINE_WASM = "sherpa-onnx-wasm-main-asr.wasm";
export const ENGINE_API_SCRIPT = "sherpa-onnx-asr.js";
export const CAPTURE_WORKLET_URL = "/voice/capture-worklet.js";
export const CAPTURE_PROCESSOR = "norvela-capture";
