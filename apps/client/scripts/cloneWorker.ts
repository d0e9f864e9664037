// Build pieces of the cloning worker: the worker file at /voice/clone-worker.js
// with the model hub written in, and the worker's own copy of the model-loading
// library and its runtime files under /voice/clone/ (never committed).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { copyChanged } from "./copyChanged";

export const CLONE_WORKER_FILE = "voice/clone-worker.js";
const DEFAULT_HUB = "https://huggingface.co";
const HUB_LINE = /^const MODEL_HUB = .*;$/m;
const CLIENT_DIR = fileURLToPath(new URL("..", import.meta.url));

/** The library under its package alias, and the runtime files its bundle asks for. */
const LIBRARY_PACKAGE = "hf-transformers-clone";
const RUNTIME_FILES = ["ort-wasm-simd-threaded.asyncify.mjs", "ort-wasm-simd-threaded.asyncify.wasm"];

/** The worker's source with `hub` as its model hub. */
export function cloneWorkerSource(hub: string): string {
  const source = readFileSync(join(CLIENT_DIR, "src", "voices", "clone-worker.js"), "utf8");
  if (!HUB_LINE.test(source)) throw new Error("the cloning worker no longer names its model hub the way the build expects");
  return source.replace(HUB_LINE, `const MODEL_HUB = ${JSON.stringify(hub.replace(/\/+$/, ""))};`);
}

/** Copies the library bundle and its runtime into `outDir` where missing or changed. */
export function copyCloneLibrary(outDir: string): string[] {
  // Both packages hide package.json behind their exports; their entry files live in dist/.
  const dist = dirname(createRequire(join(CLIENT_DIR, "package.json")).resolve(LIBRARY_PACKAGE));
  const runtime = dirname(createRequire(join(dist, "..", "package.json")).resolve("onnxruntime-web"));
  const sources: [string, string][] = [
    [join(dist, "transformers.js"), "transformers.js"],
    ...RUNTIME_FILES.map((name): [string, string] => [join(runtime, name), name]),
  ];
  return copyChanged(sources, outDir);
}

export interface CloneWorkerOptions {
  /** The model hub; VITE_MODEL_HUB or the public hub when unset. */
  hub?: string;
  /** Copy the library into the public folder's voice/clone/. */
  copyLibrary?: boolean;
}

export function cloneWorker(options: CloneWorkerOptions = {}): Plugin {
  let hub = DEFAULT_HUB;
  return {
    name: "norvela-clone-worker",
    configResolved(config) {
      hub = options.hub || config.env.VITE_MODEL_HUB || process.env.VITE_MODEL_HUB || DEFAULT_HUB;
      if (options.copyLibrary && config.publicDir) copyCloneLibrary(join(resolve(config.publicDir), "voice", "clone"));
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if (req.url?.split("?")[0] !== "/" + CLONE_WORKER_FILE) return next();
        res.setHeader("content-type", "text/javascript; charset=utf-8");
        res.end(cloneWorkerSource(hub));
      });
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: CLONE_WORKER_FILE, source: cloneWorkerSource(hub) });
    },
  };
}
