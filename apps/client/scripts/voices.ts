// Build pieces of the voices: the pronouncing dictionary as its own chunk
// (a JSON.parse string, far quicker to evaluate than an object literal),
// ONNX Runtime's WebAssembly file copied into static/ort/ so it is served
// from our own origin (and lands in dist/ and the window's asset table), and
// the voices module emitted as a chunk of its own. static/ort/ is never committed.
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import type { Plugin } from "vite";
import { copyChanged } from "./copyChanged";

export const DICTIONARY_MODULE = "virtual:norvela-cmudict";
const RESOLVED = "\0norvela-cmudict";

/** ONNX Runtime files the page loads, by name, from /ort/. */
export const ORT_FILES = ["ort-wasm-simd-threaded.jsep.wasm"];

let source: Promise<string> | undefined;

/** The dictionary module's source: one JSON string handed to JSON.parse (made once per process). */
export function dictionarySource(): Promise<string> {
  source ??= import("cmu-pronouncing-dictionary").then(
    ({ dictionary }) => `export default JSON.parse(${JSON.stringify(JSON.stringify(dictionary))});\n`,
  );
  return source;
}

/** Copies what is missing or changed into `outDir`; returns the names written. */
export function copyOrtFiles(root: string, outDir = join(root, "static", "ort")): string[] {
  // The runtime the model-loading library itself imports.
  const library = createRequire(join(root, "package.json")).resolve("@huggingface/transformers");
  const from = dirname(createRequire(library).resolve("onnxruntime-web"));
  return copyChanged(
    ORT_FILES.map((name) => [join(from, name), name] as const),
    outDir,
  );
}

export interface VoicesOptions {
  /** Emit src/voices as a chunk even while nothing imports it yet (app builds). */
  emitModule?: boolean;
  /** Copy ONNX Runtime's files into the public folder (pages that run the model). */
  copyRuntime?: boolean;
}

const ORT_SELF_REFERENCE = /new URL\("(ort-wasm-simd-threaded\.jsep\.wasm)",import\.meta\.url\)/g;

/**
 * The runtime's bundle finds its WebAssembly next to itself, which makes the
 * build copy 21 MB into assets/ a second time; point it at /ort/ instead.
 */
export function pointOrtAtOrigin(code: string): string {
  let found = 0;
  const out = code.replace(ORT_SELF_REFERENCE, (_, name: string) => {
    found++;
    return `new URL(${JSON.stringify("/ort/" + name)},self.location.href)`;
  });
  if (found === 0) throw new Error("ONNX Runtime no longer names its WebAssembly file the way the build expects");
  return out;
}

export function voices(options: VoicesOptions = {}): Plugin {
  let root = process.cwd();
  let building = false;
  return {
    name: "norvela-voices",
    enforce: "pre",
    configResolved(config) {
      root = resolve(config.root);
      building = config.command === "build" && !config.build.ssr;
      if (options.copyRuntime && config.publicDir) copyOrtFiles(root, join(resolve(config.publicDir), "ort"));
    },
    buildStart() {
      if (building && options.emitModule && !this.meta.watchMode) {
        this.emitFile({ type: "chunk", id: resolve(root, "src/voices/index.ts"), name: "voices", preserveSignature: "strict" });
      }
    },
    resolveId(id) {
      return id === DICTIONARY_MODULE ? RESOLVED : null;
    },
    load(id) {
      return id === RESOLVED ? dictionarySource() : null;
    },
    transform(code, id) {
      return /onnxruntime-web[\\/]dist[\\/]ort\.bundle\.min\.mjs$/.test(id.split("?")[0]) ? pointOrtAtOrigin(code) : null;
    },
  };
}
