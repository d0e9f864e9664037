// A crew camera that isn't there, on the real screens of two tabs of one browser: its user's
// "Not now" is kept (the hub doesn't ask again by itself, and its list says so) until the hub's
// user chooses Camera again; and a take run while the camera is out of reach says it lacks that
// camera, with the arrivals of the earlier take gone from its card.
import { expect, test } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { armRecord, crewTabsApp, endTakeNow, takeOnCamera } from "./fixtures/crewTabs";

const DECLINED_TEXT = "Its user said not now. Choose Camera again to ask once more.";
/** How many of the hub's presence messages (one every 2 s) the camera hears while it is not asked again. */
const QUIET_PRESENCES = 10;

const app = crewTabsApp("norvela-crew-absent-");

type CrewProbe = { __norvelaCrew: { crew: { deps: { device(): { id: string } } } } };
const crewId = async (page: Page) => {
  await page.waitForFunction(() => "__norvelaCrew" in window, undefined, { timeout: 30_000 });
  return page.evaluate(() => (window as unknown as CrewProbe).__norvelaCrew.crew.deps.device().id);
};

/** A hub tab reading the sample script and a second tab, the camera-to-be, both at the prompter. */
async function hubAndCamera(ctx: BrowserContext): Promise<{ hub: Page; camera: Page }> {
  const hub = await ctx.newPage();
  await hub.goto(app.served.origin + "/prompter");
  await hub.getByRole("button", { name: /Three cheap upgrades/ }).click({ timeout: 60_000 });
  await hub.getByRole("button", { name: "Send to prompter" }).click();
  await hub.getByRole("button", { name: "Start" }).waitFor();
  const camera = await ctx.newPage();
  await camera.goto(app.served.origin + "/prompter");
  return { hub, camera };
}

test("a camera's “Not now” is kept: not asked again, the hub's row says so, and choosing Camera again asks again", async () => {
  const ctx = await app.browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const { hub, camera } = await hubAndCamera(ctx);
    const [hubId, camId] = [await crewId(hub), await crewId(camera)];
    await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
    const sheet = hub.getByRole("dialog", { name: "Your other devices" });
    const cameraRole = sheet.getByRole("radio", { name: "Camera" });
    await cameraRole.click();
    const ask = camera.getByRole("dialog", { name: "Use this device's camera" });
    await ask.getByRole("button", { name: "Not now" }).click({ timeout: 60_000 });
    await sheet.getByText(DECLINED_TEXT).waitFor({ timeout: 30_000 });

    // From now on the camera counts the hub's invitations and its presence messages.
    await camera.evaluate(
      ([hubId, camId]) => {
        const seen = { joins: 0, presences: 0 };
        (window as unknown as { seen: typeof seen }).seen = seen;
        new BroadcastChannel("norvela-link").onmessage = (e: MessageEvent) => {
          const m = e.data as { type?: string; from?: string; to?: string; cmd?: { action?: string } };
          if (m.from !== hubId) return;
          if (m.type === "crew") seen.presences++;
          if (m.type === "crew-cmd" && m.to === camId && m.cmd?.action === "join") seen.joins++;
        };
      },
      [hubId, camId] as const,
    );
    const seen = () =>
      camera.evaluate(() => (window as unknown as { seen: { joins: number; presences: number } }).seen);
    // About 20 s, several times the hub's 3 s between invitations.
    await expect
      .poll(async () => (await seen()).presences, { timeout: 60_000 })
      .toBeGreaterThanOrEqual(QUIET_PRESENCES);
    expect((await seen()).joins).toBe(0);
    expect(await ask.count()).toBe(0);
    expect(await sheet.getByText(DECLINED_TEXT).isVisible()).toBe(true);
    expect(await cameraRole.getAttribute("aria-checked")).toBe("true");

    // The hub's user chooses Camera for it again: it is asked again.
    await cameraRole.click();
    await ask.waitFor({ timeout: 30_000 });
    expect((await seen()).joins).toBeGreaterThan(0);
    await expect.poll(() => sheet.getByText(DECLINED_TEXT).count()).toBe(0);
  } finally {
    await ctx.close();
  }
}, 180_000);

test("a take run while its camera is out of reach says it lacks that camera, and its arrivals are its own", async () => {
  const ctx = await app.browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const { hub, camera } = await hubAndCamera(ctx);
    await armRecord(hub);
    await takeOnCamera(hub, camera);
    const sheet = hub.getByRole("dialog", { name: "Your other devices" });

    const saved = hub.locator(".tb-saved");
    const arrivals = hub.locator(".tb-arrivals");
    /** One take on the hub of at least `seconds` by its own clock; resolves when its bar is up. */
    const take = async (seconds: number) => {
      await hub.getByRole("button", { name: "Start" }).click();
      const badge = hub.locator(".tb-rec-badge");
      await expect
        .poll(async () => Number(/(\d\d)$/.exec((await badge.textContent()) ?? "")?.[1] ?? 0), { timeout: 60_000 })
        .toBeGreaterThanOrEqual(seconds);
      await endTakeNow(hub);
      await saved.getByText("Take saved").waitFor({ timeout: 60_000 });
    };

    // With the camera there, the take says nothing of a missing camera, and its video arrives.
    await take(3);
    await arrivals.getByText("added to your take").waitFor({ timeout: 90_000 });
    expect(await saved.textContent()).not.toContain("without");

    // The camera's tab goes; its row says so, and the Devices button stays to show it.
    await camera.close();
    await hub.getByRole("button", { name: /^Devices/ }).click();
    await sheet.getByText("Not reachable right now.").waitFor({ timeout: 60_000 });
    await sheet.getByRole("button", { name: "Done" }).click();

    await take(3);
    await expect.poll(() => saved.textContent()).toContain("without Camera 2, which wasn’t reachable");
    // The first take's arrival is not shown as this take's.
    expect(await arrivals.getByText("added to your take").count()).toBe(0);
    expect(await hub.getByRole("button", { name: /^Devices/ }).isVisible()).toBe(true);
    if (process.env.NORVELA_SHOTS) await hub.screenshot({ path: `${process.env.NORVELA_SHOTS}/absent-take.png` });
  } finally {
    await ctx.close();
  }
}, 300_000);
