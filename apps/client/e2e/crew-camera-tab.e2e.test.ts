// A crew camera in a second tab of the hub's browser films its first take: whatever its
// recorder hands over, the camera says what happened (never that space ran out when it
// didn't), and the hub's row for it ends instead of staying at "receiving".
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { buildAppFor, launchBrowser, serveDir, type Served } from "./harness";

const SPACE_TEXT = "The recording couldn’t be saved. Check this device has space.";
const NOTHING_TEXT =
  "Nothing was recorded in that take: this device’s recorder handed over no picture or sound. Try the take again.";

let dir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-crew-tab-"));
  served = await serveDir(dir);
  // No STUN server and no API server: the tabs meet over the browser's own channel.
  await buildAppFor(dir, "http://127.0.0.1:9", { VITE_CREW_STUN: "" });
  browser = await launchBrowser({ fakeMedia: true });
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("a camera tab's first take says what happened to it, and the hub's row for it ends", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const hub = await ctx.newPage();
    await hub.goto(served.origin + "/prompter");
    await hub.getByRole("button", { name: /Three cheap upgrades/ }).click({ timeout: 60_000 });
    await hub.getByRole("button", { name: "Send to prompter" }).click();
    const record = hub.getByRole("button", { name: "Record", exact: true });
    await record.click();
    await expect.poll(() => record.getAttribute("aria-pressed"), { timeout: 30_000 }).toBe("true");

    const camera = await ctx.newPage();
    await camera.goto(served.origin + "/prompter");
    await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
    const sheet = hub.getByRole("dialog", { name: "Your other devices" });
    await sheet.getByRole("radio", { name: "Camera" }).click();
    // The camera is turned on and the take starts straight after, as a user does.
    await camera.getByRole("button", { name: "Turn the camera on" }).click({ timeout: 60_000 });
    await sheet.getByText("Camera on, ready.").waitFor({ timeout: 30_000 });
    await sheet.getByRole("button", { name: "Done" }).click();
    await hub.getByRole("button", { name: "Start" }).click();
    const badge = camera.locator(".tb-rec-badge");
    await expect
      .poll(async () => Number(/(\d\d)$/.exec((await badge.textContent()) ?? "")?.[1] ?? 0), { timeout: 60_000 })
      .toBeGreaterThanOrEqual(3);
    // The bar hides itself while live; its button is pressed as it stands.
    await hub.evaluate(() =>
      [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "End take")!.click(),
    );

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
