import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { voiceEngine } from "./scripts/voice-engine";
import { voices } from "./scripts/voices";
import { cloneWorker } from "./scripts/cloneWorker";

// Fetched by the set-up before building when it can be; the page knows whether it has one.
// NORVELA_VOICE_PACK_IN_BUILD=1 or 0 decides it for test builds that bring their own pack.
const packSetting = process.env.NORVELA_VOICE_PACK_IN_BUILD;
const voicePackInBuild =
  packSetting === "1" || packSetting === "0"
    ? packSetting === "1"
    : existsSync(fileURLToPath(new URL("./static/voice/packs/en-kroko-2025-08-06/manifest.json", import.meta.url)));

// static/ is served as it is, at the site root.
export default defineConfig({
  plugins: [
    react(),
    voiceEngine(),
    voices({ emitModule: true, copyRuntime: true }),
    cloneWorker({ copyLibrary: true }),
  ],
  define: {
    __NORVELA_VOICE_PACK__: JSON.stringify(voicePackInBuild),
    // The Anthropic API's address is fixed when the page is built (tests point it at a stand-in).
    __NORVELA_ANTHROPIC_BASE__: JSON.stringify(process.env.NORVELA_ANTHROPIC_BASE || "https://api.anthropic.com"),
  },
  publicDir: "static",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    // Every browser the page runs in knows module preloads; the stand-in would only add to the first load.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // The account modules load together once a screen has painted: one file packs smaller. The
        // stored sign-in stays out of it, since the reader's list shows it in its first paint.
        codeSplitting: {
          includeDependenciesRecursively: false,
          groups: [
            { name: "account", test: /src\/account\/(auth|sync|api)\.ts$/ },
            // Small modules that import nothing, each shared by several screens: one file, one name in the entry's lists.
            { name: "leaves", test: /src\/(lib\/speech\/(packBuild|errors|workerCore)|lib\/wellFormed|link\/pairing\/code)\.ts$/ },
            // The desk's store and the reasons its cards show for scripts the server refused: both come with its first cards.
            { name: "store", test: /src\/(desk\/store|account\/refusals)\.ts$/ },
            // Small modules the desk's and the reader's first screens both load: one file packs smaller.
            {
              name: "common",
              test: /src\/(lib\/script|lib\/lateComponent|library\/sample|library\/SaveProblemNotice|frame\/lateFrame)\.tsx?$/,
            },
          ],
        },
      },
    },
    // Fonts stay files under /assets/, however small.
    assetsInlineLimit: (file: string) => (/\.(woff2?|ttf|otf)$/.test(file) ? false : undefined),
  },
  server: { host: "127.0.0.1", port: 5173 },
});
