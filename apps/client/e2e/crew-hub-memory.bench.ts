// The crew hub's memory on the real prompter screen: six videos a hand-written device
// starts and abandons (one "hello" each, then it leaves), beside one honest video of the
// same total, in the same run. Prints, for each, the video the hub's page holds, its JS heap
// and the browser's resident memory (all its processes), after the sending and again once
// the hub has let an abandoned device go.
// Run: scripts/bench crew-hub-memory (CREW_HUB_BENCH_MIB sets each abandoned video's size, default 16).
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { MIB, hubHeld, hubWithRogue, rogueSend, startHubApp, type HubApp } from "./fixtures/crewRogue";

const EACH = Number(process.env.CREW_HUB_BENCH_MIB ?? 16) * MIB;
const COUNT = 6;
let app: HubApp;
let browser: Browser;
let served: { origin: string };

beforeAll(async () => {
  app = await startHubApp("norvela-crew-hub-bench-");
  ({ browser, served } = app);
}, 300_000);

afterAll(async () => {
  await app?.close();
});

/** Resident memory of every process of the browser (MB), as the system counts it. */
async function browserRss(): Promise<number> {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = (await cdp.send("SystemInfo.getProcessInfo")) as { processInfo: { id: number }[] };
  await cdp.detach();
  let kb = 0;
  for (const { id } of processInfo) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${id}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}

async function heapMb(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  await cdp.detach();
  return (metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0) / 1e6;
}

async function figures(hub: Page): Promise<string> {
  const held = (await hub.evaluate(hubHeld)).held / 1e6;
  return (
    `held in the page ${held.toFixed(1)} MB, JS heap ${(await heapMb(hub)).toFixed(1)} MB,` +
    ` browser resident ${(await browserRss()).toFixed(0)} MB (load ${loadavg()[0].toFixed(1)})`
  );
}

async function until(check: () => Promise<boolean>, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 500));
  }
}

describe("crew hub memory", () => {
  bench(
    `${COUNT} abandoned videos of ${EACH / MIB} MiB beside one honest one of ${(COUNT * EACH) / MIB} MiB`,
    async () => {
      console.log(`browser resident at the start: ${(await browserRss()).toFixed(0)} MB`);
      // The control: one honest video of the same total, in its own context.
      {
        const { hub, rogue } = await hubWithRogue(browser, served.origin, "honest-device");
        // Sent as a camera sends while it films: in parts, each gone before the next.
        for (let i = 0; i < COUNT; i++) await rogue.evaluate(rogueSend, { id: "honest", bytes: EACH, more: i > 0 });
        console.log(`one honest video, every byte received: ${await figures(hub)}`);
        await rogue.context().close();
      }
      {
        const { hub, rogue } = await hubWithRogue(browser, served.origin, "abandoning-device");
        for (let i = 1; i <= COUNT; i++) await rogue.evaluate(rogueSend, { id: "gone" + i, bytes: EACH });
        console.log(`${COUNT} abandoned videos, every byte received: ${await figures(hub)}`);
        await rogue.close();
        await until(async () => (await hub.evaluate(hubHeld)).held === 0, 180_000);
        console.log(`${COUNT} abandoned videos, the device gone and let go: ${await figures(hub)}`);
        await hub.context().close();
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );
});
