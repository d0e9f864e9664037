// Adds up the results that the suites wrote (vitest JSON, ctest JUnit) into one line, after
// the time each suite took, the slowest browser files and the names of the tests that failed:
// the end of a long run's output is what gets read.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
/** How many of the slowest browser files the summary names. */
const SLOWEST_SHOWN = 10;
let passed = 0;
let failed = 0;
const names = [];
const suiteTimes = [];
const browserFiles = [];
for (const name of readdirSync(dir).sort()) {
  const text = readFileSync(join(dir, name), "utf8");
  if (name.endsWith(".json")) {
    const r = JSON.parse(text);
    passed += r.numPassedTests ?? 0;
    failed += (r.numFailedTests ?? 0) + (r.numRuntimeErrorTestSuites ?? 0);
    for (const file of r.testResults ?? []) {
      const where = file.name?.replace(/^.*\/apps\/client\//, "") ?? "?";
      const ms = file.endTime - file.startTime;
      if (/\.e2e\.test\.[cm]?[jt]sx?$/.test(where) && Number.isFinite(ms)) browserFiles.push({ where, ms });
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
  } else if (name === "suite-times") {
    // One line per suite, in the order they ran: its name, a tab, whole seconds.
    for (const line of text.split("\n")) {
      const [suite, seconds] = line.split("\t");
      if (suite && Number.isFinite(Number(seconds)) && seconds !== "") suiteTimes.push([suite, Number(seconds)]);
    }
  }
}
if (suiteTimes.length) {
  console.log("time per suite:");
  const width = Math.max(...suiteTimes.map(([s]) => s.length));
  for (const [suite, seconds] of suiteTimes) console.log(`  ${suite.padEnd(width)}  ${clock(seconds)}`);
}
if (browserFiles.length) {
  const slowest = browserFiles.sort((a, b) => b.ms - a.ms || (a.where < b.where ? -1 : 1)).slice(0, SLOWEST_SHOWN);
  console.log(`slowest browser files (${slowest.length} of ${browserFiles.length}):`);
  for (const f of slowest) console.log(`  ${(f.ms / 1000).toFixed(1).padStart(6)} s  ${f.where}`);
}
for (const n of names) console.log(`failed: ${n}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

function firstLine(text) {
  return String(text ?? "")
    .split("\n")[0]
    .slice(0, 300);
}

/** Whole seconds as "1 h 02 min 05 s", "12 min 05 s" or "7 s". */
function clock(seconds) {
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n) => String(n).padStart(2, "0");
  if (h) return `${h} h ${pad(m)} min ${pad(s % 60)} s`;
  if (m) return `${m} min ${pad(s % 60)} s`;
  return `${s} s`;
}
