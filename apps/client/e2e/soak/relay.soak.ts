// Soak of the desk–reader link over the account relay: one desk and three
// readers, each in its own browser, signed in to one account on the real
// norvela-server, for ten minutes. The desk writes a new script every 10 s
// through its editor; every 30 s one device's socket is cut and its
// reconnections refused for 5 s. At no time may a reader stay away from the
// desk for long, and at the end every reader holds every desk script as the
// desk has it and the desk sees all three readers online.
//
// Run from apps/client (not part of the normal runs):
//   npx vitest run -c e2e/soak/vitest.config.ts
// NORVELA_SOAK_MS sets the length (default 600000).
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "../harness";
import { storedScripts } from "../storedScripts";
import { startLinkApp, stored, type LinkApp } from "../fixtures/linkApp";
import { startCuttingProxy, type CuttingProxy } from "../fixtures/cuttingProxy";

const SOAK_MS = Number(process.env.NORVELA_SOAK_MS) || 600_000;
const DROP_EVERY_MS = 30_000;
const REFUSE_MS = 5_000;
const EDIT_EVERY_MS = 10_000;
/** Longest a reader may go without its desk: the refusal, then the relay's retry waits (1, 2, 5, 10 s). */
const STUCK_MS = 30_000;

let app: LinkApp;
let proxy: CuttingProxy;
let browser: Browser;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  app = await startLinkApp("norvela-soak-app-", async (api) => {
    proxy = await startCuttingProxy(api.base);
    return proxy.origin;
  });
  browser = await launchBrowser();
});

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await proxy?.close();
  await app?.close();
});

interface Session {
  token: string;
  user: { id: string; email: string; name: string };
}

async function authCall(path: string, body: unknown): Promise<Session> {
  const res = await fetch(app.api.base + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: app.served.origin },
    body: JSON.stringify(body),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${JSON.stringify(data)}`);
  const token = res.headers.get("set-auth-token") || data.token;
  return { token, user: { id: String(data.user.id), email: String(data.user.email), name: String(data.user.name) } };
}

/** A browser of its own, signed in with its own session. */
async function device(session: Session, path: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  contexts.push(ctx);
  await ctx.addInitScript((auth) => {
    if (!localStorage.getItem("norvela.auth")) localStorage.setItem("norvela.auth", JSON.stringify(auth));
  }, session);
  const page = await ctx.newPage();
  await page.goto(app.served.origin + path);
  return page;
}

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

test("a desk and three readers stay linked through drops: no lost script, no stuck reconnecting", async () => {
  const email = `soak${Date.now()}@example.com`;
  const password = "correct horse soak";
  const deskSession = await authCall("/api/auth/sign-up/email", { name: "Soak", email, password });
  const desk = await device(deskSession, "/app");
  const deskId = (await stored<{ id: string; name: string }>(desk, "norvela.desk.self"))!;

  const readers: { page: Page; id: string }[] = [];
  for (let i = 0; i < 3; i++) {
    const page = await device(await authCall("/api/auth/sign-in/email", { email, password }), "/prompter");
    const self = (await stored<{ id: string }>(page, "norvela.tab.device"))!;
    readers.push({ page, id: self.id });
  }

  const connected = (r: { page: Page }) =>
    r.page
      .locator(".tb-sync-text")
      .first()
      .innerText()
      .then((t) => t.startsWith("Synced from " + deskId.name))
      .catch(() => false);

  // Every reader pairs itself with the desk and the desk adds every reader.
  for (const r of readers) await expect.poll(() => connected(r), { timeout: 30_000 }).toBe(true);
  await expect
    .poll(async () => ((await stored<{ id: string }[]>(desk, "norvela.desk.devices")) ?? []).map((d) => d.id).sort(), { timeout: 30_000 })
    .toEqual(readers.map((r) => r.id).sort());

  const targets = [deskId.id, ...readers.map((r) => r.id)];
  const away = readers.map(() => 0 as number); // when each reader was last seen not connected in a row (0: connected)
  let longest = 0;
  let made = 0;
  let drops = 0;
  const start = Date.now();
  let nextEdit = start;
  let nextDrop = start + DROP_EVERY_MS;
  let lift = 0;

  while (Date.now() - start < SOAK_MS) {
    const now = Date.now();
    if (now >= nextDrop) {
      const who = targets[drops % targets.length];
      proxy.refuse(`device=${encodeURIComponent(who)}`);
      proxy.cut(`device=${encodeURIComponent(who)}`);
      lift = now + REFUSE_MS;
      drops++;
      nextDrop += DROP_EVERY_MS;
    }
    if (lift && now >= lift) {
      proxy.refuse(null);
      lift = 0;
    }
    if (now >= nextEdit) {
      // A new script written through the desk's own library and editor.
      made++;
      await desk.goto(app.served.origin + "/app");
      await desk.getByRole("button", { name: "+ New script" }).first().click();
      await desk.getByRole("textbox", { name: "Script title" }).fill(`Soak ${made}`);
      await desk.getByRole("textbox", { name: "Script", exact: true }).fill(`Written at ${Date.now()}.\n\nSecond paragraph ${made}.`);
      await sleep(800);
      nextEdit += EDIT_EVERY_MS;
    }
    for (let i = 0; i < readers.length; i++) {
      if (await connected(readers[i])) away[i] = 0;
      else {
        if (!away[i]) away[i] = Date.now();
        longest = Math.max(longest, Date.now() - away[i]);
      }
    }
    expect(longest, "a reader stayed away from its desk too long").toBeLessThan(STUCK_MS);
    await sleep(1000);
  }
  proxy.refuse(null);

  // Everyone back, and every desk script on every reader as the desk has it.
  for (const r of readers) await expect.poll(() => connected(r), { timeout: STUCK_MS }).toBe(true);
  const deskScripts = await storedScripts(desk, "desk");
  expect(deskScripts.length).toBe(made);
  const want = deskScripts.map((s) => ({ id: s.id, title: s.title, body: s.body, updatedAt: s.updatedAt })).sort((a, b) => a.id.localeCompare(b.id));
  for (const r of readers) {
    await expect
      .poll(
        async () =>
          (await storedScripts(r.page, "reader"))
            // The reader's own sample goes only with a non-empty library sync.
            .filter((s) => s.id !== "tablet-sample")
            .map((s) => ({ id: s.id, title: s.title, body: s.body, updatedAt: s.updatedAt }))
            .sort((a, b) => a.id.localeCompare(b.id)),
        { timeout: 20_000 },
      )
      .toEqual(want);
  }

  // The desk sees all three online.
  await desk.goto(app.served.origin + "/app?pair=1");
  const dialog = desk.getByRole("dialog", { name: "Pair a tablet or phone" });
  await expect.poll(() => dialog.getByRole("listitem").filter({ hasText: "Online" }).count(), { timeout: 15_000 }).toBe(readers.length);
  expect(drops).toBeGreaterThanOrEqual(Math.floor(SOAK_MS / DROP_EVERY_MS) - 1);
  console.log(`soak: ${Math.round((Date.now() - start) / 1000)} s, ${made} scripts, ${drops} drops, longest away ${longest} ms`);
}, 30 * 60_000);
