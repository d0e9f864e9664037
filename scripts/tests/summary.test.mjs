// The suites' results added up into the run's last lines, the failed tests named above the count.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, test } from "node:test";
import assert from "node:assert/strict";

const SUMMARY = resolve(import.meta.dirname, "../lib/summary.mjs");
const dirs = [];
after(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

function summarise(files) {
  const dir = mkdtempSync(join(tmpdir(), "norvela-summary-test-"));
  dirs.push(dir);
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  const run = spawnSync("node", [SUMMARY, dir], { encoding: "utf8" });
  return { lines: run.stdout.trim().split("\n"), code: run.status };
}

const vitest = (assertions, extra = {}) =>
  JSON.stringify({
    numPassedTests: assertions.filter((a) => a.status === "passed").length,
    numFailedTests: assertions.filter((a) => a.status === "failed").length,
    testResults: [
      {
        name: "/w/apps/client/e2e/a.e2e.test.ts",
        status: assertions.some((a) => a.status === "failed") ? "failed" : "passed",
        assertionResults: assertions,
      },
    ],
    ...extra,
  });

test("a failed browser test and a failed window test are named before the count", () => {
  const { lines, code } = summarise({
    "vitest-e2e.json": vitest([
      { status: "passed", fullName: "fine" },
      { status: "failed", fullName: "slow one", failureMessages: ["Error: Test timed out in 60000ms.\n    at x"] },
    ]),
    "ctest-desktop.xml":
      '<testsuite><testcase name="W.ok"/><testcase name="W.hung"><failure message="x"/></testcase></testsuite>',
    "failed-suites": "suite failed: client browser\nsuite failed: desktop ctest\n",
  });
  assert.deepEqual(lines, [
    "failed: W.hung",
    "failed: e2e/a.e2e.test.ts > slow one: Error: Test timed out in 60000ms.",
    "2 passed, 4 failed",
  ]);
  assert.equal(code, 1);
});

test("a test file that failed to run is named by its error", () => {
  const { lines } = summarise({
    "v.json": vitest([], {
      numRuntimeErrorTestSuites: 1,
      testResults: [
        {
          name: "/x/apps/client/e2e/b.e2e.test.ts",
          status: "failed",
          message: "Cannot find module",
          assertionResults: [],
        },
      ],
    }),
  });
  assert.deepEqual(lines, ["failed: e2e/b.e2e.test.ts: Cannot find module", "0 passed, 1 failed"]);
});

test("all passing: the count alone, and success", () => {
  const { lines, code } = summarise({ "v.json": vitest([{ status: "passed", fullName: "fine" }]) });
  assert.deepEqual(lines, ["1 passed, 0 failed"]);
  assert.equal(code, 0);
});

test("the time of each suite, in the order they ran, and the ten slowest browser files come before the count", () => {
  // Twelve browser files, 1 s to 12 s, and a unit file slower than all of them that is not named.
  const file = (name, seconds) => ({
    name: `/w/apps/client/${name}`,
    status: "passed",
    startTime: 1_000,
    endTime: 1_000 + seconds * 1000,
    assertionResults: [{ status: "passed", fullName: "fine" }],
  });
  const browser = Array.from({ length: 12 }, (_, i) => file(`e2e/f${i + 1}.e2e.test.ts`, i + 1));
  const { lines, code } = summarise({
    "vitest-e2e.json": JSON.stringify({ numPassedTests: 12, testResults: browser }),
    "vitest-unit.json": JSON.stringify({ numPassedTests: 1, testResults: [file("src/big.test.ts", 600)] }),
    "suite-times": "set-up\t1085\nclient unit\t378\nclient browser\t2694\ndesktop ctest\t7\n",
  });
  assert.deepEqual(lines, [
    "time per suite:",
    "  set-up          18 min 05 s",
    "  client unit     6 min 18 s",
    "  client browser  44 min 54 s",
    "  desktop ctest   7 s",
    "slowest browser files (10 of 12):",
    ...[12, 11, 10, 9, 8, 7, 6, 5, 4, 3].map((n) => `  ${`${n}.0`.padStart(6)} s  e2e/f${n}.e2e.test.ts`),
    "13 passed, 0 failed",
  ]);
  assert.equal(code, 0);
});

test("a run of more than an hour reads in hours", () => {
  const { lines } = summarise({ "suite-times": "client browser\t3725\n" });
  assert.deepEqual(lines, ["time per suite:", "  client browser  1 h 02 min 05 s", "0 passed, 0 failed"]);
});
