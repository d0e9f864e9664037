// Crew takes on the real screens, a hub and its cameras signed in to one account in browsers
// of their own: a camera whose Record is armed already is asked before it films for the hub;
// a take whose script runs out before End take keeps both cameras' video, also with every
// core busy; and a hub with Record off keeps its camera's video as a take of its own and says so.
import { availableParallelism } from "node:os";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { signedInAuth, type ApiServer } from "./api-server";
import { slicesFilmed } from "./fixtures/crewScenario";
import type { Served } from "./harness";
import { startRelayApp, type RelayApp } from "./fixtures/relayApp";
import { busyLoops } from "./fixtures/busy";
import { chooseCamera, endTake, goOffline, openPrompter, recSeconds, studioTakes } from "./fixtures/crewPages";

const KEPT_TEXT =
  "Camera 2 kept as a take of its own: this device wasn’t recording, so there was no take to add it to.";

let app: RelayApp;
let served: Served;
let api: ApiServer;

beforeAll(async () => {
  app = await startRelayApp("norvela-crew-takes-");
  ({ served, api } = app);
}, 600_000);

afterAll(() => app?.close());

/** A signed-in reader in a browser of its own on a script's prompter (the sample, or the short
 * one when `short`), with Record armed when `record` is set. */
const prompter = (auth: string, record: boolean, short = false, cuttable = false): Promise<Page> =>
  openPrompter(app, auth, { record, short, cuttable });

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
    const kept = (await studioTakes(hub)).filter((t) => t.size > 0).length;
    expect(kept).toBe(1);
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);

test("a camera offline for 30 s says it left and the hub stops calling it ready; back, it rejoins, and each take's video reaches the hub once, named in an arrivals card off the script's text", async () => {
  const auth = await signedInAuth(api, "Crew Takes");
  const hub = await prompter(auth, true);
  const camera = await prompter(auth, false, false, true);
  /** Films one take on the hub (and on the camera when `withCamera`). */
  const take = async (withCamera: boolean) => {
    const before = withCamera ? 0 : await slicesFilmed(hub);
    await hub.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => slicesFilmed(withCamera ? camera : hub), { timeout: 120_000 }).toBeGreaterThan(before + 1);
    await endTake(hub);
    await hub.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
  };
  const sheetText = async () => {
    const sheet = hub.getByRole("dialog", { name: "Your other devices" });
    if (!(await sheet.isVisible())) await hub.getByRole("button", { name: /^Devices/ }).click();
    return (await sheet.textContent()) ?? "";
  };
  const left = camera.getByText("Left the crew of", { exact: false });
  try {
    const sheet = await chooseCamera(hub);
    await camera.getByRole("button", { name: "Turn the camera on" }).click({ timeout: 60_000 });
    await sheet.getByText("Camera on, ready.").waitFor({ timeout: 30_000 });
    await sheet.getByRole("button", { name: "Done" }).click();
    await take(true);
    const rows = hub.locator(".tb-arrivals .tb-arrival");
    await expect.poll(() => rows.allTextContents(), { timeout: 120_000 }).toEqual([
      expect.stringMatching(/^Camera 2 added to your take · Three cheap upgrades.* · \d/),
    ]);

    // The camera's link goes for 30 s (the hub's sheet, open, lists it only while it is heard).
    await hub.locator(".tb-arrivals").getByRole("button", { name: "Dismiss" }).click();
    await sheetText();
    await goOffline(camera, true);
    const cutAt = Date.now();
    await left.waitFor({ timeout: 60_000 });
    // Both screens agree: the camera says it left, the hub no longer calls it ready.
    await expect.poll(sheetText, { timeout: 30_000 }).toContain("Not reachable right now.");
    expect(await sheetText()).not.toContain("Camera on, ready.");
    expect(await left.isVisible()).toBe(true);
    await hub.getByRole("dialog", { name: "Your other devices" }).getByRole("button", { name: "Done" }).click();
    // The hub films a take without it meanwhile.
    await take(false);
    await new Promise((r) => setTimeout(r, Math.max(0, 30_000 - (Date.now() - cutAt))));

    // Back: it joins again by itself, its notice goes, and the hub calls it ready only now.
    await goOffline(camera, false);
    await camera.locator(".tb-crew-banner").getByText("Camera 2", { exact: true }).waitFor({ timeout: 60_000 });
    expect(await left.count()).toBe(0);
    await expect.poll(sheetText, { timeout: 60_000 }).toContain("Camera on, ready.");
    await hub.getByRole("dialog", { name: "Your other devices" }).getByRole("button", { name: "Done" }).click();
    await take(true);
    await expect.poll(() => rows.allTextContents(), { timeout: 120_000 }).toEqual([
      expect.stringMatching(/^Camera 2 added to your take · Three cheap upgrades.* · \d/),
    ]);

    // The hub's takes: the two filmed with the camera hold its video once each, the one without none.
    const takes = (await studioTakes(hub)).sort((a, b) => a.createdAt - b.createdAt);
    expect(takes.map((t) => t.angles)).toEqual([1, 0, 1]);
    // The camera's Studio says both went.
    await camera.goto(served.origin + "/studio");
    await expect.poll(() => camera.locator("[data-crew-where]").allTextContents(), { timeout: 30_000 }).toEqual([
      expect.stringMatching(/^sent to /),
      expect.stringMatching(/^sent to /),
    ]);

    // The arrivals card stands off the lines still to read, the top bar and the control bar.
    const clear = () =>
      hub.evaluate(() => {
        const card = document.querySelector(".tb-arrivals")!.getBoundingClientRect();
        const meets = (r: DOMRect) =>
          r.width > 0 && !(r.bottom <= card.top || card.bottom <= r.top || r.right <= card.left || card.right <= r.left);
        const guide = document.querySelector(".pr-w:not(.pr-s)")?.getBoundingClientRect();
        const toRead = [...document.querySelectorAll(".pr-w:not(.pr-s)")].map((w) => w.getBoundingClientRect());
        const bars = [...document.querySelectorAll(".tb-top, .tb-bar, .tb-controls")].map((b) => b.getBoundingClientRect());
        return {
          inView: card.top >= 0 && card.bottom <= innerHeight && card.left >= 0 && card.right <= innerWidth,
          overWords: toRead.filter(meets).length,
          overBars: bars.filter(meets).length,
          aboveReading: !guide || card.bottom <= guide.top,
        };
      });
    // The hub on a desk's screen, on a smaller laptop's, and on a phone, where its camera preview takes a corner.
    for (const size of [
      { width: 1280, height: 800 },
      { width: 1024, height: 640 },
      { width: 390, height: 844 },
    ]) {
      await hub.setViewportSize(size);
      await expect.poll(clear).toEqual({ inView: true, overWords: 0, overBars: 0, aboveReading: true });
      if (process.env.NORVELA_SHOTS)
        await hub.screenshot({ path: `${process.env.NORVELA_SHOTS}/arrivals-${size.width}x${size.height}.png` });
    }
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);
