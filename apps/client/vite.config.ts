import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { voiceEngine } from "./build/voice-engine";
import { voices } from "./build/voices";
import { cloneWorker } from "./build/cloneWorker";

// static/ is served as it is, at the site root.
export default defineConfig({
  plugins: [react(), voiceEngine(), voices({ emitModule: true, copyRuntime: true }), cloneWorker({ copyLibrary: true })],
  // The Anthropic API's address is fixed when the page is built (tests point it at a stand-in).
  define: { __NORVELA_ANTHROPIC_BASE__: JSON.stringify(process.env.NORVELA_ANTHROPIC_BASE || "https://api.anthropic.com") },
  publicDir: "static",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    // Fonts stay files under /assets/, however small.
    assetsInlineLimit: (file: string) => (/\.(woff2?|ttf|otf)$/.test(file) ? false : undefined),
  },
  server: { host: "127.0.0.1", port: 5173 },
});
