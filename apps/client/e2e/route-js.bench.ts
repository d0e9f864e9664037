// The JavaScript a first visit to /app and to /prompter loads, gzip-compressed,
// with the chunk list, beside the 120 KiB budget. Run (after `npx vite build`;
// not part of the test run):
//   npx vitest bench --run -c vitest.e2e.config.ts e2e/route-js.bench.ts
// NORVELA_DIST=<folder> measures another build.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { bench, describe } from "vitest";
import { DIST_DIR, launchBrowser, serveDir } from "./harness";

const BUDGET = 120 * 1024;

const ROUTES: [string, string][] = [
  ["/app", ".dk"],
  ["/prompter", ".tb"],
];

describe("JavaScript per route", () => {
  bench(
    "first visit of /app and /prompter",
    async () => {
      const served = await serveDir();
      const browser = await launchBrowser();
      try {
        for (const [path, ready] of ROUTES) {
          const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
          const scripts = new Set<string>();
          page.on("request", (req) => {
            const url = new URL(req.url());
            if (url.origin === served.origin && url.pathname.endsWith(".js") && req.resourceType() === "script") scripts.add(url.pathname);
          });
          await page.goto(served.origin + path);
          await page.locator(ready).first().waitFor({ timeout: 30_000 });
          await page.waitForLoadState("networkidle");
          const rows = [...scripts].map((p) => ({ name: p, gz: gzipSync(readFileSync(join(DIST_DIR, p))).length }));
          rows.sort((a, b) => b.gz - a.gz);
          const total = rows.reduce((n, r) => n + r.gz, 0);
          console.log(
            `${path}: ${(total / 1024).toFixed(1)} KiB gzip of JavaScript against a budget of ${(BUDGET / 1024).toFixed(0)} KiB — ` +
              (total <= BUDGET ? "within" : "OVER") +
              "\n" +
              rows.map((r) => `  ${(r.gz / 1024).toFixed(1).padStart(6)} KiB  ${r.name}`).join("\n"),
          );
          await page.close();
        }
      } finally {
        await browser.close();
        await served.close();
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
