// A fetch that fails while the browser stays online (a server's hiccup: the connection reset)
// loses no words: the sync's code and the library's write code come again by themselves, and
// a page that holds a change the device hasn't stored says so and asks before it closes.
// Built page, real API server, two devices or two tabs.
import { afterAll, describe, expect, test } from "vitest";
import type { BrowserContext, Dialog, Page } from "playwright-core";
import { appWithApiServer } from "./harness";
import { NEW_SCRIPT, deskSynced, newDeskScript, signInAtDesk, syncLine } from "./fixtures/desk";
import { storedScripts } from "./storedScripts";

const env = appWithApiServer("norvela-hiccup-");
const password = "a hiccup and back";

/** The chunk that holds the account and its sync, and the code that writes the script library. */
const SYNC_CODE = /\/assets\/account-[\w-]+\.js$/;
const WRITE_CODE = /\/assets\/scriptDbWrite-[\w-]+\.js$/;
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

/** Resets the connection of the first fetch of `chunk` only; `done` resolves once it has. */
async function resetOnce(ctx: BrowserContext, chunk: RegExp): Promise<{ done: Promise<void> }> {
  let done = false;
  let reset!: () => void;
  const hit = new Promise<void>((ok) => (reset = ok));
  await ctx.route(chunk, (route) => {
    if (done) return route.continue();
    done = true;
    reset();
    return route.abort("connectionreset");
  });
  return { done: hit };
}

const bodies = async (page: Page) => (await storedScripts(page, "desk")).map((s) => s.body);

/** Types at the end of a script's text in the desk's editor, then goes back to the library. */
async function typeAtEnd(page: Page, title: string, words: string) {
  await page.locator(".dk-card-title", { hasText: title }).first().click();
  const body = page.getByLabel("Script", { exact: true });
  await body.click();
  await body.press("ControlOrMeta+End");
  await body.pressSequentially(words);
  await expect.poll(async () => (await bodies(page)).join("\n"), { timeout: 10_000 }).toContain(words);
  await page.getByRole("link", { name: "‹ Library" }).click();
}

/** Closes the page as the user does, and returns the question it asked first (then staying), or null. */
async function closeAsUser(page: Page): Promise<Dialog | null> {
  const asked = new Promise<Dialog | null>((resolve) => {
    page.once("dialog", (d) => {
      resolve(d);
      void d.dismiss();
    });
    page.once("close", () => resolve(null));
  });
  await page.close({ runBeforeUnload: true });
  return asked;
}

const contexts: BrowserContext[] = [];
async function newContext(options = {}): Promise<BrowserContext> {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  contexts.push(ctx);
  return ctx;
}

afterAll(async () => {
  for (const ctx of contexts) await ctx.close();
});

describe("a fetch reset while the browser stays online", () => {
  test("of the sync's code: an edit, then another device's edit of the script and a pull keep both, synced", async () => {
    const email = `hiccup.${Date.now()}@example.com`;
    const a = await newContext();
    const pageA = await a.newPage();
    await pageA.goto(env.app.origin + "/app");
    await signInAtDesk(pageA, "signup", email, password);
    await newDeskScript(pageA, "Hiccup notes", "Words before the hiccup.");
    await pageA.getByRole("link", { name: "‹ Library" }).click();
    await deskSynced(pageA);

    const reset = await resetOnce(a, SYNC_CODE);
    await pageA.reload();
    await reset.done;
    await typeAtEnd(pageA, "Hiccup notes", " Edited after a hiccup.");

    const b = await newContext();
    const pageB = await b.newPage();
    await pageB.goto(env.app.origin + "/app");
    await signInAtDesk(pageB, "password", email, password);
    await pageB.locator(".dk-card-title", { hasText: "Hiccup notes" }).waitFor();
    await typeAtEnd(pageB, "Hiccup notes", " Edited on B.");
    await deskSynced(pageB);

    await pageA.reload();
    await deskSynced(pageA);
    const both = (texts: string[]) =>
      texts.some((t) => t.includes("Edited after a hiccup.")) && texts.some((t) => t.includes("Edited on B."));
    await expect.poll(async () => both(await bodies(pageA)), { timeout: 15_000 }).toBe(true);
    // The server holds both: the other device gets them too.
    await pageB.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(async () => both(await bodies(pageB)), { timeout: 15_000 }).toBe(true);
    await deskSynced(pageB);
  });

  test("of the write code: once the server answers again, the tab follows another tab's new script within 20 s", async () => {
    const ctx = await newContext();
    // Every fetch of it is reset until the page has asked twice (its library and its warm-up).
    let resets = 0;
    await ctx.route(WRITE_CODE, (route) => {
      resets++;
      return route.abort("connectionreset");
    });
    const pageA = await ctx.newPage();
    await pageA.goto(env.app.origin + "/app");
    await pageA.getByRole("button", { name: NEW_SCRIPT }).first().waitFor();
    await expect.poll(() => resets, { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
    await ctx.unroute(WRITE_CODE);

    const pageB = await ctx.newPage();
    await pageB.goto(env.app.origin + "/app");
    await newDeskScript(pageB, "From tab B", "Words from tab B.");
    await expect.poll(async () => (await bodies(pageB)).join(), { timeout: 10_000 }).toBe("Words from tab B.");

    await pageA.locator(".dk-card-title", { hasText: "From tab B" }).waitFor({ timeout: 20_000 });
    await pageA.locator(".dk-card-title", { hasText: "From tab B" }).click();
    await expect.poll(() => pageA.getByLabel("Script", { exact: true }).inputValue()).toBe("Words from tab B.");
  });
});

describe("a change the device hasn't stored", () => {
  test("on the desk: the sync line never calls it saved here, and closing the tab asks first", async () => {
    const ctx = await newContext();
    await ctx.route(WRITE_CODE, (route) => route.abort("connectionreset"));
    const page = await ctx.newPage();
    await page.goto(env.app.origin + "/app");
    await signInAtDesk(page, "signup", `waiting.${Date.now()}@example.com`, password);
    await expect.poll(() => syncLine(page), { timeout: 15_000 }).toMatch(/^(Synced · |Not synced yet)/);
    await page.getByRole("button", { name: NEW_SCRIPT }).first().click();
    await page.getByLabel("Script title").waitFor();
    await ctx.setOffline(true);
    await page.keyboard.type("Lid closed");
    await page.keyboard.press("Enter");
    await page.keyboard.type("Words the device hasn't stored.");
    await expect
      .poll(() => page.getByRole("status").innerText(), { timeout: 10_000 })
      .toBe("Not saved on this device yet · saves when back online");
    await page.getByRole("link", { name: "‹ Library" }).click();
    await expect
      .poll(() => syncLine(page), { timeout: 10_000 })
      .toBe("Offline · changes not saved on this device yet");

    const asked = await closeAsUser(page);
    expect(asked?.type()).toBe("beforeunload");
    expect(page.isClosed()).toBe(false);
  });

  test("on the reader: closing the tab with a new script waiting asks first", async () => {
    const ctx = await newContext(PHONE);
    await ctx.route(WRITE_CODE, (route) => route.abort("connectionreset"));
    const page = await ctx.newPage();
    await page.goto(env.app.origin + "/prompter");
    await page.getByRole("link", { name: "+ New" }).click();
    await page.getByRole("textbox", { name: "Title" }).click();
    await page.keyboard.type("On the bus");
    await page.getByRole("textbox", { name: "Script" }).click();
    await page.keyboard.type("Words for the bus.");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.locator(".tb-row-title", { hasText: "On the bus" }).waitFor();
    await page.getByText(/scripts? (isn’t|aren’t) saved on this device yet/).first().waitFor({ timeout: 10_000 });

    const asked = await closeAsUser(page);
    expect(asked?.type()).toBe("beforeunload");
    expect(page.isClosed()).toBe(false);
  });
});
