// The speech engine's own files (the speech worker, the engine's scripts and
// WebAssembly, the capture worklet), kept in the voice cache beside the pack so
// that voice follow starts on a page that has lost its network. The network
// still comes first, so a newer engine is never hidden behind a cached one, and
// each warm-up refreshes the kept copies with what the server gives now.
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

// What each kind of engine file begins with or is served as; a captive portal's page or an
// error page answered with 200 is neither.
const WASM_MAGIC = [0x00, 0x61, 0x73, 0x6d];
const SCRIPT_TYPE = /^\s*(text|application)\/(x-)?(javascript|ecmascript)\s*(;|$)/i;

/** Whether `bytes`, served for `url` as `type`, are that engine file. */
export function isEngineFile(url: string, type: string | null, bytes: Uint8Array): boolean {
  if (new URL(url, "http://x").pathname.endsWith(".wasm")) return WASM_MAGIC.every((b, i) => bytes[i] === b);
  return SCRIPT_TYPE.test(type ?? "");
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * Keeps every engine file the server gives in `cache`, replacing an older copy; a file that
 * isn't what it claims to be is never kept (and a kept one of that kind goes), and one that
 * can't be fetched now leaves the kept copy as it is.
 */
export async function cacheEngineFiles(cache: Cache): Promise<void> {
  for (const url of engineFileUrls()) {
    try {
      const res = await fetch(url, { cache: "no-cache" });
      const type = res.headers.get("content-type");
      const bytes = res.ok ? new Uint8Array(await res.arrayBuffer()) : null;
      const kept = await cache.match(url);
      const keptBytes = kept ? new Uint8Array(await kept.arrayBuffer()) : null;
      if (!bytes || !isEngineFile(url, type, bytes)) {
        if (kept && keptBytes && !isEngineFile(url, kept.headers.get("content-type"), keptBytes))
          await cache.delete(url);
        continue;
      }
      if (keptBytes && sameBytes(keptBytes, bytes)) continue;
      await cache.put(url, new Response(bytes, { headers: type ? { "content-type": type } : {} }));
    } catch {
      // Offline or refused: the next warm-up or install tries again.
    }
  }
}
