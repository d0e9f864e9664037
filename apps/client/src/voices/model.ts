// The voice model: loaded once per page through the model-loading library,
// with ONNX Runtime on WebAssembly in a worker of its own.
import { MODEL_HUB, ORT_PATH, VOICE_MODEL_ID } from "./hub";
import { styleRow, STYLE_SIZE } from "./style";
import type { ProgressCallback, ProgressReport } from "./voices";

export interface VoiceModel {
  /** Float samples at 24 kHz for one phoneme string. */
  speak(phonemes: string, style: Float32Array, speed: number): Promise<Float32Array>;
}

export const MODEL_READY: ProgressReport = { label: "Voice model ready", fraction: 1 };

/** Sums the download events of every file into one report. */
export class DownloadProgress {
  private readonly files = new Map<string, { loaded: number; total: number }>();

  /** Takes one library event; answers the report to show, or null when the event names no file and size. */
  update(event: unknown): ProgressReport | null {
    const e = event as { status?: string; file?: unknown; loaded?: unknown; total?: unknown };
    if (typeof e?.file !== "string" || typeof e.total !== "number") return null;
    this.files.set(e.file, { loaded: typeof e.loaded === "number" ? e.loaded : 0, total: e.total });
    let loaded = 0;
    let total = 0;
    for (const f of this.files.values()) {
      loaded += f.loaded;
      total += f.total;
    }
    return {
      label: `Downloading the voice model (${Math.round(total / 1_000_000)} MB, once)`,
      fraction: total > 0 ? Math.min(1, loaded / total) : null,
    };
  }
}

async function openModel(onProgress?: ProgressCallback): Promise<VoiceModel> {
  const tf = await import("@huggingface/transformers");
  tf.env.allowLocalModels = false;
  tf.env.allowRemoteModels = true;
  tf.env.remoteHost = MODEL_HUB + "/";
  tf.env.remotePathTemplate = "{model}/resolve/{revision}/";
  const wasm = tf.env.backends.onnx.wasm;
  if (wasm) {
    // The runtime's files come from our own origin, never a public CDN;
    // the proxy keeps inference off the page's thread.
    wasm.wasmPaths = { wasm: new URL(ORT_PATH + "ort-wasm-simd-threaded.jsep.wasm", location.href).href };
    wasm.proxy = true;
  }
  const progress = new DownloadProgress();
  const progress_callback = (event: unknown) => {
    const report = progress.update(event);
    if (report) onProgress?.(report);
  };
  const options = { revision: "main", progress_callback };
  const model = await tf.StyleTextToSpeech2Model.from_pretrained(VOICE_MODEL_ID, { ...options, dtype: "q8", device: "wasm" });
  const tokenizer = await tf.AutoTokenizer.from_pretrained(VOICE_MODEL_ID, options);
  onProgress?.(MODEL_READY);
  return {
    async speak(phonemes, style, speed) {
      const { input_ids } = tokenizer(phonemes, { truncation: true });
      const count = input_ids.dims.at(-1) ?? 0;
      const row = styleRow(style, count);
      const output = await model({
        input_ids,
        style: new tf.Tensor("float32", row, [1, STYLE_SIZE]),
        speed: new tf.Tensor("float32", [speed], [1]),
      });
      return new Float32Array(output.waveform.data as Float32Array);
    },
  };
}

let model: Promise<VoiceModel> | null = null;

/** The page's one model; a failed load is forgotten, so the next call starts again. */
export function loadVoiceModel(onProgress?: ProgressCallback): Promise<VoiceModel> {
  if (!model) {
    const pending = openModel(onProgress);
    model = pending;
    pending.catch(() => {
      if (model === pending) model = null;
    });
  }
  return model;
}
