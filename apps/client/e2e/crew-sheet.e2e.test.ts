// The hub's list of other devices in Chromium, on a laptop and on a phone: a camera whose status
// is a long sentence keeps its Off, Script and Camera buttons side by side in one line, inside the sheet.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";
import { handDevice } from "./fixtures/handDevice";

const NOTHING_RECORDED_TEXT =
  "Nothing was recorded in that take: this device’s recorder handed over no picture or sound. Try the take again.";

const bt = browserTest();

/** The row's buttons: how many lines they take, and whether each lies inside the sheet and the window. */
function rowButtons(page: Page) {
  return page.evaluate(() => {
    const sheet = document.querySelector(".tb-screen-sheet")!.getBoundingClientRect();
    const buttons = [...document.querySelectorAll(".tb-crew-row [role=radio]")].map((b) => b.getBoundingClientRect());
    return {
      count: buttons.length,
      lines: new Set(buttons.map((r) => Math.round(r.top))).size,
      inside: buttons.every((r) => r.left >= sheet.left && r.right <= sheet.right && r.right <= innerWidth),
      widths: buttons.every((r) => r.width > 0),
    };
  });
}

test.each([
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
])(
  "at $width×$height a camera row with a long status keeps its three buttons in one line",
  async (viewport) => {
    await bt.withPage(
      async (page) => {
        await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
        await page.getByRole("button", { name: "Start" }).waitFor();
        await handDevice(page, bt.served.origin, NOTHING_RECORDED_TEXT);
        await page.getByRole("button", { name: /^Devices/ }).click({ timeout: 30_000 });
        const sheet = page.getByRole("dialog", { name: "Your other devices" });
        const camera = sheet.getByRole("radiogroup", { name: "What Pixel 8 does" }).getByRole("radio", { name: "Camera" });
        await camera.click();
        await expect.poll(() => camera.getAttribute("aria-checked")).toBe("true");
        await sheet.getByText(NOTHING_RECORDED_TEXT).waitFor({ timeout: 30_000 });
        expect(await rowButtons(page)).toEqual({ count: 3, lines: 1, inside: true, widths: true });
        // The status itself is shown whole, not cut off to make room.
        const status = sheet.locator(".tb-crew-sub");
        expect(await status.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
      },
      { viewport, isMobile: viewport.width < 700, hasTouch: viewport.width < 700 },
    );
  },
  60_000,
);
