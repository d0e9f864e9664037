import { defineConfig } from "vitest/config";

// Browser tests: each file drives Debian's Chromium through playwright-core
// against the built page (dist/) served on 127.0.0.1.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.test.ts"],
    environment: "node",
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
    // A poll waits for its condition: on a busy machine a screen can take seconds to get there, so the
    // default second would be a fixed time in disguise.
    expect: { poll: { timeout: 30_000 } },
  },
});
