// The speech worker: one per page, started by startSpeechWorker. It loads the
// recogniser's WebAssembly build once and decodes the 100 ms frames it is sent.
import { cachedBlobUrl } from "./keptCopy";
import { createEngineEnv, installEngineEnv } from "./engineEnv";
import { ENGINE_API_SCRIPT, ENGINE_SCRIPT, ENGINE_WASM, type SpeechWorkerMessage } from "./protocol";
import {
  ENGINE_START_FAILED,
  createWorkerCore,
  type Engine,
  type EngineRecognizer,
  type recognizerConfig,
} from "./workerCore";

// The worker scope, without pulling the whole worker library into the page's types.
declare const self: {
  postMessage(message: SpeechWorkerMessage): void;
  onmessage: ((event: MessageEvent<SpeechWorkerMessage>) => void) | null;
};

interface EngineModule {
  [key: string]: unknown;
}

type ModuleFactory = (settings: EngineModule) => Promise<EngineModule>;
type CreateRecognizer = (module: EngineModule, config: typeof recognizerConfig) => EngineRecognizer & { handle?: number };

/** An engine file from the server, or the copy kept with the voice pack when the server can't be reached. */
async function engineFile(url: string): Promise<Response> {
  let response: Response | null = null;
  let failure: unknown = null;
  try {
    response = await fetch(url);
    if (response.ok) return response;
  } catch (err) {
    failure = err;
  }
  const kept = typeof caches === "undefined" ? undefined : await caches.match(url).catch(() => undefined);
  if (kept) return kept;
  if (response) return response;
  throw failure;
}

async function loadEngine(engineBase: string): Promise<Engine> {
  const response = await engineFile(engineBase + ENGINE_WASM);
  if (!response.ok) throw new Error(`The speech engine failed to load (${response.status}).`);
  const wasmBinary = new Uint8Array(await response.arrayBuffer());

  const env = createEngineEnv();
  const scope = self as unknown as Record<string, unknown>;
  installEngineEnv(scope, env, engineBase);

  // The two scripts define the loader (a factory) and the recogniser wrapper as globals.
  const scripts = [engineBase + ENGINE_SCRIPT, engineBase + ENGINE_API_SCRIPT];
  try {
    importScripts(...scripts);
  } catch (err) {
    // No network: the copies kept with the voice pack.
    const kept = await Promise.all(scripts.map((url) => cachedBlobUrl(url)));
    if (kept.some((url) => url === null)) throw err;
    importScripts(...(kept as string[]));
  }

  const module = await new Promise<EngineModule>((resolve, reject) => {
    const settings: EngineModule = {
      locateFile: (name: string) => engineBase + name,
      print: () => {},
      printErr: () => {},
      wasmBinary,
      onAbort: (reason: unknown) => reject(new Error("speech engine aborted: " + String(reason))),
      onRuntimeInitialized: () => resolve(settings),
    };
    const factory = scope.Module as ModuleFactory | undefined;
    if (typeof factory !== "function") throw new Error("The speech engine failed to load.");
    factory(settings).catch(reject);
  });

  const create = scope.createOnlineRecognizer as CreateRecognizer | undefined;
  if (typeof create !== "function") throw new Error("The speech engine failed to load.");

  return {
    writeFile: (path, data) => env.files.create(path, data),
    removeFile: (path) => env.files.remove(path),
    createRecognizer(config) {
      let recognizer: (EngineRecognizer & { handle?: number }) | null = null;
      try {
        recognizer = create(module, config);
      } catch {
        recognizer = null;
      }
      // The engine answers a model it cannot read with a null handle (or by exiting).
      if (!recognizer || !recognizer.handle) throw new Error(ENGINE_START_FAILED);
      return recognizer;
    },
  };
}

const core = createWorkerCore(loadEngine, (message) => self.postMessage(message));

self.onmessage = (event: MessageEvent<SpeechWorkerMessage>) => {
  void core.handle(event.data);
};
