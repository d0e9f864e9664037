import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { voiceEngine } from "./scripts/voice-engine";

// static/ is served as it is, at the site root.
export default defineConfig({
  plugins: [react(), voiceEngine()],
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
