// Where the voice model comes from: the model hub is fixed when the page is
// built and never taken from the address bar or stored values.

export const VOICE_MODEL_ID = "onnx-community/Kokoro-82M-v1.0-ONNX";

const DEFAULT_HUB = "https://huggingface.co";

/** The hub's base address, without a trailing slash. */
export const MODEL_HUB = (import.meta.env.VITE_MODEL_HUB || DEFAULT_HUB).replace(/\/+$/, "");

/** Download address of a voice's style file (main revision). The id is escaped so it stays one path segment. */
export function styleAddress(voiceId: string, hub = MODEL_HUB): string {
  return `${hub}/${VOICE_MODEL_ID}/resolve/main/voices/${encodeURIComponent(voiceId)}.bin`;
}

/** Where the page serves ONNX Runtime's WebAssembly files from: its own origin. */
export const ORT_PATH = "/ort/";
