// A heavy user's library on a second device, in Chromium against the real API server:
// 5,000 scripts of 120 words pulled into a fresh profile are all stored and shown, also
// after a reload; a script the device refuses to store stays queued and is never called
// saved; and a library kept in local storage, or in the database's store-per-list form,
// by an older version moves over on first start.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { appWithApiServer } from "./harness";
import {
  allowWrites,
  apiAccount,
  apiPushAll,
  makeLibrary,
  outbox,
  refuseWrites,
  signInAtDesk,
  type LibraryScript,
} from "./bigLibrary";
import { storedScripts } from "./storedScripts";

const env = appWithApiServer("norvela-sync-library-");

const SCRIPTS = 5000;
const cards = (page: Page) => page.locator(".dk-card").count();
const statusLine = (page: Page) => page.locator(".dk-account-status").innerText();
const ids = (list: { id: string }[]) => list.map((s) => s.id).sort();

test(`${SCRIPTS.toLocaleString("en-GB")} scripts × 120 words sync into a fresh profile and stay whole`, async () => {
  const library = makeLibrary(SCRIPTS);
  expect(JSON.stringify(library).length).toBeGreaterThan(3_500_000);
  const email = `heavy.${Date.now()}@example.com`;
  const password = "a heavy library";
  const token = await apiAccount(env.api.base, email, password);
  await apiPushAll(env.api.base, token, library);

  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const page = await ctx.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(env.app.origin + "/app");
    await page.getByRole("button", { name: "Sign in to sync" }).waitFor();
    await signInAtDesk(page, email, password);

    await expect.poll(() => cards(page), { timeout: 120_000 }).toBe(SCRIPTS);
    await expect.poll(() => statusLine(page), { timeout: 120_000 }).toMatch(/^Synced · /);
    // Both lists hold every script on the device, each once.
    const want = ids(library);
    await expect.poll(async () => ids(await storedScripts(page, "desk")), { timeout: 30_000 }).toEqual(want);
    await expect.poll(async () => ids(await storedScripts(page, "reader")), { timeout: 30_000 }).toEqual(want);
    const byId = new Map((await storedScripts(page, "desk")).map((s) => [s.id, s]));
    for (const s of [library[0], library[2500], library[SCRIPTS - 1]]) expect(byId.get(s.id)?.body).toBe(s.body);
    expect(await page.evaluate(() => localStorage.getItem("norvela.desk.scripts"))).toBeNull();

    // A reload shows the whole library from the device.
    await page.reload();
    await expect.poll(() => cards(page), { timeout: 60_000 }).toBe(SCRIPTS);
    expect(ids(await storedScripts(page, "desk"))).toEqual(want);

    // A script written while the device refuses every write: kept in the page, never called saved, kept queued.
    await refuseWrites(page);
    const pushed: string[][] = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/api/sync/push"))
        pushed.push((JSON.parse(req.postData() ?? "{}").changes ?? []).map((c: { id: string }) => c.id));
    });
    await page.getByRole("button", { name: "+ New script" }).click();
    await page.getByLabel("Script title").fill("Written on a full disk");
    await page
      .getByLabel("Script", { exact: true })
      .fill("Every word of this must reach the server and, later, the device.");
    await expect.poll(() => page.getByRole("status").innerText()).toBe("Not saved on this device · retrying");
    const id = new URL(page.url()).pathname.split("/").pop()!;
    await page.getByRole("link", { name: "‹ Library" }).click();
    await page.getByRole("alert").filter({ hasText: "saved on this device" }).waitFor();
    await expect.poll(() => pushed.some((round) => round.includes(id)), { timeout: 30_000 }).toBe(true);
    await expect.poll(() => statusLine(page), { timeout: 30_000 }).toBe("Sync problem · retrying");
    expect(Object.keys(await outbox(page))).toContain(id);
    expect((await storedScripts(page, "desk")).some((s) => s.id === id)).toBe(false);

    // Room again: the next run stores it, sends it on its new version and only then lets it go.
    await allowWrites(page);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(async () => Object.keys(await outbox(page)), { timeout: 30_000 }).toEqual([]);
    await expect.poll(() => statusLine(page), { timeout: 30_000 }).toMatch(/^Synced · /);
    await expect.poll(() => page.getByRole("alert").filter({ hasText: "saved on this device" }).count()).toBe(0);
    await page.reload();
    await expect.poll(() => cards(page), { timeout: 60_000 }).toBe(SCRIPTS + 1);
    const stored = await storedScripts(page, "desk");
    expect(stored.find((s) => s.id === id)).toMatchObject({ title: "Written on a full disk" });
    expect(stored.find((s) => s.id === id)?.version).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  } finally {
    await ctx.close();
  }
}, 300_000);

test("a library kept in local storage by an older version moves over on first start, every script", async () => {
  // As large as both lists together could be kept there.
  const desk = makeLibrary(2000, "old-desk");
  const reader: LibraryScript[] = [...makeLibrary(1800, "old-desk").slice(0, 1800)];
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    await ctx.addInitScript(
      ([d, r]) => {
        if (localStorage.getItem("test.seeded")) return;
        localStorage.setItem("test.seeded", "1");
        localStorage.setItem("norvela.desk.scripts", d);
        localStorage.setItem("norvela.tab.scripts", r);
        localStorage.setItem("norvela.desk.folders", JSON.stringify(["Course"]));
      },
      [JSON.stringify(desk), JSON.stringify(reader)],
    );
    const page = await ctx.newPage();
    await page.goto(env.app.origin + "/app");
    await expect.poll(() => cards(page), { timeout: 60_000 }).toBe(desk.length);
    await expect
      .poll(() => page.evaluate(() => localStorage.getItem("norvela.desk.scripts")), { timeout: 30_000 })
      .toBeNull();
    await expect
      .poll(() => page.evaluate(() => localStorage.getItem("norvela.tab.scripts")), { timeout: 30_000 })
      .toBeNull();
    expect(await storedScripts(page, "desk")).toEqual(desk);
    expect(await storedScripts(page, "reader")).toEqual(reader);
    // Settings and small records stay where they were.
    expect(await page.evaluate(() => localStorage.getItem("norvela.desk.folders"))).toBe('["Course"]');

    await page.reload();
    await expect.poll(() => cards(page), { timeout: 60_000 }).toBe(desk.length);
    await page.goto(env.app.origin + "/prompter");
    await page.getByText("Script number 1799", { exact: true }).first().waitFor({ timeout: 30_000 });
    expect(await storedScripts(page, "reader")).toHaveLength(reader.length);
  } finally {
    await ctx.close();
  }
}, 180_000);

test("a library kept by the last version as a store per list moves over on first start, whole", async () => {
  const desk = makeLibrary(3000, "v1");
  const reader = [{ ...desk[7], body: "The reader's own copy." }, ...makeLibrary(2, "reader-only")];
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    // Made before any of the page's code runs, as the last version left it: its open queues behind this one.
    await ctx.addInitScript(
      ([d, r]) => {
        if (localStorage.getItem("test.seeded")) return;
        localStorage.setItem("test.seeded", "1");
        const open = indexedDB.open("norvela-library", 1);
        open.onupgradeneeded = () => {
          open.result.createObjectStore("desk", { keyPath: "id" });
          open.result.createObjectStore("reader", { keyPath: "id" });
          const tx = open.transaction!;
          JSON.parse(d).forEach((script: { id: string }, order: number) =>
            tx.objectStore("desk").put({ id: script.id, order, script }),
          );
          JSON.parse(r).forEach((script: { id: string }, order: number) =>
            tx.objectStore("reader").put({ id: script.id, order, script }),
          );
        };
        open.onsuccess = () => open.result.close();
      },
      [JSON.stringify(desk), JSON.stringify(reader)],
    );
    const page = await ctx.newPage();
    await page.goto(env.app.origin + "/app");
    await expect.poll(() => cards(page), { timeout: 60_000 }).toBe(desk.length);
    expect(await storedScripts(page, "desk")).toEqual(desk);
    expect(await storedScripts(page, "reader")).toEqual(reader);

    await page.goto(env.app.origin + "/prompter");
    await page.getByText(reader[2].title, { exact: true }).first().waitFor({ timeout: 30_000 });
    expect(await storedScripts(page, "reader")).toEqual(reader);
  } finally {
    await ctx.close();
  }
}, 180_000);
