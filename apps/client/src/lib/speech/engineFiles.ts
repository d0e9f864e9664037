// The speech engine's own files (the speech worker, the engine's scripts and
// WebAssembly, the capture worklet), kept in the voice cache beside the pack so
// that voice follow starts on a page that has lost its network. The network
// still comes first, so a newer engine is never hidden behind a cached one.
import workerUrl from "./voice-worker.ts?worker&url";
import { CAPTURE_WORKLET_URL, ENGINE_API_SCRIPT, ENGINE_PATH, ENGINE_SCRIPT, ENGINE_WASM } from "./protocol";

export const SPEECH_WORKER_URL = workerUrl;

/** Every file the engine needs besides the pack, as the page asks for them. */
export function engineFileUrls(): string[] {
  return [
    SPEECH_WORKER_URL,
    ENGINE_PATH + ENGINE_SCRIPT,
    ENGINE_PATH + ENGINE_API_SCRIPT,
    ENGINE_PATH + ENGINE_WASM,
    CAPTURE_WORKLET_URL,
  ];
}

/** Puts every engine file that `cache` lacks into it; a file that can't be fetched now is left for later. */
export async function cacheEngineFiles(cache: Cache): Promise<void> {
  for (const url of engineFileUrls()) {
    try {
      if (await cache.match(url)) continue;
      const res = await fetch(url, { cache: "no-cache" });
      if (res.ok) await cache.put(url, res);
    } catch {
      // Offline or refused: the next warm-up or install tries again.
    }
  }
}
