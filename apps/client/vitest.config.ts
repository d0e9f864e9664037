import { defineConfig } from "vitest/config";
import { voices } from "./build/voices";

export default defineConfig({
  plugins: [voices()],
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    testTimeout: 20000,
    passWithNoTests: true,
  },
});
