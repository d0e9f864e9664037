// The account, error reports and feedback in Chromium against the real API
// server. The page and the server run on different ports, so CORS is real.
//
// The page's API address is a build-time constant, so this file builds its own
// copies of the page with VITE_API_BASE set to the server it starts; the product
// itself has no way to change its API address at run time.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { buildFixturePage, copyDistFor, launchBrowser, serveDir, type Served } from "./harness";
import { startApiServer } from "./api-server";
import { queryServerDb } from "./fixtures/serverDb";

type Api = Awaited<ReturnType<typeof startApiServer>>;

let api: Api;
let app: Served; // the real page
let fixture: Served; // the account test page
let browser: Browser;
const dirs: string[] = [];

function tempDir(prefix: string): string {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  dirs.push(dir);
  return dir;
}

beforeAll(async () => {
  const appDir = tempDir("norvela-account-app-");
  const fixtureDir = tempDir("norvela-account-page-");
  // The static servers read files per request, so they can start before the builds fill them.
  app = await serveDir(appDir);
  fixture = await serveDir(fixtureDir);
  api = await startApiServer({ origins: [app.origin, fixture.origin] });
  copyDistFor(api.base, appDir);
  await buildFixturePage("account-page", fixtureDir, { apiBase: api.base });
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await app?.close();
  await fixture?.close();
  await api?.stop();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

async function withPage<T>(fn: (page: Page, ctx: BrowserContext) => Promise<T>): Promise<T> {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  try {
    return await fn(await ctx.newPage(), ctx);
  } finally {
    await ctx.close();
  }
}

interface CallResult {
  ok: boolean;
  value?: unknown;
  message?: string;
  status?: number | null;
}

function call(page: Page, name: string, ...args: unknown[]): Promise<CallResult> {
  return page.evaluate(
    ([n, a]) => (window as any).account.call(n, ...(a as unknown[])),
    [name, args] as const,
  );
}

const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("norvela.auth") ?? "null"));
const who = (page: Page) => page.getByTestId("who").innerText();

function uniqueEmail(tag: string): string {
  return `${tag}.${Date.now()}.${Math.floor(Math.random() * 1e6)}@example.com`;
}

describe("account", () => {
  test("sign up, sign out, a refused password, sign in again; the token comes from set-auth-token", async () => {
    await withPage(async (page) => {
      const signInAnswers: { url: string; status: number; header: string | undefined; body: any }[] = [];
      page.on("response", async (res) => {
        if (!res.url().startsWith(api.base + "/api/auth/") || res.request().method() !== "POST") return;
        signInAnswers.push({
          url: res.url(),
          status: res.status(),
          header: res.headers()["set-auth-token"],
          body: await res.json().catch(() => null),
        });
      });
      await page.goto(fixture.origin + "/");
      await expect.poll(() => who(page)).toBe("Signed out");

      const email = uniqueEmail("ada");
      const password = "correct horse 42";
      expect(await call(page, "signUpWithEmail", "  ", `  ${email} `, password)).toEqual({ ok: true, value: null });
      await expect.poll(() => who(page)).toBe(`Signed in as ${email}`);
      const first = await stored(page);
      expect(Object.keys(first.user).sort()).toEqual(["email", "id", "name"]);
      expect(first.user.name).toBe(email.split("@")[0]);
      await expect.poll(() => signInAnswers.length).toBe(1);
      expect(signInAnswers[0].header).toBeTruthy();
      expect(first.token).toBe(signInAnswers[0].header);
      expect(await page.evaluate(() => document.body.dataset.authEvents)).toBe("1");

      // The page itself can read the header across origins (the server exposes it).
      const seen = await page.evaluate(
        async ([base, mail, pw]) => {
          const res = await fetch(base + "/api/auth/sign-in/email", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ email: mail, password: pw }),
          });
          return res.headers.get("set-auth-token");
        },
        [api.base, email, password],
      );
      expect(seen).toMatch(/\S{16,}/);

      expect((await call(page, "signOut")).ok).toBe(true);
      await expect.poll(() => who(page)).toBe("Signed out");
      expect(await stored(page)).toBeNull();
      // The old session was revoked on the server.
      const pullWithOld = (token: string) =>
        page.evaluate(
          async ([base, t]) => (await fetch(base + "/api/sync/pull?since=0", { headers: { Authorization: "Bearer " + t } })).status,
          [api.base, token],
        );
      await expect.poll(() => pullWithOld(first.token)).toBe(401);

      const before = signInAnswers.length;
      const refused = await call(page, "signInWithPassword", email, "not the password");
      await expect.poll(() => signInAnswers.length).toBe(before + 1);
      const serverSaid = signInAnswers[before];
      expect(serverSaid.status).toBe(401);
      expect(refused.ok).toBe(false);
      expect(refused.status).toBe(401);
      expect(refused.message).toBe(serverSaid.body?.message ?? serverSaid.body?.error);
      expect(refused.message).not.toBe("Request failed (401)");
      expect(await stored(page)).toBeNull();
      await expect.poll(() => who(page)).toBe("Signed out");

      expect((await call(page, "signInWithPassword", ` ${email} `, password)).ok).toBe(true);
      await expect.poll(() => who(page)).toBe(`Signed in as ${email}`);
      const second = await stored(page);
      expect(second.token).not.toBe(first.token);
      expect(second.user.id).toBe(first.user.id);
      expect(await pullWithOld(second.token)).toBe(200);
    });
  });
});

describe("claims", () => {
  test("a hand-off code signs a fresh browser in once; a pairing code signs a reader in to the desk's account", async () => {
    const email = uniqueEmail("desk");
    const { handoff, pair, user } = await withPage(async (page) => {
      await page.goto(fixture.origin + "/");
      expect((await call(page, "signUpWithEmail", "Desk Owner", email, "desk password 1")).ok).toBe(true);
      const rec = await stored(page);
      const code = await page.evaluate(
        async ([base, token]) =>
          (await (await fetch(base + "/api/handoff/code", { method: "POST", headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" }, body: "{}" })).json()).code,
        [api.base, rec.token],
      );
      const paired = await call(page, "requestPairCode", { id: "desk-e2e-1", name: "Linux PC" });
      expect(paired.ok).toBe(true);
      return { handoff: String(code), pair: paired.value as { code: string; expiresInSec: number }, user: rec.user };
    });
    expect(pair.code).toMatch(/^\d{6}$/);
    expect(pair.expiresInSec).toBeGreaterThan(0);

    await withPage(async (page) => {
      await page.goto(fixture.origin + "/");
      expect(await call(page, "claimHandoff", ` ${handoff} `)).toEqual({ ok: true, value: true });
      await expect.poll(() => who(page)).toBe(`Signed in as ${email}`);
      expect((await stored(page)).user.id).toBe(user.id);
    });
    await withPage(async (page) => {
      await page.goto(fixture.origin + "/");
      // Single use: the second claim fails and stores nothing.
      expect(await call(page, "claimHandoff", handoff)).toEqual({ ok: true, value: false });
      expect(await stored(page)).toBeNull();

      expect(await call(page, "claimPairCode", pair.code)).toEqual({ ok: true, value: { id: "desk-e2e-1", name: "Linux PC" } });
      await expect.poll(() => who(page)).toBe(`Signed in as ${email}`);
    });
  });
});

describe("error reports", () => {
  test("an uncaught error and a rejection in the real page each reach the server's reports once", async () => {
    await withPage(async (page) => {
      await page.goto(app.origin + "/app");
      await page.waitForFunction(() => document.getElementById("root")?.childElementCount);
      const tag = `e2e-${Date.now()}`;
      await page.evaluate((t) => {
        for (let i = 0; i < 3; i++) {
          setTimeout(() => {
            throw new Error(`window boom ${t}`);
          }, i * 20);
          void Promise.reject(new Error(`promise boom ${t}`));
        }
      }, tag);
      const rows = () =>
        queryServerDb(api, `SELECT message, stack, path, app_version FROM reports WHERE message LIKE '%${tag}%' ORDER BY id`);
      await expect.poll(async () => (await rows()).length, { timeout: 10_000 }).toBe(2);
      await page.waitForTimeout(500);
      const got = await rows();
      expect(got.map((r) => r.message).sort()).toEqual([`[promise] promise boom ${tag}`, `[window] window boom ${tag}`]);
      for (const r of got) {
        expect(r.path).toBe("/app");
        expect(r.app_version).toBe("1.0.0");
        expect(String(r.stack)).toContain("boom " + tag);
      }
    });
  });

  test("a route that fails shows the error screen and is reported once as a screen error", async () => {
    await withPage(async (page) => {
      const before = (await queryServerDb(api, `SELECT id FROM reports WHERE message = '[screen] The test screen broke on purpose'`)).length;
      await page.goto(fixture.origin + "/broken");
      await page.getByText("This screen hit a problem.").waitFor();
      await page.getByText("SOMETHING WENT WRONG").waitFor();
      await page.getByRole("button", { name: "Go to start" }).waitFor();
      const count = async () =>
        (await queryServerDb(api, `SELECT id FROM reports WHERE message = '[screen] The test screen broke on purpose'`)).length;
      await expect.poll(count, { timeout: 10_000 }).toBe(before + 1);
      await page.getByRole("button", { name: "Go to start" }).click();
      await expect.poll(() => new URL(page.url()).pathname).toBe("/");
    });
  });
});

describe("feedback", () => {
  test("signed out with an e-mail, then signed in without one: stored with every field", async () => {
    await withPage(async (page) => {
      const tag = `fb-${Date.now()}`;
      await page.goto(fixture.origin + "/feedback");
      const text = page.getByRole("textbox", { name: "Your feedback" });
      await text.fill(`  The prompter kept up with me ${tag}  `);
      await page.getByPlaceholder("Email for a reply (optional)").fill(" reader@example.com ");
      await page.getByRole("button", { name: "Send feedback" }).click();
      await page.getByText("Thank you. That’s with us now, and it really helps.").waitFor();
      const rows = () =>
        queryServerDb(
          api,
          `SELECT user_id, email, message, path, device, app_version FROM feedback WHERE message LIKE '%${tag}%' ORDER BY id`,
        );
      await expect.poll(async () => (await rows()).length).toBe(1);
      expect((await rows())[0]).toEqual({
        user_id: null,
        email: "reader@example.com",
        message: `The prompter kept up with me ${tag}`,
        path: "/feedback",
        device: "desktop · browser · 1100×760",
        app_version: "1.0.0",
      });

      const email = uniqueEmail("fb");
      expect((await call(page, "signUpWithEmail", "Fay", email, "long enough pw")).ok).toBe(true);
      const user = (await stored(page)).user;
      await page.getByRole("button", { name: "Send another" }).click();
      await expect.poll(() => page.getByPlaceholder("Email for a reply (optional)").count()).toBe(0);
      await text.fill(`Signed in now ${tag}`);
      await page.getByRole("button", { name: "Send feedback" }).click();
      await page.getByText("Thank you. That’s with us now, and it really helps.").waitFor();
      await expect.poll(async () => (await rows()).length).toBe(2);
      expect((await rows())[1]).toMatchObject({ user_id: user.id, email: null, message: `Signed in now ${tag}` });
    });
  });
});
