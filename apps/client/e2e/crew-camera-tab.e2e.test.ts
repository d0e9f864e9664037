// A crew camera in a second tab of the hub's browser films its first take: whatever its
// recorder hands over, the camera says what happened (never that space ran out when it
// didn't), and the hub's row for it ends instead of staying at "receiving".
import { expect, test } from "vitest";
import { armRecord, crewTabsApp, endTakeNow, takeOnCamera } from "./fixtures/crewTabs";

const SPACE_TEXT = "The recording couldn’t be saved. Check this device has space.";
const NOTHING_TEXT =
  "Nothing was recorded in that take: this device’s recorder handed over no picture or sound. Try the take again.";

const app = crewTabsApp("norvela-crew-tab-");

test("a camera tab's first take says what happened to it, and the hub's row for it ends", async () => {
  const ctx = await app.browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const hub = await ctx.newPage();
    await hub.goto(app.served.origin + "/prompter");
    await hub.getByRole("button", { name: /Three cheap upgrades/ }).click({ timeout: 60_000 });
    await hub.getByRole("button", { name: "Send to prompter" }).click();
    await armRecord(hub);

    const camera = await ctx.newPage();
    await camera.goto(app.served.origin + "/prompter");
    // The camera is turned on and the take starts straight after, as a user does.
    await takeOnCamera(hub, camera);
    await hub.getByRole("button", { name: "Start" }).click();
    const badge = camera.locator(".tb-rec-badge");
    await expect
      .poll(async () => Number(/(\d\d)$/.exec((await badge.textContent()) ?? "")?.[1] ?? 0), { timeout: 60_000 })
      .toBeGreaterThanOrEqual(3);
    await endTakeNow(hub);

    // The camera's take is saved, or it says why not; storage has plenty of room here.
    const saved = camera.locator(".tb-saved").getByText("Take saved");
    const toast = camera.locator(".tb-toast[role=alert]");
    await expect
      .poll(async () => (await saved.count()) + (await toast.count()), { timeout: 60_000 })
      .toBeGreaterThan(0);
    const said = await toast.allTextContents();
    expect(said.join(" ")).not.toContain(SPACE_TEXT);

    // The hub's row for it ends: added, or not added, never left "receiving".
    const box = hub.locator(".tb-arrivals");
    await expect
      .poll(() => box.textContent(), { timeout: 60_000 })
      .toMatch(/Camera 2 (added to your take|wasn’t added)/);
    expect(await box.textContent()).not.toContain("receiving");
    if (said.join(" ").includes(NOTHING_TEXT)) expect(await box.textContent()).toContain("Camera 2 wasn’t added");
    else expect(await box.textContent()).toContain("Camera 2 added to your take");
  } finally {
    await ctx.close();
  }
}, 600_000);
