// The reader's frame and pages in Chromium: the scripts page (search, preview,
// sync line, phone and offline layouts), the new-script page and a script that
// is not on the device.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { clearStoredScripts, storedScripts } from "./storedScripts";

let served: Served;
let browser: Browser;

beforeAll(async () => {
  served = await serveDir();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

async function withContext<T>(
  fn: (ctx: BrowserContext) => Promise<T>,
  opts: Parameters<Browser["newContext"]>[0] = {},
  stored: Record<string, unknown> = {},
) {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 }, ...opts });
  await ctx.addInitScript((stored: Record<string, unknown>) => {
    if (sessionStorage.getItem("seeded-by-test")) return;
    sessionStorage.setItem("seeded-by-test", "1");
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, JSON.stringify(v));
  }, stored);
  try {
    return await fn(ctx);
  } finally {
    await ctx.close();
  }
}

const pathOf = (page: Page) => new URL(page.url()).pathname;

function script(id: string, title: string, body: string, updatedAt: number, folder = "") {
  return { id, title, folder, tags: [], body, createdAt: updatedAt, updatedAt };
}

const NOW = Date.now();
const TWO_SCRIPTS = {
  "norvela.tab.seeded": true,
  "norvela.tab.scripts": [
    script("older", "Morning show", "Good morning and welcome.\n\nToday: [cut to slide] the weather.", NOW - 3_600_000 * 30, "News"),
    script("newer", "Product launch", "Meet the new kettle.\n\nIt boils in a minute.", NOW - 60_000),
  ],
};

describe("scripts page", () => {
  test("newest first, a search finds a script by its body, and the preview sends it to the prompter", async () => {
    await withContext(
      async (ctx) => {
        const page = await ctx.newPage();
        await page.goto(served.origin + "/prompter");
        await expect.poll(() => page.title()).toBe("Norvela prompter");
        const titles = page.locator(".tb-row-title");
        await expect.poll(() => titles.allInnerTexts()).toEqual(["Product launch", "Morning show"]);
        // The first row is picked at first.
        await expect(page.locator(".tb-detail-title").innerText()).resolves.toBe("Product launch");

        const search = page.getByRole("searchbox", { name: "Search scripts" });
        await search.fill("WEATHER");
        await expect.poll(() => titles.allInnerTexts()).toEqual(["Morning show"]);
        await expect(page.locator(".tb-detail-meta").innerText()).resolves.toBe(
          "News · 7 words · 0:03 at 150 wpm · 2 paragraphs",
        );
        await expect(page.locator(".tb-detail .tb-dir").innerText()).resolves.toBe("[cut to slide]");
        await search.fill("nothing like this");
        await page.getByText("No scripts match.").waitFor();
        await search.fill("");
        await page.getByRole("button", { name: /Morning show/ }).click();
        await expect.poll(() => page.locator(".tb-detail-title").innerText()).toBe("Morning show");
        await page.getByText("Write and edit scripts in the desktop web app, then pair to sync them here.").waitFor();
        await page.getByRole("button", { name: "Send to prompter" }).click();
        await expect.poll(() => pathOf(page)).toBe("/prompter/play/older");
      },
      {},
      TWO_SCRIPTS,
    );
  });

  test("the sync line: signed out, and paired with a silent desk", async () => {
    await withContext(
      async (ctx) => {
        const page = await ctx.newPage();
        await page.goto(served.origin + "/prompter");
        await expect.poll(() => page.locator(".tb-sync").innerText()).toBe("Not signed in · Sign in or pair with desktop");
        expect(await page.locator(".tb-sync a").evaluateAll((els) => els.map((e) => e.getAttribute("href")))).toEqual([
          "/prompter/settings",
          "/prompter/pair",
        ]);
        await page.evaluate(() =>
          localStorage.setItem("norvela.tab.pairing", JSON.stringify({ deskId: "desk-x", deskName: "Studio Mac", lastSync: 0 })),
        );
        await page.reload();
        await expect.poll(() => page.locator(".tb-sync").innerText()).toBe("Studio Mac not connected · last synced not yet");
        expect(await page.locator(".tb-sync .status-dot").getAttribute("class")).toBe("status-dot offline");
        await page.getByText("Editing happens on your desktop. Changes arrive here instantly.").waitFor();
      },
      {},
      TWO_SCRIPTS,
    );
  });

  test("a fresh reader gets the sample once; an emptied list says how to add one", async () => {
    await withContext(async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(served.origin + "/prompter");
      await page.locator(".tb-row-title").getByText("Three cheap upgrades that fixed my 3D printer").waitFor();
      // Stored once the first cards are up: cleared only after that.
      await expect.poll(async () => (await storedScripts(page, "reader")).length).toBe(1);
      await clearStoredScripts(page, "reader");
      await page.reload();
      await page
        .getByText("No scripts on this device yet. Tap + New to paste one, or write on your desktop and it arrives here.")
        .waitFor();
      await page.getByText("Pick a script to preview it.").waitFor();
    });
  });

  test.each([
    [1, "All 1 script is saved on this phone. Edits from desktop will arrive when you're back online."],
    [2, "All 2 scripts are saved on this phone. Edits from desktop will arrive when you're back online."],
  ])("on a phone whose desk is away, %i script(s): OFFLINE and the saved-here sentence", async (n, sentence) => {
    await withContext(
      async (ctx) => {
        const page = await ctx.newPage();
        await page.goto(served.origin + "/prompter");
        await page.getByText("OFFLINE", { exact: true }).waitFor();
        expect(await page.locator(".tb-offline-note").innerText()).toBe(sentence);
        expect(await page.getByRole("link", { name: "+ New" }).count()).toBe(0);
        expect(await page.getByRole("searchbox").count()).toBe(0);
        await page.getByRole("button", { name: "Prompt" }).first().click();
        await expect.poll(() => pathOf(page)).toMatch(/^\/prompter\/play\//);
      },
      { viewport: { width: 390, height: 800 } },
      {
        "norvela.tab.seeded": true,
        "norvela.tab.scripts": TWO_SCRIPTS["norvela.tab.scripts"].slice(0, n),
        "norvela.tab.pairing": { deskId: "desk-x", deskName: "Studio Mac", lastSync: NOW },
      },
    );
  });
});

describe("new script", () => {
  test("both buttons wait for a body; Save and prompt opens the new script, which the desk list also holds", async () => {
    await withContext(async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(served.origin + "/prompter");
      await page.getByRole("link", { name: "+ New" }).click();
      await expect.poll(() => pathOf(page)).toBe("/prompter/new");
      const body = page.getByRole("textbox", { name: "Script" });
      await expect.poll(() => body.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await body.getAttribute("placeholder")).toBe(
        "Paste or type your script.\n\nLeave a blank line between paragraphs. Put directions in [square brackets]: they show in amber and voice tracking skips them.",
      );
      const saveAndPrompt = page.getByRole("button", { name: "Save and prompt" });
      const save = page.getByRole("button", { name: "Save", exact: true });
      await body.fill("   \n  ");
      expect(await saveAndPrompt.isDisabled()).toBe(true);
      expect(await save.isDisabled()).toBe(true);

      await body.fill("[smile] Hello there friends\n\nSecond part of it.");
      await expect.poll(() => page.locator(".tb-new-count").innerText()).toBe("7 words · 0:03 to read");
      await saveAndPrompt.click();
      await expect.poll(() => pathOf(page)).toMatch(/^\/prompter\/play\/.+/);
      const id = decodeURIComponent(pathOf(page).split("/").pop()!);
      // Both lists as the device stores them.
      await expect.poll(async () => (await storedScripts(page, "reader"))[0]).toMatchObject({ id, title: "Hello there friends" });
      await expect.poll(async () => (await storedScripts(page, "desk"))[0]).toMatchObject({ id, title: "Hello there friends" });
      // The new page replaced the form in the history.
      await page.goBack();
      await expect.poll(() => pathOf(page)).toBe("/prompter");
    });
  });

  test("Save goes back to the list", async () => {
    await withContext(async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(served.origin + "/prompter/new");
      await page.getByRole("textbox", { name: "Title" }).fill("My title");
      await page.getByRole("textbox", { name: "Script" }).fill("Words here.");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await expect.poll(() => pathOf(page)).toBe("/prompter");
      await page.locator(".tb-row-title").getByText("My title").waitFor();
    });
  });
});

test("a script that is not on this device", async () => {
  await withContext(async (ctx) => {
    const page = await ctx.newPage();
    await page.goto(served.origin + "/prompter/play/not-here");
    await page.getByRole("heading", { name: "This script isn't on this device yet." }).waitFor();
    await page.getByText("If you just sent it from your desktop, it arrives as soon as the two are connected.").waitFor();
    expect(await page.locator(".pr-w").count()).toBe(0);
    await page.getByRole("link", { name: "‹ Scripts" }).click();
    await expect.poll(() => pathOf(page)).toBe("/prompter");
  });
});
