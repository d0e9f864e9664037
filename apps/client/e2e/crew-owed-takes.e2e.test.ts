// Takes a camera owes its hub reach it on the real screens, a hub and a camera signed in to one
// account in browsers of their own: a hub reopened in a new tab takes in what its old tab was
// owed, and a take the camera ended while the hub's relay link was down goes once it is back.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { signedInAuth } from "./api-server";
import { slicesFilmed } from "./fixtures/crewScenario";
import { startRelayApp, type RelayApp } from "./fixtures/relayApp";
import { crewScreenText, cutLink, endTake, joinCamera, openPrompter, studioTakes } from "./fixtures/crewPages";
import { CREW_PRESENCE_MS } from "../src/record/crew/crew";

const ADDED = "Camera 2 added to your take";
const KEPT_ON_ITS_OWN = "Camera 2 kept as a take of its own";

let app: RelayApp;

beforeAll(async () => {
  app = await startRelayApp("norvela-crew-owed-");
}, 600_000);

afterAll(() => app?.close());

/** What both screens say at a step, printed when NORVELA_CREW_SAY is set (for reading a run). */
async function say(step: string, hub: Page | null, camera: Page) {
  if (!process.env.NORVELA_CREW_SAY) return;
  const [h, c] = await Promise.all([
    hub ? crewScreenText(hub).catch(() => "(closed)") : "(its page stalled)",
    crewScreenText(camera),
  ]);
  console.log(`[${step}]\n  hub:    ${h}\n  camera: ${c}`);
}

/** Notes when the page last said it is here: its crew's beat, which also checks whether its hub is still heard. */
const BEAT_WATCH = () => {
  const send = WebSocket.prototype.send;
  const w = window as unknown as { __beatAt: number };
  w.__beatAt = 0;
  WebSocket.prototype.send = function (this: WebSocket, data: string | ArrayBufferLike | Blob | ArrayBufferView) {
    if (typeof data === "string" && data.startsWith('{"type":"crew",')) w.__beatAt = performance.now();
    return send.call(this, data);
  };
};

/**
 * Presses End take on a `BEAT_WATCH` page just before its crew's next beat, so the beat comes while
 * the take is being saved (the unlucky moment; any other leaves it to chance).
 */
const endJustBeforeBeat = (page: Page) =>
  page.evaluate(
    (beat) =>
      new Promise<void>((done) => {
        const w = window as unknown as { __beatAt: number };
        const check = () => {
          const since = performance.now() - w.__beatAt;
          if (w.__beatAt === 0 || since < beat - 250 || since >= beat - 50) return void setTimeout(check, 5);
          [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "End take")!.click();
          done();
        };
        check();
      }),
    CREW_PRESENCE_MS,
  );

/** One take started and ended on the hub, filmed by the camera; both have saved theirs. */
async function filmTake(hub: Page, camera: Page) {
  await hub.getByRole("button", { name: "Start" }).click();
  await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
  await endTake(hub);
  await hub.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
  await camera.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
}

/** The camera's takes and whether its hub said it kept each. */
const cameraKept = async (camera: Page) =>
  (await studioTakes(camera)).filter((t) => t.crew).map((t) => t.crew?.kept === true);

/** The camera's own Studio says where each of its crew takes is. */
async function studioSays(camera: Page): Promise<string[]> {
  await camera.goto(app.served.origin + "/studio");
  const rows = camera.locator("[data-crew-where]");
  await rows.first().waitFor({ timeout: 30_000 });
  return rows.allTextContents();
}

test("a hub reopened in a new tab with three takes owed receives all of them and a fourth, each once", async () => {
  const auth = await signedInAuth(app.api, "Crew Owed");
  // The hub's first tab can't take video in (no peer connections in it), so the camera's takes stay owed.
  const hub = await openPrompter(app, auth, {
    record: true,
    tabScript: () => delete (window as unknown as { RTCPeerConnection?: unknown }).RTCPeerConnection,
  });
  const camera = await openPrompter(app, auth);
  const hubBrowser = hub.context();
  let hub2: Page | null = null;
  try {
    await joinCamera(hub, camera);
    await say("camera joined", hub, camera);
    for (let k = 0; k < 3; k++) {
      await filmTake(hub, camera);
      await say(`take ${k + 1} saved`, hub, camera);
    }
    expect(await cameraKept(camera)).toEqual([false, false, false]);

    // The hub's tab is closed and the prompter opened in a new tab of the same browser.
    await hub.close();
    hub2 = await openPrompter(app, auth, { record: true, context: hubBrowser });
    await say("hub reopened in a new tab", hub2, camera);
    // Its roles went with the old tab: the camera role is given again, and the camera's user says yes again.
    await joinCamera(hub2, camera);
    await say("camera joined the new tab", hub2, camera);
    await expect.poll(() => cameraKept(camera), { timeout: 240_000 }).toEqual([true, true, true]);
    const rows = hub2.locator(".tb-arrivals .tb-arrival");
    await expect
      .poll(async () => (await rows.allTextContents()).filter((r) => r.startsWith(KEPT_ON_ITS_OWN)).length, {
        timeout: 60_000,
      })
      .toBe(3);
    await say("the three owed takes arrived", hub2, camera);

    // A fourth take goes into the new tab's take.
    await hub2.locator(".tb-arrivals").getByRole("button", { name: "Dismiss" }).click();
    await filmTake(hub2, camera);
    await expect.poll(() => rows.allTextContents(), { timeout: 120_000 }).toEqual([expect.stringMatching(ADDED)]);
    await say("fourth take added", hub2, camera);
    expect(await cameraKept(camera)).toEqual([true, true, true, true]);

    // Each went once: the first tab's three takes, the three kept on their own, and the fourth with its angle.
    const takes = await studioTakes(hub2);
    expect(takes.filter((t) => t.size > 0)).toHaveLength(7);
    expect(takes.map((t) => t.angles).reduce((a, b) => a + b, 0)).toBe(1);
    expect(await studioSays(camera)).toEqual(Array(4).fill(expect.stringMatching(/^sent to /)));
  } finally {
    await hubBrowser.close();
    await camera.context().close();
  }
}, 900_000);

test("a take ended while the hub is silent (its relay link down, its page stalled) is delivered once when it returns", async () => {
  const auth = await signedInAuth(app.api, "Crew Owed");
  const hub = await openPrompter(app, auth, { record: true, cuttable: true });
  const camera = await openPrompter(app, auth, { tabScript: BEAT_WATCH });
  try {
    await joinCamera(hub, camera);
    await hub.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
    await say("filming", hub, camera);

    // The hub goes silent on every road (its relay link goes and its page stalls, so nothing comes over
    // their peer link either); the camera films on until it has heard nothing for longer than a crew waits.
    await cutLink(hub, true);
    const stall = await hub.context().newCDPSession(hub);
    await stall.send("Debugger.enable");
    await stall.send("Debugger.pause");
    const silentFor = () =>
      camera.evaluate(() => {
        const c = (window as unknown as { __norvelaCrew: { crew: { lastHubCommand: number } } }).__norvelaCrew.crew;
        return Date.now() - c.lastHubCommand;
      });
    await expect.poll(silentFor, { timeout: 60_000, interval: 250 }).toBeGreaterThan(16_000);
    expect(await camera.locator(".tb-rec-badge.live").count()).toBeGreaterThan(0);
    await say("hub silent, camera still filming", null, camera);

    // The camera's user ends the take; it is saved, and with its hub unheard the camera leaves the crew.
    await endJustBeforeBeat(camera);
    await camera.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
    await say("camera's take saved", null, camera);
    await camera.getByText("Left the crew of", { exact: false }).waitFor({ timeout: 60_000 });
    await say("camera left the crew", null, camera);
    // The hub's page goes on, its relay link still down, and its user ends the take.
    await stall.send("Debugger.resume");
    await stall.detach();
    await endTake(hub);
    await hub.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });
    await say("hub's take saved, link still down", hub, camera);

    // The link comes back: the camera joins again and its take is in the hub's take, once.
    await cutLink(hub, false);
    await camera.locator(".tb-crew-banner").getByText("Camera 2", { exact: true }).waitFor({ timeout: 60_000 });
    await say("link back, camera rejoined", hub, camera);
    await expect
      .poll(() => hub.locator(".tb-arrivals .tb-arrival").allTextContents(), { timeout: 180_000 })
      .toEqual([expect.stringMatching(ADDED)]);
    await expect.poll(() => cameraKept(camera), { timeout: 60_000 }).toEqual([true]);
    await say("delivered", hub, camera);
    const takes = (await studioTakes(hub)).filter((t) => t.size > 0);
    expect(takes.map((t) => t.angles)).toEqual([1]);
    expect(await studioSays(camera)).toEqual([expect.stringMatching(/^sent to /)]);
  } finally {
    await hub.context().close();
    await camera.context().close();
  }
}, 600_000);
