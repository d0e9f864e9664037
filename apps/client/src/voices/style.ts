// Voice style files: downloaded once per device into a response cache and
// loaded once per page.
import { styleAddress } from "./hub";

export const STYLE_CACHE = "norvela-voices-v1";

/** Values in one style row; row n serves an input of n phoneme tokens. */
export const STYLE_SIZE = 256;
/** The last row the model is ever given. */
export const LAST_STYLE_ROW = 509;

export const STYLE_DOWNLOAD_FAILED = "Couldn’t download that voice. Check your connection.";

async function openCache(): Promise<Cache | null> {
  try {
    return typeof caches === "undefined" ? null : await caches.open(STYLE_CACHE);
  } catch {
    return null;
  }
}

async function fetchStyle(voiceId: string): Promise<Float32Array> {
  const address = styleAddress(voiceId);
  const cache = await openCache();
  let response = cache ? await cache.match(address).catch(() => undefined) : undefined;
  if (!response) {
    response = await fetch(address);
    if (!response.ok) throw new Error(STYLE_DOWNLOAD_FAILED);
    if (cache) await cache.put(address, response.clone()).catch(() => undefined);
  }
  const bytes = await response.arrayBuffer();
  return new Float32Array(bytes, 0, Math.floor(bytes.byteLength / 4));
}

const styles = new Map<string, Promise<Float32Array>>();

/** A voice's style array; shared while pending, forgotten on failure. */
export function loadVoiceStyle(voiceId: string): Promise<Float32Array> {
  let pending = styles.get(voiceId);
  if (!pending) {
    pending = fetchStyle(voiceId);
    styles.set(voiceId, pending);
    pending.catch(() => {
      if (styles.get(voiceId) === pending) styles.delete(voiceId);
    });
  }
  return pending;
}

/** The row of `style` for an input of `tokenCount` tokens (two of them the boundary tokens). */
export function styleRow(style: Float32Array, tokenCount: number): Float32Array {
  const n = Math.min(LAST_STYLE_ROW, Math.max(0, tokenCount - 2));
  return style.slice(n * STYLE_SIZE, (n + 1) * STYLE_SIZE);
}
