// The crew hub on the real prompter screen against a hand-written device that floods it
// with "hello"s for new videos: the page keeps answering within a second, and the device
// is left a few videos and a few rows in the arrivals list.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { ROGUE, hubHeld, hubWithRogue, rogueFlood, startHubApp, type HubApp } from "./fixtures/crewRogue";

const FLOOD = 2000;
const DEVICE_VIDEOS_MAX = 8;

let app: HubApp;
let browser: Browser;
let served: { origin: string };

beforeAll(async () => {
  app = await startHubApp("norvela-crew-flood-");
  ({ browser, served } = app);
}, 300_000);

afterAll(async () => {
  await app?.close();
});

/** How long the page takes to answer, in ms. */
async function roundTrip(page: Page): Promise<number> {
  const started = performance.now();
  await page.evaluate(() => 0);
  return performance.now() - started;
}

test('2,000 "hello"s sent at once: the hub page answers within a second throughout, and the device keeps a few rows', async () => {
  const { hub, rogue } = await hubWithRogue(browser, served.origin);
  const before: number[] = [];
  for (let i = 0; i < 5; i++) before.push(await roundTrip(hub));

  const flood = rogue.evaluate(rogueFlood, FLOOD);
  let sent = false;
  void flood.then(
    () => (sent = true),
    () => (sent = true),
  );
  // The page is asked again and again while the flood goes, and for two seconds after.
  const during: number[] = [];
  let after = 0;
  for (let i = 0; i < 2000 && after < 2000; i++) {
    const took = await roundTrip(hub);
    during.push(took);
    if (sent) after += Math.max(took, 50);
    await new Promise((ok) => setTimeout(ok, 50));
  }
  console.log(
    `hub page round trip: before the flood ${Math.max(...before).toFixed(0)} ms at most; during it and ` +
      `2 s after, ${Math.max(...during).toFixed(0)} ms at most over ${during.length} round trips`,
  );
  expect(Math.max(...during)).toBeLessThan(1000);

  // The device was given a few videos; the rest of its flood was shut out.
  const arrivals = (await hub.evaluate(hubHeld)).arrivals;
  expect(arrivals.length).toBeGreaterThan(0);
  expect(arrivals.length).toBeLessThanOrEqual(DEVICE_VIDEOS_MAX);
  const numbers = arrivals.map(([key]) => Number(key.replace(ROGUE + ":flood-", "")));
  expect(numbers.every((n) => n < DEVICE_VIDEOS_MAX)).toBe(true);
  const rows = hub.locator(".tb-arrivals > div");
  await expect.poll(() => rows.count()).toBe(arrivals.length);
  expect(await hub.locator(".tb-arrivals").textContent()).toContain("Camera 2 ");
}, 300_000);
