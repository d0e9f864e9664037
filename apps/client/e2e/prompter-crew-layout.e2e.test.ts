// The prompter's bar and top bar with a crew and the camera on, measured in Chromium: paused with a
// crew, every bar control stays inside the bar in one row, none of its labels wrapping; the hub's
// own camera preview never covers the top bar's link status, idle or paused, paired or not.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";
import { armRecord } from "./fixtures/crewTabs";
import { handDevice } from "./fixtures/handDevice";

const bt = browserTest({ launch: { fakeMedia: true } });

type Box = { left: number; top: number; right: number; bottom: number };
const overlap = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

async function armCamera(page: Page): Promise<void> {
  await armRecord(page);
  await page.locator(".tb-preview").waitFor({ timeout: 30_000 });
}

/** Starts the run, skips the countdown and pauses it. */
async function pauseRun(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Start" }).click();
  await page.locator(".tb-count").click();
  await page.locator(".tb-count").waitFor({ state: "detached" });
  await page.keyboard.press(" ");
  await page.getByRole("button", { name: "Resume" }).waitFor();
}

/** The bar's controls: the ones outside the bar, the labels that wrap, and how far apart their rows are. */
function barFit(page: Page) {
  return page.evaluate(() => {
    const bar = document.querySelector(".tb-bar")!.getBoundingClientRect();
    const controls = [...document.querySelectorAll(".tb-bar button, .tb-bar .tb-val")];
    const name = (el: Element) => el.textContent!.replace(/\s+/g, " ").trim();
    const outside: string[] = [];
    const wrapped: string[] = [];
    const middles: number[] = [];
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      if (r.left < bar.left || r.right > bar.right || r.top < bar.top || r.bottom > bar.bottom) outside.push(name(el));
      middles.push((r.top + r.bottom) / 2);
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (!t.textContent!.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        const lines = new Set([...range.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (lines.size > 1) wrapped.push(t.textContent!.trim());
      }
    }
    const labels = controls.map(name);
    return {
      labels,
      outside,
      wrapped,
      rowSpread: Math.round(Math.max(...middles) - Math.min(...middles)),
      inWindow: bar.left >= 0 && bar.right <= innerWidth,
    };
  });
}

test.each([
  { width: 1280, height: 800 },
  { width: 1024, height: 640 },
])(
  "at $width×$height, paused with a crew, every bar control is inside the bar in one row",
  async (viewport) => {
    await bt.withPage(
      async (page) => {
        await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
        await page.getByRole("button", { name: "Start" }).waitFor();
        await page.getByRole("button", { name: "Auto" }).click();
        await armCamera(page);
        await handDevice(page, bt.served.origin);
        await page.getByRole("button", { name: /^Devices/ }).click({ timeout: 30_000 });
        const sheet = page.getByRole("dialog", { name: "Your other devices" });
        await sheet
          .getByRole("radiogroup", { name: "What Pixel 8 does" })
          .getByRole("radio", { name: "Camera" })
          .click();
        await sheet.getByRole("button", { name: "Done" }).click();
        await page.getByRole("button", { name: "Devices · 1" }).waitFor();
        // The longest of the font names.
        await page.getByRole("button", { name: /FONT/ }).click();
        await page.getByRole("button", { name: /OpenDyslexic/ }).waitFor();
        await pauseRun(page);

        const fit = await barFit(page);
        expect(fit.labels).toEqual(
          expect.arrayContaining(["Record", "Devices · 1", "Screen", "150 wpm", "End take", "Resume"]),
        );
        expect({ outside: fit.outside, wrapped: fit.wrapped, inWindow: fit.inWindow }).toEqual({
          outside: [],
          wrapped: [],
          inWindow: true,
        });
        expect(fit.rowSpread).toBeLessThanOrEqual(8);
        if (process.env.NORVELA_SHOTS)
          await page.screenshot({ path: `${process.env.NORVELA_SHOTS}/bar-${viewport.width}x${viewport.height}.png` });
      },
      { viewport },
    );
  },
  90_000,
);

/** The camera preview and the top bar's pieces, where shown. */
function topBoxes(page: Page) {
  return page.evaluate(() => {
    const box = (sel: string): Box | null => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
    };
    return {
      preview: box(".tb-preview"),
      status: box(".tb-top-right"),
      back: box(".tb-top .tb-back"),
      title: box(".tb-top .tb-top-title"),
      statusText: document.querySelector(".tb-top-right")?.textContent ?? "",
    };
  });
}

test.each(
  [
    { width: 1280, height: 800 },
    { width: 390, height: 844 },
  ].flatMap((viewport) => [
    { viewport, desk: null },
    { viewport, desk: "Linux PC" },
  ]),
)(
  "at $viewport.width×$viewport.height, desk $desk: the camera preview and the link status never overlap",
  async ({ viewport, desk }) => {
    const phone = viewport.width < 700;
    await bt.withPage(
      async (page, ctx) => {
        if (desk) {
          await ctx.addInitScript((deskName) => {
            const pairing = { deskId: "desk-1", deskName, lastSync: 0 };
            localStorage.setItem("norvela.tab.pairing", JSON.stringify(pairing));
          }, desk);
        }
        await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
        await page.getByRole("button", { name: "Start" }).waitFor();
        await page.getByRole("button", { name: "Auto" }).click();
        await armCamera(page);
        for (const phase of ["idle", "paused"]) {
          if (phase === "paused") await pauseRun(page);
          const found = await topBoxes(page);
          expect(found.statusText, phase).toContain(desk ?? "Not paired");
          const { preview, status, back, title } = found;
          expect(preview && status, phase).toBeTruthy();
          expect(overlap(preview!, status!), `${phase}: preview × status`).toBe(false);
          for (const [name, other] of Object.entries({ back, title })) {
            if (other) expect(overlap(other, status!), `${phase}: ${name} × status`).toBe(false);
          }
          expect(status!.left >= 0 && status!.right <= viewport.width, `${phase}: status in the window`).toBe(true);
          if (process.env.NORVELA_SHOTS)
            await page.screenshot({
              path: `${process.env.NORVELA_SHOTS}/top-${viewport.width}-${desk ? "paired" : "unpaired"}-${phase}.png`,
            });
        }
      },
      { viewport, isMobile: phone, hasTouch: phone },
    );
  },
  90_000,
);
