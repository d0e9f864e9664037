import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// static/ is served as it is, at the site root.
export default defineConfig({
  plugins: [react()],
  publicDir: "static",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
  },
  server: { host: "127.0.0.1", port: 5173 },
});
