// Adds up the results that the suites wrote (vitest JSON, ctest JUnit) into one line.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
let passed = 0;
let failed = 0;
for (const name of readdirSync(dir)) {
  const text = readFileSync(join(dir, name), "utf8");
  if (name.endsWith(".json")) {
    const r = JSON.parse(text);
    passed += r.numPassedTests ?? 0;
    failed += (r.numFailedTests ?? 0) + (r.numRuntimeErrorTestSuites ?? 0);
  } else if (name.endsWith(".xml")) {
    for (const m of text.matchAll(/<testcase\b[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g)) {
      const inner = m[2] ?? "";
      if (/<failure\b|<error\b/.test(inner)) failed++;
      else if (/<skipped\b/.test(inner)) continue;
      else passed++;
    }
  } else if (name === "failed-suites") {
    failed += text.trim().split("\n").length;
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
