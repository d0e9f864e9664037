// The "Take saved" bar on the prompter, measured in Chromium after a camera take: it covers
// none of the script still to read, nor the control bar, the notice or the camera preview,
// on a laptop and on a phone.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { browserTest } from "./harness";
import { testCameraFile } from "./fixtures/camera";

// A camera that films a test picture, as the recording tests use.
const camera = testCameraFile(mkdtempSync(join(tmpdir(), "norvela-saved-bar-")), 4);
const bt = browserTest({ launch: { fakeMedia: true, args: [`--use-file-for-fake-video-capture=${camera}`] } });

type Box = { left: number; top: number; right: number; bottom: number };
const overlap = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test.each([
  { width: 1180, height: 820 },
  { width: 390, height: 844 },
])(
  "the saved take's bar at $width×$height covers nothing",
  async (viewport) => {
    await bt.withPage(
      async (page) => {
        await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
        await page.getByRole("button", { name: "Start" }).waitFor();
        await page.getByRole("button", { name: "Auto" }).click();
        await page.locator(".tb-rec-btn").first().click();
        await page.locator(".tb-preview").waitFor();
        await page.getByRole("button", { name: "Start" }).click();
        await page.locator(".tb-count").waitFor({ state: "detached", timeout: 10_000 });
        await page.locator(".tb-rec-badge", { hasText: /^REC 00:0[2-9]$/ }).waitFor({ timeout: 15_000 });
        await page.locator(".pr").click({ position: { x: 200, y: 300 } });
        await page.getByRole("button", { name: "End take" }).click();
        const bar = page.locator(".tb-toast").filter({ hasText: "Edit in Studio" });
        await bar.waitFor({ timeout: 15_000 });
        await page.getByRole("button", { name: "Start" }).waitFor();
        // Let the text settle where the run left it.
        await page.waitForTimeout(500);
        const found = await page.evaluate(() => {
          const box = (el: Element | null) => {
            if (!el) return null;
            const r = el.getBoundingClientRect();
            return r.width > 0 && r.height > 0 ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
          };
          const controls = box(document.querySelector(".tb-bar"))!;
          // Words still to read that are in the window and not already behind the control bar.
          const unread = [...document.querySelectorAll(".pr-w:not(.pr-s)")]
            .map((w) => ({ text: w.textContent, ...box(w)! }))
            .filter((w) => w.top >= 0 && w.bottom <= controls.top);
          return {
            saved: box(
              [...document.querySelectorAll(".tb-toast")].find((t) => t.textContent?.includes("Edit in Studio")) ??
                null,
            )!,
            others: {
              controls,
              top: box(document.querySelector(".tb-top .tb-back")),
              banner: box(document.querySelector(".tb-banner")),
              preview: box(document.querySelector(".tb-preview")),
            },
            unread,
          };
        });
        expect(found.unread.length).toBeGreaterThan(0);
        expect(found.unread.filter((w) => overlap(w, found.saved)).map((w) => w.text)).toEqual([]);
        for (const [name, other] of Object.entries(found.others)) {
          if (other) expect(overlap(other, found.saved), name).toBe(false);
        }
        expect(found.saved.left).toBeGreaterThanOrEqual(0);
        expect(found.saved.right).toBeLessThanOrEqual(viewport.width);
      },
      { viewport },
    );
  },
  90_000,
);
