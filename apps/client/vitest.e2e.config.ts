import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// How many browser files run at once. Each file drives a Chromium (several processes), often an
// API server and a recorder or a WebKit window: one file keeps about two cores busy. So two files
// at once from four cores (the ones this process may use, as taskset leaves them) up, and one on a
// two- or three-core machine, where a second would make every file's waits race a starved CPU.
// NORVELA_E2E_WORKERS chooses the number by hand.
export const E2E_WORKERS = Number(process.env.NORVELA_E2E_WORKERS) || (availableParallelism() >= 4 ? 2 : 1);

// Browser tests: each file drives Debian's Chromium through playwright-core
// against the built page (dist/) served on 127.0.0.1.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.test.ts"],
    environment: "node",
    globalSetup: ["e2e/sharedBuilds.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    // Every file starts its own servers on ports the system gives and works in its own temporary folders.
    fileParallelism: E2E_WORKERS > 1,
    maxWorkers: E2E_WORKERS,
    // A poll waits for its condition: on a busy machine a screen can take seconds to get there, so the
    // default second would be a fixed time in disguise.
    expect: { poll: { timeout: 30_000 } },
  },
});
