// Devices in separate browser contexts meet over the account relay of the real
// norvela-server: same-account desk and reader exchange scripts and pings, a
// device of another account hears nothing, and a reader whose socket is cut
// goes "reconnecting" and comes back "connected".
//
// The page talks to the server through a small TCP proxy owned by the test,
// so one device's socket can be cut and its reconnections refused for a while.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";
import { startApiServer, type ApiServer } from "./api-server";
import { startCuttingProxy, type CuttingProxy } from "./fixtures/cuttingProxy";

let outDir: string;
let served: Served;
let api: ApiServer;
let proxy: CuttingProxy;
let browser: Browser;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-relay-page-"));
  served = await serveDir(outDir);
  api = await startApiServer({ origins: [served.origin] });
  proxy = await startCuttingProxy(api.base);
  await buildFixturePage("link-page", outDir, { apiBase: proxy.origin });
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await proxy?.close();
  await api?.stop();
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function device(role: "desk" | "tab"): Promise<{ page: Page; id: string }> {
  const ctx = await browser.newContext();
  contexts.push(ctx);
  const page = await ctx.newPage();
  await page.goto(`${served.origin}/?role=${role}`);
  await page.waitForFunction(() => "t" in window);
  return { page, id: await page.evaluate(() => (window as any).t.id as string) };
}

const t = <T>(page: Page, fn: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(([fn, args]) => (window as any).t[fn as string](...(args as unknown[])), [fn, args] as const);

const titles = (page: Page) => t<{ title: string }[]>(page, "tabScripts").then((l) => l.map((s) => s.title));

test("same-account devices exchange scripts over the relay; another account hears nothing; a cut reader comes back", async () => {
  const desk = await device("desk");
  const reader = await device("tab");
  const stranger = await device("tab");

  const stamp = Date.now();
  await desk.page.evaluate((s) => localStorage.setItem("norvela.desk.scripts", JSON.stringify([s])), {
    id: "relay-1",
    title: "Over the relay",
    folder: "",
    tags: [],
    body: "Over the relay. [smile] Hello.",
    createdAt: stamp,
    updatedAt: stamp,
  });
  expect(await t(desk.page, "signUp", "Desk Owner", `owner${stamp}@example.com`, "correct horse 1")).toBe("ok");
  expect(await t(reader.page, "signIn", `owner${stamp}@example.com`, "correct horse 1")).toBe("ok");
  expect(await t(stranger.page, "signUp", "Someone Else", `other${stamp}@example.com`, "battery staple 2")).toBe("ok");

  // The reader takes the desk it hears; the desk adds the reader and sends it the library.
  await expect.poll(() => reader.page.locator("#desk-state").textContent(), { timeout: 15_000 }).toBe("connected");
  expect(await t<{ deskId: string }>(reader.page, "pairing")).toMatchObject({ deskId: desk.id });
  await expect.poll(() => titles(reader.page), { timeout: 10_000 }).toEqual(["Over the relay"]);
  await expect
    .poll(() => t<Record<string, { state: string }>>(desk.page, "peers").then((p) => p[reader.id]?.state), { timeout: 10_000 })
    .toBe("connected");
  expect((await t<{ id: string }[]>(desk.page, "devices")).map((d) => d.id)).toEqual([reader.id]);

  // A save on the desk arrives as an upsert.
  await desk.page.evaluate((s) => (window as any).t.deskSave(s), {
    id: "relay-2",
    title: "Second over the relay",
    folder: "",
    tags: [],
    body: "Second.",
    createdAt: stamp + 1,
    updatedAt: stamp + 1,
  });
  await expect.poll(() => titles(reader.page)).toEqual(["Second over the relay", "Over the relay"]);

  // The other account's reader, with its own socket open, heard none of it.
    expect(proxy.count(`device=${encodeURIComponent(stranger.id)}`)).toBe(1);
  expect(await t(stranger.page, "pairing")).toBeNull();
  expect(await titles(stranger.page)).toEqual([]);
  expect(await t(stranger.page, "received")).toEqual([]);
  expect(await t(stranger.page, "peers")).toEqual({});
  expect((await t<{ id: string }[]>(desk.page, "devices")).map((d) => d.id)).not.toContain(stranger.id);

  // Cut the reader's socket and keep it out for a few seconds.
  await reader.page.evaluate(() => {
    const el = document.getElementById("desk-state")!;
    const states: string[] = [];
    (window as any).states = states;
    new MutationObserver(() => states.push(el.textContent ?? "")).observe(el, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  proxy.refuse(`device=${encodeURIComponent(reader.id)}`);
  proxy.cut(`device=${encodeURIComponent(reader.id)}`);
  await expect.poll(() => reader.page.locator("#desk-state").textContent(), { timeout: 10_000 }).toBe("reconnecting");
  proxy.refuse(null);
  await expect.poll(() => reader.page.locator("#desk-state").textContent(), { timeout: 20_000 }).toBe("connected");
  expect(await reader.page.evaluate(() => (window as any).states)).toEqual(["reconnecting", "connected"]);

  // The link works again: a new save arrives.
  await desk.page.evaluate((s) => (window as any).t.deskSave(s), {
    id: "relay-3",
    title: "After the cut",
    folder: "",
    tags: [],
    body: "Back.",
    createdAt: stamp + 2,
    updatedAt: stamp + 2,
  });
  await expect.poll(() => titles(reader.page), { timeout: 10_000 }).toContain("After the cut");
  expect(await titles(stranger.page)).toEqual([]);
}, 90_000);
