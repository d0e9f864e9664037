// A first sync of a real-size library in Chromium against the real API server: a desk that
// already holds about 1 MB of scripts signs in and pushes them all, then a 10,000-word script
// written in the editor follows. The browser sends every push with its Content-Length.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { appWithApiServer } from "./harness";
import { storedScripts } from "./storedScripts";

const env = appWithApiServer("norvela-sync-large-");

const WORDS = ["the", "reader", "follows", "every", "paragraph", "while", "prompting", "slowly", "camera", "light"];

/** `count` words in paragraphs of 60, varied by `seed`. */
function text(count: number, seed: number): string {
  const paragraphs: string[] = [];
  for (let p = 0; p * 60 < count; p++) {
    const words: string[] = [];
    for (let i = p * 60; i < Math.min(count, (p + 1) * 60); i++) words.push(WORDS[(i * 7 + seed) % WORDS.length]);
    paragraphs.push(words.join(" ") + ".");
  }
  return paragraphs.join("\n\n");
}

interface StoredScript {
  id: string;
  title: string;
  body: string;
  version?: number;
}

const outboxSize = (page: Page): Promise<number> =>
  page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem("norvela.cloud.outbox") ?? "{}")).length);
const deskScripts = (page: Page): Promise<StoredScript[]> => storedScripts(page, "desk");

/** Every script the account holds on the server, following pull pages to the end. */
async function serverScripts(token: string): Promise<Map<string, StoredScript>> {
  const all = new Map<string, StoredScript>();
  let since = 0;
  for (;;) {
    const res = await fetch(`${env.api.base}/api/sync/pull?since=${since}`, {
      headers: { Authorization: "Bearer " + token },
    });
    expect(res.status).toBe(200);
    const page = (await res.json()) as { scripts: StoredScript[]; cursor: number; more: boolean };
    for (const s of page.scripts) all.set(s.id, s);
    since = page.cursor;
    if (!page.more) return all;
  }
}

test("a desk with a 1 MB library and a 10,000-word script syncs everything", async () => {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const page = await ctx.newPage();
    const pushSizes: number[] = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/api/sync/push") && req.method() === "POST")
        pushSizes.push(Number(req.headers()["content-length"] ?? req.postDataBuffer()?.length ?? 0));
    });
    const pushStatuses: number[] = [];
    page.on("response", (res) => {
      if (res.url().endsWith("/api/sync/push")) pushStatuses.push(res.status());
    });

    // The library a user built before signing in: 180 scripts of 1,000 words.
    await page.goto(env.app.origin + "/app");
    const now = Date.now();
    const library = Array.from({ length: 180 }, (_, i) => ({
      id: `lib-${i}`,
      title: `Episode ${i + 1}`,
      folder: i % 2 ? "Season one" : "",
      tags: ["draft"],
      body: text(1000, i),
      createdAt: now - 100_000 + i,
      updatedAt: now - 50_000 + i,
    }));
    const librarySize = JSON.stringify(library).length;
    expect(librarySize).toBeGreaterThan(1_000_000);
    await page.evaluate((list) => localStorage.setItem("norvela.desk.scripts", JSON.stringify(list)), library);
    await page.reload();
    await page.locator(".dk-card-title", { hasText: "Episode 180" }).waitFor();

    // Signing up starts the first sync of the whole library.
    const email = `large.${Date.now()}@example.com`;
    await page.getByRole("button", { name: "Sign in to sync" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Use a password instead" }).click();
    await dialog.getByRole("button", { name: "New to Norvela? Create an account" }).click();
    await dialog.getByLabel("Email").fill(email);
    await dialog.getByLabel("Password (8+ characters)", { exact: true }).fill("a long library");
    await dialog.getByRole("button", { name: "Create account", exact: true }).click();
    await page.locator(".dk-account-email", { hasText: email }).waitFor();
    await expect.poll(() => outboxSize(page), { timeout: 30_000 }).toBe(0);
    await expect.poll(() => page.locator(".dk-account-status").innerText(), { timeout: 15_000 }).toMatch(/^Synced · /);
    expect(Math.max(...pushSizes)).toBeGreaterThan(1_000_000);

    // One long script written in the editor goes up on its own.
    const long = text(10_000, 3);
    await page.getByRole("button", { name: "+ New script" }).click();
    await page.getByLabel("Script title").fill("The long one");
    await page.getByLabel("Script", { exact: true }).fill(long);
    await page.getByRole("link", { name: "‹ Library" }).click();
    await page.locator(".dk-card-title", { hasText: "The long one" }).waitFor();
    await expect.poll(() => outboxSize(page), { timeout: 30_000 }).toBe(0);
    await expect.poll(() => page.locator(".dk-account-status").innerText(), { timeout: 15_000 }).toMatch(/^Synced · /);
    expect(pushStatuses.length).toBeGreaterThanOrEqual(2);
    expect(pushStatuses.every((s) => s === 200)).toBe(true);
    expect(pushSizes[pushSizes.length - 1]).toBeGreaterThan(64 * 1024);

    // The server holds every script as written, and every desk copy carries its server version.
    const token: string = await page.evaluate(() => JSON.parse(localStorage.getItem("norvela.auth") ?? "null").token);
    const onServer = await serverScripts(token);
    expect(onServer.size).toBe(181);
    for (const s of library) expect(onServer.get(s.id)?.body).toBe(s.body);
    const longOnServer = [...onServer.values()].find((s) => s.title === "The long one");
    expect(longOnServer?.body).toBe(long);
    const desk = await deskScripts(page);
    expect(desk).toHaveLength(181);
    expect(desk.every((s) => typeof s.version === "number" && s.version > 0)).toBe(true);
  } finally {
    await ctx.close();
  }
}, 120_000);
