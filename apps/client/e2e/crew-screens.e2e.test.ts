// A crew camera whose app can't send its video (as the desktop window, whose WebKit has no peer
// connections): after a take, its "Take saved" bar and its crew banner stay apart and readable
// on a laptop and a phone, and its Studio home says which camera it was and for whom.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { signedInAuth, type ApiServer } from "./api-server";
import { slicesFilmed } from "./fixtures/crewScenario";
import type { Served } from "./harness";
import { startRelayApp, type RelayApp } from "./fixtures/relayApp";
import { armRecord, endTakeNow } from "./fixtures/crewTabs";

let app: RelayApp;
let served: Served;
let api: ApiServer;
let browser: Browser;

beforeAll(async () => {
  app = await startRelayApp("norvela-crew-screens-");
  ({ served, api, browser } = app);
}, 600_000);

afterAll(() => app?.close());

/** A signed-in reader in a context of its own; `noPeers` takes the page's peer connections away. */
async function reader(auth: string, noPeers: boolean): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addInitScript(
    ([auth, noPeers]) => {
      if (!localStorage.getItem("norvela.auth")) localStorage.setItem("norvela.auth", auth);
      if (noPeers) delete (window as { RTCPeerConnection?: unknown }).RTCPeerConnection;
    },
    [auth, noPeers] as const,
  );
  const page = await ctx.newPage();
  await page.goto(served.origin + "/prompter");
  return page;
}

/** The saved bar and the crew banner: whether they overlap, and the lines "Camera 2" takes. */
function topOfCamera(page: Page) {
  return page.evaluate(() => {
    const bar = document.querySelector(".tb-saved")!.getBoundingClientRect();
    const banner = document.querySelector(".tb-crew-banner")!.getBoundingClientRect();
    const name = document.querySelector(".tb-crew-banner b")!;
    const inView = (r: DOMRect) => r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
    return {
      overlap: !(
        bar.bottom <= banner.top ||
        banner.bottom <= bar.top ||
        bar.right <= banner.left ||
        banner.right <= bar.left
      ),
      nameLines: new Set([...name.getClientRects()].map((r) => Math.round(r.top))).size,
      inView: inView(bar) && inView(banner),
    };
  });
}

test("a camera that keeps its take shows the saved bar clear of its banner, and its take says whose camera it was", async () => {
  const auth = await signedInAuth(api, "Crew Screens");
  const camera = await reader(auth, true);
  const hub = await reader(auth, false);

  await hub.getByRole("button", { name: /Three cheap upgrades/ }).click();
  await hub.getByRole("button", { name: "Send to prompter" }).click();
  await armRecord(hub);
  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
  const sheet = hub.getByRole("dialog", { name: "Your other devices" });
  await sheet.getByRole("radio", { name: "Camera" }).click();
  // Its consent promises only what it can do: keep the take in its own Studio.
  const consent = camera.getByRole("dialog", { name: "Use this device's camera" }).locator("p");
  await consent.waitFor({ timeout: 60_000 });
  expect(await consent.textContent()).toContain("This app can’t send its video, so the take stays in this Studio.");
  expect(await consent.textContent()).not.toContain("send its video straight there");
  await camera.getByRole("button", { name: "Turn the camera on" }).click({ timeout: 60_000 });
  const banner = camera.locator(".tb-crew-banner");
  await banner.getByText("this app can’t send its video", { exact: false }).waitFor({ timeout: 30_000 });
  await sheet.getByText("Films, but can’t send its video here", { exact: false }).waitFor({ timeout: 30_000 });
  await sheet.getByRole("button", { name: "Done" }).click();

  await hub.getByRole("button", { name: "Start" }).click();
  // The camera films a few slices (a loaded machine starts its recorder well after the badge's clock).
  await expect.poll(() => slicesFilmed(camera), { timeout: 120_000 }).toBeGreaterThanOrEqual(2);
  await endTakeNow(hub);
  await camera.locator(".tb-saved").getByText("Take saved").waitFor({ timeout: 60_000 });

  const hubName = /^Camera 2 for (.+?) · /.exec((await banner.innerText()).replace(/\s+/g, " "))![1];
  for (const size of [
    { width: 1280, height: 800 },
    { width: 390, height: 844 },
  ]) {
    await camera.setViewportSize(size);
    await expect.poll(() => topOfCamera(camera)).toEqual({ overlap: false, nameLines: 1, inView: true });
    if (process.env.NORVELA_SHOTS)
      await camera.screenshot({ path: `${process.env.NORVELA_SHOTS}/item4-${size.width}x${size.height}.png` });
  }

  // The camera's own Studio: its take says it was camera 2 for the hub; the hub's take says nothing of the kind.
  await camera.getByRole("link", { name: "Edit in Studio" }).click();
  await camera.getByRole("link", { name: "‹ Studio" }).click();
  const row = camera.locator(".st-take-row");
  await row.getByText(`Filmed as Camera 2 for ${hubName}`).waitFor();
  for (const size of [
    { width: 1280, height: 800 },
    { width: 390, height: 844 },
  ]) {
    await camera.setViewportSize(size);
    await row.getByText(`Filmed as Camera 2 for ${hubName}`).scrollIntoViewIfNeeded();
    expect(await row.getByText(`Filmed as Camera 2 for ${hubName}`).isVisible()).toBe(true);
    if (process.env.NORVELA_SHOTS)
      await camera.screenshot({ path: `${process.env.NORVELA_SHOTS}/item6-${size.width}x${size.height}.png` });
  }
  await hub.goto(served.origin + "/studio");
  await hub.locator(".st-take-row").first().waitFor();
  expect(await hub.getByText("Filmed as Camera", { exact: false }).count()).toBe(0);
}, 600_000);
