// The top of the prompter's play screen, measured: the voice-pack banner, the status
// pill and the top bar never cover one another, on a laptop screen and a phone.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { voicePackBuilds } from "./harness";

const both = voicePackBuilds();

type Box = { left: number; top: number; right: number; bottom: number };
const PARTS = {
  banner: ".tb-banner",
  pill: ".tb-status .pill",
  elapsed: ".tb-status .tb-elapsed",
  back: ".tb-top .tb-back",
  title: ".tb-top .tb-top-title",
  right: ".tb-top .tb-top-right",
};

async function boxes(page: Page): Promise<Record<string, Box>> {
  return page.evaluate((parts) => {
    const out: Record<string, Box> = {};
    for (const [name, sel] of Object.entries(parts)) {
      const el = document.querySelector(sel);
      if (!el) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) out[name] = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }
    return out;
  }, PARTS);
}

const overlap = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

function overlaps(found: Record<string, Box>): string[] {
  const names = Object.keys(found);
  const out: string[] = [];
  for (let i = 0; i < names.length; i++) {
    for (let j = i + 1; j < names.length; j++) {
      const [a, b] = [names[i], names[j]];
      // The status row's own pieces and the top bar's own pieces lay themselves out.
      if ((a === "pill" && b === "elapsed") || (["back", "title", "right"].includes(a) && ["back", "title", "right"].includes(b))) continue;
      if (overlap(found[a], found[b])) out.push(`${a} × ${b}`);
    }
  }
  return out;
}

const cases = [true, false].flatMap((voicePack) =>
  [
    { width: 1280, height: 800 },
    { width: 390, height: 844 },
    { width: 700, height: 900 },
  ].map((viewport) => ({ voicePack, viewport })),
);

test.each(cases)("pack in build $voicePack at $viewport.width×$viewport.height", async ({ voicePack, viewport }) => {
  const served = both.served(voicePack);
  const ctx = await both.browser.newContext({ viewport });
  try {
    const page = await ctx.newPage();
    await page.goto(served.origin + "/prompter/play/tablet-sample");
    // A build without the speech model opens in Auto and says why only when Voice is pressed.
    if (!voicePack) {
      await page.getByRole("button", { name: "Start" }).waitFor();
      await page.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Voice" }).click({ force: true });
    }
    await page.locator(".tb-banner").waitFor();

    const idle = await boxes(page);
    expect(Object.keys(idle).sort()).toEqual(viewport.width > 700 ? ["back", "banner", "right", "title"] : ["back", "banner", "right"]);
    expect(overlaps(idle), "idle").toEqual([]);

    await page.getByRole("button", { name: "Auto" }).click();
    await page.getByRole("button", { name: "Start" }).click();
    await page.locator(".tb-count").click();
    await page.locator(".tb-count").waitFor({ state: "detached" });
    await page.keyboard.press(" ");
    await page.getByRole("button", { name: "Resume" }).waitFor();
    await page.locator(".tb-banner").waitFor();

    const paused = await boxes(page);
    expect(Object.keys(paused)).toEqual(expect.arrayContaining(["banner", "pill", "back", "right"]));
    expect(overlaps(paused), "paused").toEqual([]);
    // Nothing is pushed off the screen.
    for (const [name, b] of Object.entries(paused)) {
      expect(b.left >= 0 && b.right <= viewport.width && b.top >= 0, name).toBe(true);
    }
  } finally {
    await ctx.close();
  }
});
