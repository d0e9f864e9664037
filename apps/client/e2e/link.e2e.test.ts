// A desk page and a reader page in one browser context: scripts, pings and
// prompter states over the broadcast channel "norvela-link".
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";

let outDir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-link-page-"));
  await buildFixturePage("link-page", outDir);
  served = await serveDir(outDir);
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function open(page: Page, role: "desk" | "tab"): Promise<string> {
  await page.goto(`${served.origin}/?role=${role}`);
  await page.waitForFunction(() => "t" in window);
  return page.evaluate(() => (window as any).t.id as string);
}

const script = (id: string, title: string, updatedAt: number) => ({
  id,
  title,
  folder: "",
  tags: [],
  body: `${title}. [smile] Words to read.`,
  createdAt: updatedAt,
  updatedAt,
});

test("desk and reader in one browser exchange scripts, pings and states over the channel", async () => {
  const ctx = await browser.newContext();
  const desk = await ctx.newPage();
  const reader = await ctx.newPage();
  const deskId = await open(desk, "desk");
  const readerId = await open(reader, "tab");

  // Paired in this browser: the reader names the desk, the desk lists the reader.
  await desk.evaluate(
    ([readerId, first]) => {
      localStorage.setItem(
        "norvela.desk.scripts",
        JSON.stringify([first]),
      );
      const now = Date.now();
      localStorage.setItem(
        "norvela.desk.devices",
        JSON.stringify([{ id: readerId, name: "Tab", kind: "tablet", model: "Browser", appVersion: "1.0.0", pairedAt: now, lastSeen: now }]),
      );
    },
    [readerId, script("s1", "First script", 1000)] as const,
  );
  await reader.evaluate((deskId) => {
    localStorage.setItem("norvela.tab.pairing", JSON.stringify({ deskId, deskName: "Desk", lastSync: 0 }));
  }, deskId);
  // Both pages read these keys afresh after another page's write.
  await reader.reload();
  await reader.waitForFunction(() => "t" in window);
  await desk.reload();
  await desk.waitForFunction(() => "t" in window);

  // Pings connect both ends; the desk's sync on connect brings the first script.
  await expect.poll(() => reader.locator("#desk-state").textContent(), { timeout: 10_000 }).toBe("connected");
  await expect
    .poll(() => desk.evaluate((id) => (window as any).t.peers()[id]?.state, readerId), { timeout: 10_000 })
    .toBe("connected");
  await expect
    .poll(() => reader.evaluate(() => (window as any).t.tabScripts().map((s: any) => s.title)), { timeout: 10_000 })
    .toEqual(["First script"]);
  expect(await reader.evaluate(() => (window as any).t.pairing().lastSync)).toBeGreaterThan(0);

  // A desk save reaches the reader as an upsert.
  await desk.evaluate((s) => (window as any).t.deskSave(s), script("s2", "Second script", 2000));
  await expect
    .poll(() => reader.evaluate(() => (window as any).t.tabScripts().map((s: any) => s.title)))
    .toEqual(["Second script", "First script"]);

  // The reader's prompter state goes back to its desk.
  await reader.evaluate(() =>
    (window as any).t.sendState({ scriptId: "s2", title: "Second script", body: "x", cursor: 3 }),
  );
  await expect
    .poll(() => desk.evaluate(() => (window as any).t.received().filter((m: any) => m.type === "state").length))
    .toBe(1);
  const states = await desk.evaluate(() => (window as any).t.received().filter((m: any) => m.type === "state"));
  expect(states[0].from).toBe(readerId);

  // A closed reader page goes quiet: the desk sees it reconnecting.
  await reader.close();
  await expect
    .poll(() => desk.evaluate((id) => (window as any).t.peers()[id]?.state, readerId), { timeout: 10_000 })
    .toBe("reconnecting");
  await ctx.close();
});
