// Cloud sync in Chromium against the real API server: two desks on one account,
// an offline edit that meets another device's edit, and a reader that signs in
// and receives the desk's scripts. The page's API address is a build-time
// constant, so this file builds its own copy of the page pointed at its server.
import { afterAll, describe, expect, test } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { appWithApiServer } from "./harness";
import { storedScripts } from "./storedScripts";
import { deskSynced, outboxSize, signInAtDesk, syncLine } from "./fixtures/desk";

const env = appWithApiServer("norvela-sync-app-");

const email = `sync.${Date.now()}@example.com`;
const password = "two desks one account";

interface Desk {
  ctx: BrowserContext;
  page: Page;
}

interface StoredScript {
  id: string;
  title: string;
  body: string;
  version?: number;
}

async function openDesk(): Promise<Desk> {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  await page.goto(env.app.origin + "/app");
  return { ctx, page };
}

const signIn = (page: Page, mode: "signup" | "password") => signInAtDesk(page, mode, email, password);
const statusLine = syncLine;
const deskScripts = (page: Page): Promise<StoredScript[]> => storedScripts(page, "desk");
const synced = deskSynced;

/** What the window does when the user comes back to it. */
const refocus = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));

async function writeScript(page: Page, title: string, body: string) {
  await page.getByRole("button", { name: "+ New script" }).click();
  await page.getByLabel("Script title").fill(title);
  await page.getByLabel("Script", { exact: true }).fill(body);
  await page.getByRole("link", { name: "‹ Library" }).click();
  await page.locator(".dk-card-title", { hasText: title }).waitFor();
}

async function editScript(page: Page, title: string, body: string) {
  await page.locator(".dk-card-title", { hasText: title }).first().click();
  await page.getByLabel("Script", { exact: true }).fill(body);
  await page.getByRole("link", { name: "‹ Library" }).click();
  await page.locator(".dk-card-title").first().waitFor();
}

const titles = async (page: Page) => (await page.locator(".dk-card-title").allInnerTexts()).sort();

describe("cloud sync between devices", () => {
  let a: Desk;
  let b: Desk;

  afterAll(async () => {
    await a?.ctx.close();
    await b?.ctx.close();
  });

  test("two desks on one account write different scripts and both end up with both", async () => {
    a = await openDesk();
    await signIn(a.page, "signup");
    await writeScript(a.page, "Alpha notes", "Alpha starts here.");
    await synced(a.page);

    b = await openDesk();
    await signIn(b.page, "password");
    // Signing in pulls what the account holds.
    await b.page.locator(".dk-card-title", { hasText: "Alpha notes" }).waitFor();
    await writeScript(b.page, "Beta notes", "Beta starts here.");
    await synced(b.page);

    await refocus(a.page);
    await a.page.locator(".dk-card-title", { hasText: "Beta notes" }).waitFor();
    expect(await titles(a.page)).toEqual(["Alpha notes", "Beta notes"]);
    expect(await titles(b.page)).toEqual(["Alpha notes", "Beta notes"]);
    const versions = (await deskScripts(a.page)).map((s) => s.version);
    expect(versions.every((v) => typeof v === "number" && v > 0)).toBe(true);
  });

  test("an edit made offline meets another device's edit of the same script: neither text is lost", async () => {
    await a.ctx.setOffline(true);
    await expect.poll(() => statusLine(a.page)).toBe("Offline");
    await editScript(a.page, "Alpha notes", "Alpha as rewritten offline on A.");
    // The change waits on this device.
    await expect.poll(() => statusLine(a.page), { timeout: 5_000 }).toBe("Offline · changes saved here");
    await a.page.waitForTimeout(2_000); // past the push delay: still nothing can go out
    expect(await outboxSize(a.page)).toBe(1);

    await editScript(b.page, "Alpha notes", "Alpha as rewritten on B.");
    await synced(b.page);

    await a.ctx.setOffline(false); // the page's "online" event starts a run
    await a.page.locator(".dk-card-title", { hasText: "(conflicted copy)" }).waitFor({ timeout: 15_000 });
    await synced(a.page);
    await refocus(b.page);
    await b.page.locator(".dk-card-title", { hasText: "(conflicted copy)" }).waitFor({ timeout: 15_000 });

    for (const page of [a.page, b.page]) {
      const scripts = await deskScripts(page);
      const bodies = scripts.map((s) => s.body).sort();
      expect(bodies).toEqual(["Alpha as rewritten offline on A.", "Alpha as rewritten on B.", "Beta starts here."]);
      expect(scripts.map((s) => s.title).sort()).toEqual([
        "Alpha notes",
        "Alpha notes (conflicted copy)",
        "Beta notes",
      ]);
    }
  });

  test("a reader that signs in receives the desk's scripts", async () => {
    // With the desks closed nothing can arrive over the desk link: only the cloud brings them.
    await a.ctx.close();
    await b.ctx.close();
    // A one-time hand-off code for the account, as the product site would make it.
    const signedIn = await fetch(env.api.base + "/api/auth/sign-in/email", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    const token = signedIn.headers.get("set-auth-token") ?? (await signedIn.json()).token;
    const made = await fetch(env.api.base + "/api/handoff/code", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: "{}",
    });
    const { code } = (await made.json()) as { code: string };

    const ctx = await env.browser.newContext({ viewport: { width: 1100, height: 800 }, hasTouch: true });
    try {
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/prompter");
      await page.getByText("Not signed in ·").waitFor();
      await page.goto(env.app.origin + "/handoff?code=" + encodeURIComponent(code));
      await page.waitForURL(env.app.origin + "/prompter", { timeout: 15_000 });
      for (const title of ["Alpha notes", "Alpha notes (conflicted copy)", "Beta notes"]) {
        await page.getByText(title, { exact: true }).first().waitFor({ timeout: 15_000 });
      }
      await expect
        .poll(() => page.locator(".tb-sync").innerText())
        .toMatch(new RegExp(`^Synced · just now · ${email.replace(/\./g, "\\.")}$`));
      const readerList: StoredScript[] = await storedScripts(page, "reader");
      // Beside the reader's own sample script, the account's three.
      const bodies = readerList.map((s) => s.body);
      expect(bodies.filter((b) => !b.includes("Upgrade one: a glass bed.")).sort()).toEqual([
        "Alpha as rewritten offline on A.",
        "Alpha as rewritten on B.",
        "Beta starts here.",
      ]);
    } finally {
      await ctx.close();
    }
  });
});
