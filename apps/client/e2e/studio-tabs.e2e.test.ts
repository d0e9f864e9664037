// A Studio tab open beside the tab that records: it follows the take the other tab films and
// ends, without a reload, and never offers to recover a take whose page still has it.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { formatTimer } from "../src/lib/script";
import type { Take } from "../src/record/studioDb";
import { sizeText } from "../src/studio/home/homeRules";
import { serveDir, type Served } from "./harness";
import { launchFilmingBrowser } from "./fixtures/camera";

const SAMPLE_TITLE = "Three cheap upgrades that fixed my 3D printer";
/** How soon after End take the other tab shows the take finished. */
const FOLLOW_MS = 3000;

let work: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-studio-tabs-"));
  served = await serveDir();
  browser = await launchFilmingBrowser(work);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** The take's stored record, read raw out of the page (its thumbnail left out). */
function storedTake(page: Page, id: string): Promise<Take> {
  return page.evaluate(
    (takeId) =>
      new Promise<Take>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction("takes").objectStore("takes").get(takeId);
          q.onsuccess = () => {
            r.result.close();
            ok({ ...q.result, thumb: undefined });
          };
          q.onerror = () => fail(q.error);
        };
      }),
    id,
  );
}

/** "mm:ss · size" of a take row, as it reads. */
const rowLength = async (row: ReturnType<Page["locator"]>) =>
  (await row.locator(".st-take-line").innerText()).split(" · ").slice(1).join(" · ");

describe("a Studio tab beside the recording tab", () => {
  test("shows the take recording while it's filmed, then Edit and its real length within 3 s of End take", async () => {
    const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    await ctx.addInitScript(() => {
      localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true }));
    });
    try {
      const recording = await ctx.newPage();
      await recording.goto(served.origin + "/prompter");
      await recording.getByRole("button", { name: new RegExp(SAMPLE_TITLE) }).first().click();
      await recording.getByRole("button", { name: "Send to prompter" }).click();
      const record = recording.locator(".tb-rec-btn").first();
      await record.click();
      await expect.poll(() => record.getAttribute("aria-pressed"), { timeout: 60_000 }).toBe("true");

      const studio = await ctx.newPage();
      await studio.goto(served.origin + "/studio");
      await studio.getByText("No takes yet").waitFor();

      await recording.getByRole("button", { name: "Start" }).click();
      await recording.locator(".tb-count").waitFor({ state: "detached", timeout: 60_000 });
      // The take appears in the other tab as it starts, and stays "RECORDING…" past the lock
      // checks and a save or two of the take, never offering Recover.
      const row = studio.locator(".st-take-row").first();
      await row.getByText("RECORDING…").waitFor({ timeout: 10_000 });
      await expect
        .poll(() => recording.locator(".tb-preview .tb-rec-badge").innerText(), { timeout: 60_000, interval: 100 })
        .toBe("REC 00:08");
      expect(await row.getByRole("button", { name: "Recover" }).count()).toBe(0);
      expect(await row.getByText("RECORDING…").count()).toBe(1);

      // The bar hides itself while the take runs: the button is pressed where it is.
      const ended = Date.now();
      await recording.locator(".tb-plain-btn", { hasText: "End take" }).dispatchEvent("click");
      await row.getByRole("button", { name: "Edit" }).waitFor({ timeout: FOLLOW_MS });
      const followedMs = Date.now() - ended;
      await recording.locator(".tb-toast").getByText("Edit in Studio").waitFor({ timeout: 20_000 });
      expect(await row.getByRole("button", { name: "Recover" }).count()).toBe(0);

      // The row reads the finished take's own length and size, as a page opened afresh does.
      const id = (await row.getAttribute("data-take"))!;
      const take = await storedTake(studio, id);
      expect(take.status).toBe("ready");
      expect(take.duration).toBeGreaterThan(6);
      const shown = `${formatTimer(take.duration * 1000)} · ${sizeText(take.size + (take.screen?.size ?? 0))}`;
      await expect.poll(() => rowLength(row), { timeout: FOLLOW_MS }).toBe(shown);
      const fresh = await ctx.newPage();
      await fresh.goto(served.origin + "/studio");
      const freshRow = fresh.locator(`.st-take-row[data-take="${id}"]`);
      await freshRow.getByRole("button", { name: "Edit" }).waitFor();
      expect(await rowLength(freshRow)).toBe(shown);
      console.log(`Edit on the Studio tab ${followedMs} ms after End take; the take reads ${shown}`);
    } finally {
      await ctx.close();
    }
  }, 180_000);
});
