// A crew take whatever the hub's road to its camera does, on the real screens, hub and camera
// signed in to one account in browsers of their own with real peer connections: a camera whose
// relay link is gone follows the hub's End take over its direct link; a hub reloaded mid-take
// keeps one take with its own picture and the camera's angle; and a video refused for want of
// room is kept when sent again once there is room. Each step's screen texts are logged.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { signedInAuth } from "./api-server";
import { crewVideoStaged, slicesFilmed } from "./fixtures/crewScenario";
import { startRelayApp, type RelayApp } from "./fixtures/relayApp";
import { cutLink, endTake, joinCamera, openPrompter, recSeconds, studioTakes, textOf } from "./fixtures/crewPages";

let app: RelayApp;

beforeAll(async () => {
  app = await startRelayApp("norvela-crew-roads-");
}, 600_000);

afterAll(() => app?.close());

const NOT_RECORDING = "wasn’t recording";

/** What the hub and the camera say now, for the log. */
async function screens(step: string, hub: Page, camera: Page) {
  const said = {
    hub: [await textOf(hub, ".tb-saved"), await textOf(hub, ".tb-arrivals"), await textOf(hub, ".tb-rec-badge")],
    camera: [
      await textOf(camera, ".tb-crew-banner"),
      await textOf(camera, ".tb-crew-lost"),
      await textOf(camera, ".tb-saved"),
      await textOf(camera, ".tb-rec-badge"),
    ],
  };
  const shown = (texts: string[]) => JSON.stringify(texts.filter(Boolean));
  console.log(`[${step}] hub: ${shown(said.hub)} camera: ${shown(said.camera)}`);
}

test("a camera with only its direct link keeps following the hub's End take", async () => {
  const auth = await signedInAuth(app.api, "Crew Roads");
  const hub = await openPrompter(app, auth, { record: true });
  const camera = await openPrompter(app, auth, { record: false, cuttable: true });
  try {
    await joinCamera(hub, camera);
    await hub.getByRole("button", { name: "Start" }).click();
    // The camera films and its video is on its way over the direct link.
    await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
    await expect.poll(() => crewVideoStaged(hub), { timeout: 120_000 }).toBeGreaterThan(0);
    await screens("filming", hub, camera);

    // The internet goes from the camera; the local network stays.
    await cutLink(camera, true);
    await expect.poll(() => slicesFilmed(camera), { timeout: 60_000 }).toBeGreaterThanOrEqual(4);
    await screens("relay cut", hub, camera);
    const hubSeconds = await recSeconds(hub);
    await endTake(hub);
    await hub.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
    // The camera stops with the hub, well before a relay that never comes back.
    await expect.poll(() => recSeconds(camera), { timeout: 20_000 }).toBe(-1);
    await screens("hub ended", hub, camera);
    await expect
      .poll(() => textOf(hub, ".tb-arrivals"), { timeout: 120_000 })
      .toContain("Camera 2 added to your take");
    await screens("angle added", hub, camera);
    expect(await textOf(camera, ".tb-crew-lost")).toBe("");
    // The angle is as long as the take, not as long as the silence.
    const [take] = (await studioTakes(hub)).filter((t) => t.angles > 0);
    expect(take.angleSeconds[0]).toBeLessThan(Math.max(take.duration, hubSeconds) + 10);
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);

test("a hub reloaded mid-take ends with one take holding its own picture and the camera's angle", async () => {
  const auth = await signedInAuth(app.api, "Crew Roads");
  const hub = await openPrompter(app, auth, { record: true });
  const camera = await openPrompter(app, auth, { record: false });
  try {
    await joinCamera(hub, camera);
    await hub.getByRole("button", { name: "Start" }).click();
    for (const page of [hub, camera])
      await expect.poll(() => slicesFilmed(page), { timeout: 120_000 }).toBeGreaterThanOrEqual(3);
    await screens("filming", hub, camera);

    await hub.reload();
    await screens("hub reloaded", hub, camera);
    // Whatever the reloaded page offers, the take is ended there.
    const end = hub.getByRole("button", { name: "End take" });
    if (await end.isVisible().catch(() => false)) await endTake(hub);
    await expect.poll(() => recSeconds(camera), { timeout: 60_000 }).toBe(-1);
    await screens("camera stopped", hub, camera);

    await expect
      .poll(() => textOf(hub, ".tb-arrivals"), { timeout: 120_000 })
      .toContain("Camera 2 added to your take");
    await screens("angle added", hub, camera);
    expect(await textOf(hub, ".tb-arrivals")).not.toContain(NOT_RECORDING);
    // One take: the hub's own picture, ready, with the camera's video as its angle.
    const takes = await studioTakes(hub);
    expect(takes.map((t) => ({ status: t.status, angles: t.angles }))).toEqual([{ status: "ready", angles: 1 }]);
    expect(takes[0].size).toBeGreaterThan(0);
    expect(takes[0].duration).toBeGreaterThan(0);
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);

/** The hub's storage refuses the camera videos' staged bytes while `__full` is set, as a full disk does. */
const FULL_FOR_CREW = () => {
  const w = window as unknown as { __full: boolean };
  w.__full = true;
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (this: IDBObjectStore, ...args: Parameters<typeof put>) {
    const value = args[0] as { takeId?: unknown } | null;
    if (w.__full && this.name === "chunks" && typeof value?.takeId === "string" && value.takeId.startsWith("crew:"))
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    return put.apply(this, args);
  };
};

test('"Send again" after room is made is kept', async () => {
  const auth = await signedInAuth(app.api, "Crew Roads");
  const hub = await openPrompter(app, auth, { record: true, init: FULL_FOR_CREW });
  const camera = await openPrompter(app, auth, { record: false });
  try {
    await joinCamera(hub, camera);
    await hub.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(3);
    await endTake(hub);
    await expect
      .poll(() => textOf(hub, ".tb-arrivals"), { timeout: 120_000 })
      .toContain("Camera 2 wasn’t added: this device ran out of space for its video.");
    await screens("refused", hub, camera);

    // Room is made on the hub; on the camera, its Studio sends the take again.
    await hub.evaluate(() => ((window as unknown as { __full: boolean }).__full = false));
    await camera.goto(app.served.origin + "/studio");
    const where = camera.locator("[data-crew-where]");
    await expect.poll(() => where.allTextContents(), { timeout: 30_000 }).toEqual([
      expect.stringMatching(/^not kept by .*: wasn’t added: this device ran out of space for its video\.Send again$/),
    ]);
    console.log(`[camera Studio] ${JSON.stringify(await where.allTextContents())}`);
    await where.getByRole("button", { name: "Send again" }).click();
    await expect
      .poll(() => where.allTextContents(), { timeout: 30_000 })
      .toEqual([expect.stringMatching(/^not yet at /)]);
    // Back on the prompter it is the hub's camera again, and the take goes.
    await camera.goto(app.served.origin + "/prompter");
    await expect
      .poll(() => textOf(hub, ".tb-arrivals"), { timeout: 180_000 })
      .toContain("Camera 2 added to your take");
    await screens("sent again", hub, camera);
    const takes = await studioTakes(hub);
    expect(takes.map((t) => t.angles)).toEqual([1]);
    await camera.goto(app.served.origin + "/studio");
    await expect.poll(() => where.allTextContents(), { timeout: 30_000 }).toEqual([expect.stringMatching(/^sent to /)]);
    console.log(`[camera Studio after] ${JSON.stringify(await where.allTextContents())}`);
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);
