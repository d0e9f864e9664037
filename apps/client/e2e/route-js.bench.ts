// The JavaScript a first visit to /app and to /prompter loads before its first
// paint, gzip-compressed, with the chunk list, beside the 110 KiB budget; and the
// time to that first paint, beside a baseline build measured in the same run.
// Run (after `npx vite build`; not part of the test run):
//   NORVELA_BASE_DIST=<baseline dist> npx vitest bench --run -c vitest.e2e.config.ts e2e/route-js.bench.ts
// NORVELA_DIST=<folder> measures another build; without NORVELA_BASE_DIST no times are compared.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";
import type { Browser } from "playwright-core";
import { bench, describe } from "vitest";
import { DIST_DIR, launchBrowser, serveDir } from "./harness";

const BUDGET = 110 * 1024;
const ROUNDS = 7;
const BASE_DIST = process.env.NORVELA_BASE_DIST ? resolve(process.env.NORVELA_BASE_DIST) : null;

const ROUTES: [string, string][] = [
  ["/app", ".dk"],
  ["/prompter", ".tb"],
];

interface Visit {
  /** First contentful paint, in ms from the start of navigation. */
  paint: number;
  /** Script paths whose fetch started before that paint. */
  scripts: string[];
}

/** A first visit (fresh context, no cache) that waits for the route and its first paint. */
async function visit(browser: Browser, origin: string, path: string, ready: string): Promise<Visit> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    const page = await ctx.newPage();
    await page.goto(origin + path);
    await page.locator(ready).first().waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
    return await page.evaluate(() => {
      const paint = performance.getEntriesByName("first-contentful-paint")[0].startTime;
      const scripts = performance
        .getEntriesByType("resource")
        .filter((e) => e.startTime < paint && new URL(e.name).pathname.endsWith(".js"))
        .map((e) => new URL(e.name).pathname);
      // The entry module itself is asked for by the document, before any resource timing starts.
      const entry = document.querySelector<HTMLScriptElement>('script[type="module"][src]');
      if (entry) scripts.push(new URL(entry.src).pathname);
      return { paint, scripts: [...new Set(scripts)] };
    });
  } finally {
    await ctx.close();
  }
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

function bytesReport(dist: string, path: string, scripts: string[]): string {
  const rows = scripts.map((p) => ({ name: p, gz: gzipSync(readFileSync(join(dist, p))).length }));
  rows.sort((a, b) => b.gz - a.gz);
  const total = rows.reduce((n, r) => n + r.gz, 0);
  return (
    `${path}: ${(total / 1024).toFixed(1)} KiB gzip of JavaScript before first paint, against a budget of ` +
    `${(BUDGET / 1024).toFixed(0)} KiB — ${total <= BUDGET ? "within" : "OVER"}\n` +
    rows.map((r) => `  ${(r.gz / 1024).toFixed(1).padStart(6)} KiB  ${r.name}`).join("\n")
  );
}

describe("JavaScript per route", () => {
  bench(
    "first visit of /app and /prompter",
    async () => {
      const builds = [
        { name: "this build", dist: DIST_DIR },
        ...(BASE_DIST ? [{ name: "baseline", dist: BASE_DIST }] : []),
      ];
      const served = await Promise.all(builds.map((b) => serveDir(b.dist)));
      const browser = await launchBrowser();
      try {
        for (const [path, ready] of ROUTES) {
          const paints: number[][] = builds.map(() => []);
          const scripts: string[][] = builds.map(() => []);
          // Alternate the builds round by round, so a busy moment of the machine hits both alike.
          for (let round = 0; round < ROUNDS; round++) {
            for (let b = 0; b < builds.length; b++) {
              const v = await visit(browser, served[b].origin, path, ready);
              paints[b].push(v.paint);
              if (round === 0) scripts[b] = v.scripts;
            }
          }
          const lines = builds.map((b, i) => `${b.name}: ` + bytesReport(b.dist, path, scripts[i]));
          const times = builds.map((b, i) => `${b.name} ${median(paints[i]).toFixed(0)} ms`).join(", ");
          const ratio =
            builds.length > 1 ? ` — ${(median(paints[0]) / median(paints[1])).toFixed(2)}× the baseline` : "";
          console.log(`${lines.join("\n")}\n${path}: first paint, median of ${ROUNDS}: ${times}${ratio}`);
        }
      } finally {
        await browser.close();
        await Promise.all(served.map((s) => s.close()));
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
