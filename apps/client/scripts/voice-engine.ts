// Copies the speech engine's WebAssembly build out of the sherpa-onnx package
// into static/voice/engine/ under the names the speech worker loads, so the
// dev server and the build both serve it at /voice/engine/. Never committed.
import { copyFileSync, existsSync, mkdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import type { Plugin } from "vite";

/** Package file → served name. */
export const ENGINE_FILES: Record<string, string> = {
  "sherpa-onnx-wasm-nodejs.js": "sherpa-onnx-wasm-main-asr.js",
  "sherpa-onnx-wasm-nodejs.wasm": "sherpa-onnx-wasm-main-asr.wasm",
  "sherpa-onnx-asr.js": "sherpa-onnx-asr.js",
};

function packageDir(root: string): string {
  const require = createRequire(join(root, "package.json"));
  return dirname(require.resolve("sherpa-onnx/package.json"));
}

/** Copies what is missing or changed; returns the names written. */
export function copyVoiceEngine(root: string, outDir = join(root, "static", "voice", "engine")): string[] {
  const from = packageDir(root);
  mkdirSync(outDir, { recursive: true });
  const written: string[] = [];
  for (const [source, target] of Object.entries(ENGINE_FILES)) {
    const src = join(from, source);
    const dst = join(outDir, target);
    const s = statSync(src);
    if (existsSync(dst)) {
      const d = statSync(dst);
      if (d.size === s.size && d.mtimeMs >= s.mtimeMs) continue;
    }
    copyFileSync(src, dst);
    written.push(target);
  }
  return written;
}

export function voiceEngine(): Plugin {
  let root = process.cwd();
  return {
    name: "norvela-voice-engine",
    configResolved(config) {
      root = resolve(config.root);
      copyVoiceEngine(root, join(resolve(root, config.publicDir || "static"), "voice", "engine"));
    },
  };
}
