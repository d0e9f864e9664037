// Crew takes on the real screens, a hub and its cameras signed in to one account in browsers
// of their own: a camera whose Record is armed already is asked before it films for the hub;
// a take whose script runs out before End take keeps both cameras' video, also with every
// core busy; and a hub with Record off keeps its camera's video as a take of its own and says so.
import { availableParallelism } from "node:os";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { signedInAuth, type ApiServer } from "./api-server";
import { slicesFilmed } from "./fixtures/crewScenario";
import type { Served } from "./harness";
import { startRelayApp, type RelayApp } from "./fixtures/relayApp";
import { busyLoops } from "./fixtures/busy";

const KEPT_TEXT =
  "Camera 2 kept as a take of its own: this device wasn’t recording, so there was no take to add it to.";

let app: RelayApp;
let served: Served;
let api: ApiServer;
let browser: Browser;

beforeAll(async () => {
  app = await startRelayApp("norvela-crew-takes-");
  ({ served, api, browser } = app);
}, 600_000);

afterAll(() => app?.close());

/** A 15-word script: at 150 words a minute it runs out in six seconds. */
const SHORT = {
  id: "short-take",
  title: "Short take",
  folder: "",
  tags: [],
  body: "Welcome back. Today we fit a glass bed, and it takes five minutes. Let's go.",
  createdAt: 1,
  updatedAt: 1,
};

/**
 * A signed-in reader in a browser of its own on a script's prompter (the sample, or the short
 * one when `short`), with Record armed when `record` is set.
 */
async function prompter(auth: string, record: boolean, short = false): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addInitScript(
    ([auth, script]) => {
      if (!localStorage.getItem("norvela.auth")) localStorage.setItem("norvela.auth", auth);
      if (script) localStorage.setItem("norvela.tab.scripts", JSON.stringify([script]));
    },
    [auth, short ? SHORT : null] as const,
  );
  const page = await ctx.newPage();
  await page.goto(served.origin + "/prompter");
  await page.getByRole("button", { name: short ? /Short take/ : /Three cheap upgrades/ }).click({ timeout: 60_000 });
  await page.getByRole("button", { name: "Send to prompter" }).click();
  if (record) {
    const button = page.getByRole("button", { name: "Record", exact: true });
    await button.click();
    await expect.poll(() => button.getAttribute("aria-pressed"), { timeout: 30_000 }).toBe("true");
  }
  return page;
}

/** The hub gives every other device the camera role; the sheet stays open. */
async function chooseCamera(hub: Page, count = 1) {
  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
  const sheet = hub.getByRole("dialog", { name: "Your other devices" });
  await expect.poll(() => sheet.getByRole("radio", { name: "Camera" }).count(), { timeout: 60_000 }).toBe(count);
  for (let i = 0; i < count; i++) await sheet.getByRole("radio", { name: "Camera" }).nth(i).click();
  return sheet;
}


/** Seconds on a page's REC badge, or -1 while it isn't recording. */
async function recSeconds(page: Page): Promise<number> {
  const text = (await page.locator(".tb-rec-badge.live").first().textContent({ timeout: 100 }).catch(() => null)) ?? "";
  const m = /(\d\d):(\d\d)/.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
}

/** Presses End take on the hub (the bar hides itself while live; its button is pressed as it stands). */
const endTake = (hub: Page) =>
  hub.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "End take")!.click());

test("a camera whose Record is armed is asked before it films for the hub, and films once its user says yes", async () => {
  const auth = await signedInAuth(api, "Crew Takes");
  const hub = await prompter(auth, true);
  const camera = await prompter(auth, true);
  try {
    const sheet = await chooseCamera(hub);
    const question = camera.getByRole("dialog", { name: "Use this device's camera" });
    await question.getByText("Film with this device?").waitFor({ timeout: 60_000 });
    await sheet.getByText("Waiting for its camera. Allow the camera on that device.").waitFor({ timeout: 30_000 });
    await sheet.getByRole("button", { name: "Done" }).click();

    // The hub films while the question stands: the camera neither films nor sends.
    await hub.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => slicesFilmed(hub), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
    expect(await recSeconds(camera)).toBe(-1);
    expect(await slicesFilmed(camera)).toBe(0);
    expect(await question.isVisible()).toBe(true);
    await endTake(hub);
    await hub.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
    expect(await hub.locator(".tb-arrivals").count()).toBe(0);

    // Yes: the camera stays armed (the answer doesn't turn it off) and films the next take.
    await question.getByRole("button", { name: "Turn the camera on" }).click();
    await expect
      .poll(() => camera.getByRole("button", { name: "Record", exact: true }).getAttribute("aria-pressed"))
      .toBe("true");
    await hub.getByRole("button", { name: /^Devices/ }).click();
    await sheet.getByText("Camera on, ready.").waitFor({ timeout: 30_000 });
    await sheet.getByRole("button", { name: "Done" }).click();
    await hub.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
    await endTake(hub);
    await expect
      .poll(() => hub.locator(".tb-arrivals").textContent().catch(() => ""), { timeout: 120_000 })
      .toContain("Camera 2 added to your take");
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);

test.each([
  ["on a quiet machine", 0],
  ["with every core busy", availableParallelism()],
])("a take whose script runs out before End take keeps both cameras' video, %s", async (_name, busy) => {
  const auth = await signedInAuth(api, "Crew Takes");
  const hub = await prompter(auth, true, true);
  const cameras = [await prompter(auth, false), await prompter(auth, false)];
  const stopBusy = busyLoops(busy);
  try {
    const sheet = await chooseCamera(hub, 2);
    for (const camera of cameras)
      await camera.getByRole("button", { name: "Turn the camera on" }).click({ timeout: 60_000 });
    await expect.poll(() => sheet.getByText("Camera on, ready.").count(), { timeout: 60_000 }).toBe(2);
    await sheet.getByRole("button", { name: "Done" }).click();
    expect(await hub.locator(".pr-w").count()).toBeGreaterThanOrEqual(15);
    await hub.getByRole("button", { name: "Start" }).click();
    // Every word read, and the take still running: then End take.
    await expect
      .poll(() => hub.evaluate(() => document.querySelectorAll(".pr-w:not(.pr-s)").length), { timeout: 120_000 })
      .toBe(0);
    for (const page of [hub, ...cameras])
      await expect.poll(() => slicesFilmed(page), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
    await endTake(hub);
    const box = hub.locator(".tb-arrivals");
    await expect
      .poll(async () => (await box.textContent().catch(() => "")) ?? "", { timeout: 180_000 })
      .toMatch(/(?=.*Camera 2 added to your take)(?=.*Camera 3 added to your take)/);
    await hub.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
  } finally {
    stopBusy();
    for (const page of [hub, ...cameras]) await page.context().close();
  }
}, 600_000);

test("a hub with Record off keeps its camera's video as a take of its own and says so", async () => {
  const auth = await signedInAuth(api, "Crew Takes");
  const hub = await prompter(auth, false);
  const camera = await prompter(auth, false);
  try {
    const sheet = await chooseCamera(hub);
    await camera.getByRole("button", { name: "Turn the camera on" }).click({ timeout: 60_000 });
    await sheet.getByText("Camera on, ready.").waitFor({ timeout: 30_000 });
    await sheet.getByRole("button", { name: "Done" }).click();
    await hub.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
    await endTake(hub);
    await expect
      .poll(() => hub.locator(".tb-arrivals").textContent().catch(() => ""), { timeout: 120_000 })
      .toContain(KEPT_TEXT);
    // The take is in the hub's Studio, holding the camera's video.
    const kept = await hub.evaluate(
      () =>
        new Promise<number>((ok, fail) => {
          const r = indexedDB.open("norvela-studio");
          r.onerror = () => fail(r.error);
          r.onsuccess = () => {
            const q = r.result.transaction("takes").objectStore("takes").getAll();
            q.onerror = () => fail(q.error);
            q.onsuccess = () => {
              r.result.close();
              ok((q.result as { size: number }[]).filter((t) => t.size > 0).length);
            };
          };
        }),
    );
    expect(kept).toBe(1);
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);
