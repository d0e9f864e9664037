// The crew hub on the real prompter screen against a hand-written camera device in
// another page of the browser: one device's many "hello"s leave one video held in the
// hub's page, and a device that leaves partway is let go after a minute, shown as
// waiting with Dismiss, which deletes what it staged.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import {
  MIB,
  ROGUE,
  hubHeld,
  hubWithRogue,
  rogueSend,
  stagedCrewChunks,
  startHubApp,
  type HubApp,
} from "./fixtures/crewRogue";

let app: HubApp;
let browser: Browser;
let served: { origin: string };

beforeAll(async () => {
  app = await startHubApp("norvela-crew-hub-");
  ({ browser, served } = app);
}, 300_000);

afterAll(async () => {
  await app?.close();
});

test("six videos from one device leave one held in the hub's page; a device that leaves is let go after a minute and Dismiss deletes what it staged", async () => {
  const { hub, rogue } = await hubWithRogue(browser, served.origin);
  const each = 16 * MIB;
  for (let i = 1; i <= 6; i++) {
    await rogue.evaluate(rogueSend, { id: "v" + i, bytes: each });
    // This video's own row: the one before it may still be the last drawn.
    const key = ROGUE + ":v" + i;
    await expect
      .poll(() => hub.evaluate(hubHeld).then((h) => h.arrivals.find((a) => a[0] === key)?.[2] ?? 0), {
        timeout: 60_000,
      })
      .toBeGreaterThan(each - 2 * MIB);
  }
  const held = await hub.evaluate(hubHeld);
  expect(held.arrivals.map((a) => a[1])).toEqual([
    "waiting",
    "waiting",
    "waiting",
    "waiting",
    "waiting",
    "receiving",
  ]);
  // Only the newest video is held in the page, not six.
  expect(held.held).toBeLessThanOrEqual(each);
  const box = hub.locator(".tb-arrivals");
  await expect.poll(() => box.textContent()).toContain("Camera 2 stopped sending at");
  await expect.poll(() => box.textContent()).toContain("Camera 2 receiving,");

  // The device's page closes partway: after about a minute the hub lets go and waits for it.
  await rogue.close();
  await expect.poll(() => hub.evaluate(hubHeld).then((h) => h.held), { timeout: 120_000, interval: 1000 }).toBe(0);
  // The page lets go of the bytes at once; the list is redrawn a few times a second at most.
  await expect
    .poll(() => hub.evaluate(hubHeld).then((h) => h.arrivals.map((a) => a[1])))
    .toEqual(Array(6).fill("waiting"));
  expect(await box.textContent()).toContain("Waiting for that camera; its video is still on it.");
  expect(await hub.evaluate(stagedCrewChunks)).toBeGreaterThan(0);
  await box.getByRole("button", { name: "Dismiss" }).click();
  await expect.poll(() => box.count()).toBe(0);
  await expect.poll(() => hub.evaluate(stagedCrewChunks), { timeout: 30_000 }).toBe(0);
}, 300_000);
