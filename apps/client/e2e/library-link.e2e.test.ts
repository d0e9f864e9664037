// A desk and a reader paired in one browser profile: the desk's scripts reach the reader,
// whichever page starts first, however the desk came by them, and after the reader reloads.
import { expect, test } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { browserTest } from "./harness";
import { storedScripts, writtenScript } from "./storedScripts";

const t = browserTest({ context: { viewport: { width: 1280, height: 860 } } });

const script = writtenScript;

/** A page of the profile that runs none of the app: it pairs the two ends, and later plays an older version's page. */
async function profilePage(ctx: BrowserContext): Promise<Page> {
  const page = await ctx.newPage();
  await page.goto(t.served.origin + "/manifest.webmanifest");
  await page.evaluate(() => {
    const now = Date.now();
    const reader = { id: "reader-1", name: "Studio tablet 2", kind: "tablet", model: "Browser", appVersion: "1.0.0" };
    localStorage.setItem("norvela.tab.device", JSON.stringify(reader));
    localStorage.setItem("norvela.desk.self", JSON.stringify({ id: "desk-1", name: "Studio Mac" }));
    localStorage.setItem("norvela.tab.pairing", JSON.stringify({ deskId: "desk-1", deskName: "Studio Mac", lastSync: 0 }));
    localStorage.setItem("norvela.desk.devices", JSON.stringify([{ ...reader, pairedAt: now, lastSeen: now }]));
  });
  return page;
}

const readerTitles = (reader: Page) => reader.locator(".tb-row-title").allInnerTexts();

test.each(["reader", "desk"])(
  "the desk's scripts are on the reader after it reloads, the %s's page started first",
  async (first) => {
    await t.withContext(async (ctx) => {
      const older = await profilePage(ctx);
      const reader = await ctx.newPage();
      const desk = await ctx.newPage();
      const openReader = async () => {
        await reader.goto(t.served.origin + "/prompter");
        await reader.locator(".tb-row-title").first().waitFor();
      };
      const openDesk = async () => {
        await desk.goto(t.served.origin + "/app");
        await desk.getByText("Your first script goes here.").waitFor();
      };
      if (first === "reader") {
        await openReader();
        await openDesk();
      } else {
        await openDesk();
        await openReader();
      }
      await expect.poll(() => reader.locator(".tb-sync").innerText()).toMatch(/^Synced from Studio Mac · /);
      expect(await readerTitles(reader)).toEqual(["Three cheap upgrades that fixed my 3D printer"]);

      // The desk takes in scripts no user typed: an older version's page, still open, writes its list.
      await older.evaluate(
        (list) => localStorage.setItem("norvela.desk.scripts", JSON.stringify(list)),
        [script("d2", "Desk two", 2000), script("d1", "Desk one", 1000)],
      );
      await older.close();
      await desk.locator(".dk-card, .dk-row").filter({ hasText: "Desk one" }).first().waitFor();

      await reader.reload();
      await expect.poll(() => readerTitles(reader)).toEqual(["Desk two", "Desk one"]);
      // Stored once the page has painted: a loaded machine can show the list first.
      await expect
        .poll(async () => (await storedScripts(reader, "reader")).map((s) => s.id).sort())
        .toEqual(["d1", "d2"]);
    });
  },
);
