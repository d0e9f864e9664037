import { defineConfig } from "vitest/config";

// The link soak: not part of the normal runs. Run it from apps/client with
//   npx vitest run -c e2e/soak/vitest.config.ts
// (NORVELA_SOAK_MS shortens or lengthens it; the default is ten minutes).
export default defineConfig({
  test: {
    include: ["e2e/soak/**/*.soak.ts"],
    environment: "node",
    testTimeout: 30 * 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
