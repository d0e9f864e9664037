// Adds up the results that the suites wrote (vitest JSON, ctest JUnit) into one line, after
// the names of the tests that failed: the end of a long run's output is what gets read.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
let passed = 0;
let failed = 0;
const names = [];
for (const name of readdirSync(dir).sort()) {
  const text = readFileSync(join(dir, name), "utf8");
  if (name.endsWith(".json")) {
    const r = JSON.parse(text);
    passed += r.numPassedTests ?? 0;
    failed += (r.numFailedTests ?? 0) + (r.numRuntimeErrorTestSuites ?? 0);
    for (const file of r.testResults ?? []) {
      const where = file.name?.replace(/^.*\/apps\/client\//, "") ?? "?";
      const bad = (file.assertionResults ?? []).filter((a) => a.status === "failed");
      for (const a of bad) names.push(`${where} > ${a.fullName ?? a.title}: ${firstLine(a.failureMessages?.[0])}`);
      if (!bad.length && file.status === "failed") names.push(`${where}: ${firstLine(file.message)}`);
    }
  } else if (name.endsWith(".xml")) {
    for (const m of text.matchAll(/<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g)) {
      const inner = m[3] ?? "";
      if (/<failure\b|<error\b/.test(inner)) {
        failed++;
        names.push(/\bname="([^"]*)"/.exec(m[1])?.[1] ?? "?");
      } else if (/<skipped\b/.test(inner)) continue;
      else passed++;
    }
  } else if (name === "failed-suites") {
    failed += text.trim().split("\n").length;
  }
}
for (const n of names) console.log(`failed: ${n}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

function firstLine(text) {
  return String(text ?? "")
    .split("\n")[0]
    .slice(0, 300);
}
