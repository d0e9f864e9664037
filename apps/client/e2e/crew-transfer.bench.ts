// How fast a camera's video reaches the hub: 100 MB filmed on one Chromium
// context moves to a hub in another (signalled over the real relay) through the
// crew transfer, beside a bare data channel between the same two pages.
// Run (with apps/server built): npx vitest bench --run -c vitest.e2e.config.ts e2e/crew-transfer.bench.ts
// Not part of the test run. Prints both rates and the hub page's memory growth, and
// fails when the transfer is under half the bare rate or 1 MB/s, or the hub grows 64 MB or more.
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./harness";
import { call, crewPage, crewScript, serveCrewRelayPage, type CrewRelayPage } from "./fixtures/crewScenario";

const SIZE = 100 * 1000 * 1000;
let crew: CrewRelayPage;
let browser: Browser;

beforeAll(async () => {
  crew = await serveCrewRelayPage("norvela-crew-bench-");
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await crew?.close();
});

async function until(check: () => Promise<boolean>, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function heap(page: Page, collect = false): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  if (collect) await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics").catch(async () => {
    await cdp.send("Performance.enable");
    return cdp.send("Performance.getMetrics");
  });
  await cdp.detach();
  const used = metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
  return used;
}

describe("crew transfer", () => {
  bench(
    "100 MB camera video to the hub",
    async () => {
      const one = await browser.newContext();
      const two = await browser.newContext();
      try {
        const email = `bench${Date.now()}@example.com`;
        const hub = await crewPage(one, crew.served.origin, "hub-b", "Laptop");
        await call(hub, "signUp", "Bench", email, "correct horse 1");
        const cam = await crewPage(two, crew.served.origin, "cam-b", "Phone");
        await call(cam, "signIn", email, "correct horse 1");

        // Baseline: a bare channel between the same two pages.
        const offer = await call(cam, "bareOffer");
        const answer = await call(hub, "bareAnswer", offer);
        await call(cam, "bareAccept", answer);
        let t0 = Date.now();
        await call(cam, "bareSend", SIZE);
        await until(async () => (await call<number>(hub, "bareReceived")) >= SIZE, 300_000);
        const bareRate = SIZE / 1e6 / ((Date.now() - t0) / 1000);

        await until(async () => !!(await call<any>(hub, "state")).devices["cam-b"], 20_000);
        await call(hub, "setRole", "cam-b", "camera");
        await call(hub, "invite", crewScript);
        await until(async () => (await call<any>(cam, "state")).session?.camera === 2, 20_000);
        const before = await heap(hub, true);
        let sampledAt = 0;
        let peak = before;
        t0 = Date.now();
        await call(cam, "film", "bench-take", SIZE, 100, 0);
        await until(async () => {
          // Sampled once a second, without forcing a collection mid-transfer.
          if (Date.now() - sampledAt >= 1000) {
            sampledAt = Date.now();
            peak = Math.max(peak, await heap(hub));
          }
          return (await call<any>(cam, "state")).sending?.done === true;
        }, 600_000);
        const rate = SIZE / 1e6 / ((Date.now() - t0) / 1000);
        const grew = (peak - before) / 1e6;
        console.log(
          `crew transfer ${rate.toFixed(1)} MB/s, bare channel ${bareRate.toFixed(1)} MB/s (${((rate / bareRate) * 100).toFixed(0)} %), hub JS heap grew ${grew.toFixed(1)} MB`,
        );
        if (rate < 0.5 * bareRate || rate < 1) throw new Error(`transfer too slow: ${rate.toFixed(1)} MB/s against ${bareRate.toFixed(1)} MB/s`);
        if (grew >= 64) throw new Error(`hub memory grew ${grew.toFixed(1)} MB`);
      } finally {
        await one.close();
        await two.close();
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );
});
