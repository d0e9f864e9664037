// Keyboard focus and modals: opened from the keyboard, Tab and Shift+Tab go round the
// dialog's own controls only, and closing hands focus back to the control that opened it.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";

let served: Served;
let browser: Browser;

beforeAll(async () => {
  served = await serveDir();
  browser = await launchBrowser();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

interface Case {
  name: string;
  path: string;
  opener: (page: Page) => Locator;
  dialog: string;
  ready: (dialog: Locator) => Promise<unknown>;
  close: (page: Page, dialog: Locator) => Promise<unknown>;
  /** Run in the page before it loads. */
  init?: string;
}

// A graphics chip the voice set-up accepts, so its dialog offers more than "Close".
const FAKE_GPU = `Object.defineProperty(navigator, "gpu", { configurable: true, value: { requestAdapter: async () => ({ features: new Set(["shader-f16"]) }) } });`;

const cases: Case[] = [
  {
    name: "desk sign-in",
    path: "/app",
    opener: (page) => page.getByRole("button", { name: "Sign in to sync" }),
    dialog: "Sign in",
    ready: (d) => d.getByRole("button", { name: "Not now" }).waitFor(),
    close: (page) => page.keyboard.press("Escape"),
  },
  {
    name: "desk pairing",
    path: "/app",
    opener: (page) => page.getByRole("button", { name: "Pair a tablet" }),
    dialog: "Pair a tablet or phone",
    ready: (d) => d.getByRole("button", { name: "Close" }).waitFor(),
    close: (page) => page.keyboard.press("Escape"),
  },
  {
    name: "reader sign-in",
    path: "/prompter/settings",
    opener: (page) => page.getByRole("region", { name: "Account" }).getByRole("button", { name: "Sign in" }),
    dialog: "Sign in",
    ready: (d) => d.getByRole("button", { name: "Not now" }).waitFor(),
    close: (_page, d) => d.getByRole("button", { name: "Not now" }).click(),
  },
  {
    name: "assistant key",
    path: "/machine/brief",
    opener: (page) => page.getByRole("button", { name: /^Your Claude key/ }),
    dialog: "Your Claude key",
    ready: (d) => d.getByRole("button", { name: "Close" }).waitFor(),
    close: (page) => page.keyboard.press("Escape"),
  },
  {
    name: "my voice set-up",
    path: "/studio",
    init: FAKE_GPU,
    opener: (page) => page.getByRole("button", { name: /Set up my voice/ }),
    dialog: "My voice",
    ready: (d) => d.getByRole("button", { name: "Start" }).waitFor(),
    close: (_page, d) => d.getByRole("button", { name: "Close" }).click(),
  },
];

/** Where the focus is: inside the open dialog or not, and a name for the element. */
const focusNow = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    const dialog = document.querySelector('[role="dialog"], [role="alertdialog"]');
    return {
      inside: !!(el && dialog && dialog.contains(el)),
      id: el ? el.tagName + ":" + (el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent || "").trim().slice(0, 40) : "none",
      opener: !!el?.hasAttribute("data-test-opener"),
    };
  });

test.each(cases)("$name: focus stays in the dialog and goes back to its opener", async (c) => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    if (c.init) await ctx.addInitScript(c.init);
    const page = await ctx.newPage();
    await page.goto(served.origin + c.path);
    const opener = c.opener(page);
    await opener.waitFor();
    await opener.evaluate((el) => el.setAttribute("data-test-opener", ""));
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: c.dialog, exact: true });
    await c.ready(dialog);
    expect((await focusNow(page)).inside).toBe(true);

    const stops = await dialog.evaluate(
      (d) =>
        [...d.querySelectorAll<HTMLElement>("a[href], button, input, select, textarea, [tabindex]")].filter(
          (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
        ).length,
    );
    expect(stops).toBeGreaterThan(1);

    for (const key of ["Tab", "Shift+Tab"]) {
      const seen: string[] = [];
      for (let i = 0; i < stops + 2; i++) {
        await page.keyboard.press(key);
        const now = await focusNow(page);
        expect(now.inside, `${key} ${i + 1} left the dialog for ${now.id}`).toBe(true);
        seen.push(now.id);
      }
      // Round once: every stop visited, then the first again.
      expect(new Set(seen.slice(0, stops)).size).toBe(stops);
      expect(seen[stops]).toBe(seen[0]);
    }

    await c.close(page, dialog);
    await dialog.waitFor({ state: "detached" });
    expect((await focusNow(page)).opener).toBe(true);
  } finally {
    await ctx.close();
  }
});
