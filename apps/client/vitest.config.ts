import { defineConfig } from "vitest/config";
import { voices } from "./scripts/voices";

export default defineConfig({
  plugins: [voices()],
  // Tests that talk to the Anthropic API stand-in set this global to its address.
  define: {
    __NORVELA_ANTHROPIC_BASE__: JSON.stringify("https://api.anthropic.com"),
    // No STUN server in tests: peers meet on this machine only.
    "import.meta.env.VITE_CREW_STUN": JSON.stringify(""),
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    testTimeout: 20000,
    setupFiles: ["src/testSetup.ts"],
    passWithNoTests: true,
  },
});
