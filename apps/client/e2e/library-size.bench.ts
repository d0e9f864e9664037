// A heavy user's library against a small one, in Chromium with the real API server:
// 5,000 scripts of 120 words beside 20, in the same run. For each it prints
//  - the library page: time from navigation to its first cards painted, the library read
//    from the device (median of 5 loads);
//  - search: per keystroke, typed and deleted back, from the key to the list painted (median, p90, worst);
//  - a full push through the app (sign-up offers the whole library) and a full pull into a
//    fresh profile (sign-in), from the sync's first request until the page says "Synced" (the
//    device holds every script; all cards are then checked, untimed), each beside the sync
//    API's own time for the same work driven from a script, and the ratio.
// Targets: first cards within 1 s, search p90 under 50 ms typed and deleted, push and pull
// within 5× the sync API's time.
// Run (after the page is built; not part of the test run): scripts/bench library-size
//   or: NORVELA_DIST=… npx vitest bench --run -c vitest.e2e.config.ts e2e/library-size.bench.ts
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { startApiServer } from "./api-server";
import { copyDistFor, launchBrowser, serveDir } from "./harness";
import {
  apiAccount,
  apiPullAll,
  apiPushAll,
  makeLibrary,
  outbox,
  signInAtDesk,
  type LibraryScript,
} from "./bigLibrary";

const SIZES = [20, 5000];
const LOADS = 5;
const QUERIES = 8;
const FIRST_CARDS_BUDGET_MS = 1000;
const SEARCH_P90_BUDGET_MS = 50;
const SYNC_RATIO_BUDGET = 5;

const pct = (xs: number[], p: number) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const ms = (x: number) => x.toFixed(1) + " ms";
const verdict = (ok: boolean) => (ok ? "within" : "OVER");

/** Records, in the page, the time of each keystroke in the search field until its list has painted. */
const LATENCY_PROBE = () => {
  const w = window as unknown as { __lat: number[]; __firstCard: number | null };
  w.__lat = [];
  w.__firstCard = null;
  document.addEventListener(
    "input",
    (e) => {
      if ((e.target as HTMLElement | null)?.id !== "dk-search") return;
      const t0 = e.timeStamp;
      // rAF runs just before the paint; a task queued from it runs after the paint.
      requestAnimationFrame(() => setTimeout(() => w.__lat.push(performance.now() - t0), 0));
    },
    true,
  );
  new MutationObserver((_, observer) => {
    if (w.__firstCard !== null || !document.querySelector(".dk-card")) return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => (w.__firstCard = performance.now()), 0));
  }).observe(document, { childList: true, subtree: true });
};

/** When the page first asks for `path`: the sync's own start, once the sign-in form is done. */
function firstRequest(page: Page, path: string): Promise<number> {
  return new Promise((resolve) => {
    const seen = (req: { url(): string }) => {
      if (!req.url().includes(path)) return;
      page.off("request", seen);
      resolve(Date.now());
    };
    page.on("request", seen);
  });
}

/**
 * Stamps, in the page, the moment it says "Synced" with nothing queued, as the page changes: a
 * poll from here would add up to its interval to every time.
 */
const SYNCED_STAMP = () => {
  const w = window as unknown as { __syncedAt: number | null };
  w.__syncedAt = null;
  const check = () => {
    if (w.__syncedAt !== null) return;
    const status = document.querySelector(".dk-account-status")?.textContent ?? "";
    if (!status.startsWith("Synced · ")) return;
    if (Object.keys(JSON.parse(localStorage.getItem("norvela.cloud.outbox") ?? "{}")).length === 0)
      w.__syncedAt = Date.now();
  };
  new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });
};

/** The page says "Synced" (the device holds everything) with nothing queued; then every card is checked, untimed. */
async function waitSynced(page: Page, count: number): Promise<number> {
  await page.waitForFunction(
    () => {
      const status = document.querySelector(".dk-account-status")?.textContent ?? "";
      const box = JSON.parse(localStorage.getItem("norvela.cloud.outbox") ?? "{}");
      return status.startsWith("Synced · ") && Object.keys(box).length === 0;
    },
    null,
    { timeout: 600_000, polling: 50 },
  );
  // The stamp, unless the outbox emptied after the status changed last.
  const at = (await page.evaluate(() => (window as unknown as { __syncedAt: number | null }).__syncedAt)) ?? Date.now();
  await page.waitForFunction((n) => document.querySelectorAll(".dk-card").length === n, count, { timeout: 600_000 });
  return at;
}

async function firstCards(browser: Browser, origin: string, library: LibraryScript[]): Promise<number[]> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    await ctx.addInitScript((text) => {
      if (localStorage.getItem("bench.seeded")) return;
      localStorage.setItem("bench.seeded", "1");
      localStorage.setItem("norvela.desk.scripts", text);
    }, JSON.stringify(library));
    await ctx.addInitScript(LATENCY_PROBE);
    const page = await ctx.newPage();
    // The first start moves the library over; the loads measured read it from the device.
    await page.goto(origin + "/app");
    await page
      .locator(".dk-card")
      .nth(library.length - 1)
      .waitFor({ timeout: 120_000 });
    await page.waitForFunction(() => localStorage.getItem("norvela.desk.scripts") === null, null, { timeout: 120_000 });
    const times: number[] = [];
    for (let i = 0; i < LOADS; i++) {
      await page.reload();
      await page.waitForFunction(
        () => (window as unknown as { __firstCard: number | null }).__firstCard !== null,
        null,
        {
          timeout: 120_000,
        },
      );
      times.push(await page.evaluate(() => (window as unknown as { __firstCard: number }).__firstCard));
    }
    return times;
  } finally {
    await ctx.close();
  }
}

async function search(
  browser: Browser,
  origin: string,
  library: LibraryScript[],
): Promise<{ typed: number[]; back: number[] }> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    await ctx.addInitScript((text) => {
      if (localStorage.getItem("bench.seeded")) return;
      localStorage.setItem("bench.seeded", "1");
      localStorage.setItem("norvela.desk.scripts", text);
    }, JSON.stringify(library));
    await ctx.addInitScript(LATENCY_PROBE);
    const page = await ctx.newPage();
    await page.goto(origin + "/app");
    const all = library.length;
    await page
      .locator(".dk-card")
      .nth(all - 1)
      .waitFor({ timeout: 120_000 });
    const field = page.getByPlaceholder("Search scripts");
    const latencies = () => page.evaluate(() => (window as unknown as { __lat: number[] }).__lat.splice(0));
    const typed: number[] = [];
    const back: number[] = [];
    for (let q = 0; q < QUERIES; q++) {
      const target = (q * 997) % all;
      const query = "qmark" + String(target).padStart(4, "0");
      await latencies();
      await field.click();
      await page.keyboard.type(query, { delay: 60 });
      await page.waitForFunction((n) => (window as unknown as { __lat: number[] }).__lat.length >= n, query.length);
      typed.push(...(await latencies()));
      const shown = await page.locator(".dk-card-title").allInnerTexts();
      if (shown.length !== 1 || shown[0] !== "Script number " + target)
        throw new Error(`search ${query} showed ${shown.length} cards`);
      for (let k = 0; k < query.length; k++) await page.keyboard.press("Backspace", { delay: 60 });
      await page.waitForFunction((n) => (window as unknown as { __lat: number[] }).__lat.length >= n, query.length);
      back.push(...(await latencies()));
      const count = await page.locator(".dk-card").count();
      if (count !== all) throw new Error(`deleting ${query} back showed ${count} cards`);
    }
    return { typed, back };
  } finally {
    await ctx.close();
  }
}

/** Sign-up at a desk that holds the library: the first sync pushes all of it. */
async function pushThroughApp(
  browser: Browser,
  origin: string,
  library: LibraryScript[],
  email: string,
): Promise<number> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    await ctx.addInitScript((text) => {
      if (localStorage.getItem("bench.seeded")) return;
      localStorage.setItem("bench.seeded", "1");
      localStorage.setItem("norvela.desk.scripts", text);
    }, JSON.stringify(library));
    const page = await ctx.newPage();
    await page.goto(origin + "/app");
    await page
      .locator(".dk-card")
      .nth(library.length - 1)
      .waitFor({ timeout: 120_000 });
    const started = firstRequest(page, "/api/sync/push");
    await page.evaluate(SYNCED_STAMP);
    await signInAtDesk(page, email, "a heavy library", true);
    const took = (await waitSynced(page, library.length)) - (await started);
    if (Object.keys(await outbox(page)).length) throw new Error("the outbox did not empty");
    return took;
  } finally {
    await ctx.close();
  }
}

/** Sign-in in a fresh profile: the first sync pulls the whole account into both lists. */
async function pullThroughApp(browser: Browser, origin: string, count: number, email: string): Promise<number> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    const page = await ctx.newPage();
    await page.goto(origin + "/app");
    await page.getByRole("button", { name: "Sign in to sync" }).waitFor();
    const started = firstRequest(page, "/api/sync/pull");
    await page.evaluate(SYNCED_STAMP);
    await signInAtDesk(page, email, "a heavy library");
    return (await waitSynced(page, count)) - (await started);
  } finally {
    await ctx.close();
  }
}

describe("script library size", () => {
  bench(
    `library page, search, push and pull at ${SIZES.join(" and ")} scripts of 120 words`,
    async () => {
      const dir = mkdtempSync(join(tmpdir(), "norvela-library-bench-"));
      const app = await serveDir(dir);
      const api = await startApiServer({ origins: [app.origin] });
      copyDistFor(api.base, dir);
      const browser = await launchBrowser();
      const lines: string[] = [];
      try {
        for (const size of SIZES) {
          const library = makeLibrary(size);
          const loads = await firstCards(browser, app.origin, library);
          const { typed, back } = await search(browser, app.origin, library);

          const stamp = Date.now();
          const apiToken = await apiAccount(api.base, `api.${size}.${stamp}@example.com`, "a heavy library");
          const apiPush = await apiPushAll(api.base, apiToken, makeLibrary(size, "api"));
          const apiPull = await apiPullAll(api.base, apiToken);
          const appEmail = `app.${size}.${stamp}@example.com`;
          const appPush = await pushThroughApp(browser, app.origin, library, appEmail);
          const appPull = await pullThroughApp(browser, app.origin, size, appEmail);

          const first = pct(loads, 0.5);
          lines.push(
            `${size} scripts: first cards median ${ms(first)} (${loads.map((x) => x.toFixed(0)).join(", ")}) — ${verdict(first < FIRST_CARDS_BUDGET_MS)} ${FIRST_CARDS_BUDGET_MS} ms`,
            `${size} scripts: search typed median ${ms(pct(typed, 0.5))}, p90 ${ms(pct(typed, 0.9))}, worst ${ms(Math.max(...typed))} — ${verdict(pct(typed, 0.9) < SEARCH_P90_BUDGET_MS)} ${SEARCH_P90_BUDGET_MS} ms`,
            `${size} scripts: search deleted median ${ms(pct(back, 0.5))}, p90 ${ms(pct(back, 0.9))}, worst ${ms(Math.max(...back))} — ${verdict(pct(back, 0.9) < SEARCH_P90_BUDGET_MS)} ${SEARCH_P90_BUDGET_MS} ms`,
            `${size} scripts: push through the app ${ms(appPush)}, sync API ${ms(apiPush)}, ${(appPush / apiPush).toFixed(1)}× — ${verdict(appPush / apiPush <= SYNC_RATIO_BUDGET)} ${SYNC_RATIO_BUDGET}×`,
            `${size} scripts: pull through the app ${ms(appPull)}, sync API ${ms(apiPull.ms)} (${apiPull.count}), ${(appPull / apiPull.ms).toFixed(1)}× — ${verdict(appPull / apiPull.ms <= SYNC_RATIO_BUDGET)} ${SYNC_RATIO_BUDGET}×`,
          );
        }
        for (const line of lines) console.log("script library, " + line);
      } finally {
        await browser.close();
        await app.close();
        await api.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
