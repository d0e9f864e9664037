// The sign-in form and the hand-off page in Chromium against the real API
// server: every mode's failures in the form's own words, the good paths that
// follow them, and a hand-off link that works exactly once. The page's API
// address is a build-time constant, so this file builds its own copy of the page.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";
import { copyDistFor, launchBrowser, serveDir, type Served } from "./harness";
import { startApiServer } from "./api-server";

type Api = Awaited<ReturnType<typeof startApiServer>>;

let api: Api;
let app: Served;
let browser: Browser;
let dir: string;

const email = `form.${Date.now()}@example.com`;
const password = "first password 1";

async function apiPost(path: string, body: unknown, token?: string): Promise<Response> {
  return fetch(api.base + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(token ? { Authorization: "Bearer " + token } : {}) },
    body: JSON.stringify(body),
  });
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-signin-app-"));
  app = await serveDir(dir);
  api = await startApiServer({ origins: [app.origin] });
  copyDistFor(api.base, dir);
  const made = await apiPost("/api/auth/sign-up/email", { name: "Form", email, password });
  if (!made.ok) throw new Error("could not make the test account: " + (await made.text()));
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await app?.close();
  await api?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function withDesk<T>(fn: (page: Page, form: Locator, ctx: BrowserContext) => Promise<T>): Promise<T> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const page = await ctx.newPage();
    await page.goto(app.origin + "/app");
    await page.getByRole("button", { name: "Sign in to sync" }).click();
    const form = page.getByRole("dialog", { name: "Sign in" });
    // The server sends e-mail codes: the form settles in its code mode.
    await form.getByRole("button", { name: "Use a password instead" }).waitFor();
    return await fn(page, form, ctx);
  } finally {
    await ctx.close();
  }
}

const alert = (form: Locator) => form.getByRole("alert");
const signedInAs = (page: Page, who: string) => page.locator(".dk-account-email", { hasText: who }).waitFor();

describe("sign-in form against the server", () => {
  test("password mode: a wrong password, then no connection, then the right one", async () => {
    await withDesk(async (page, form, ctx) => {
      await form.getByRole("button", { name: "Use a password instead" }).click();
      await form.getByLabel("Email").fill(email);
      await form.getByLabel("Password", { exact: true }).fill("not the password");
      await form.getByRole("button", { name: "Sign in", exact: true }).click();
      await expect.poll(() => alert(form).innerText()).toBe("That email and password don’t match.");

      await ctx.setOffline(true);
      await form.getByRole("button", { name: "Sign in", exact: true }).click();
      await expect.poll(() => alert(form).innerText()).toBe("Can't reach Norvela right now. Check your connection and try again.");
      await ctx.setOffline(false);

      await form.getByLabel("Password", { exact: true }).fill(password);
      await form.getByRole("button", { name: "Sign in", exact: true }).click();
      await signedInAs(page, email);
      expect(await form.count()).toBe(0);
    });
  });

  test("code mode: a wrong code shows the code sentence; the mailed code signs in on its sixth digit", async () => {
    await withDesk(async (page, form) => {
      await form.getByLabel("Email").fill(` ${email} `);
      await form.getByRole("button", { name: "Email me a code" }).click();
      await form.getByText(`We sent a 6-digit code to ${email}.`).waitFor();
      await expect.poll(() => api.lastEmailCode(email)).toMatch(/^\d{6}$/);
      const good = api.lastEmailCode(email)!;
      const wrong = good === "000000" ? "111111" : "000000";
      await form.getByLabel("6-digit code").pressSequentially(wrong);
      await expect.poll(() => alert(form).innerText()).toBe("That code didn’t work. Check it, or send a new one.");
      await form.getByLabel("6-digit code").fill("");
      await form.getByLabel("6-digit code").pressSequentially(`${good.slice(0, 3)} x${good.slice(3)}`);
      await signedInAs(page, email);
    });
  });

  test("create mode: a taken e-mail, and a short password that never reaches the server", async () => {
    await withDesk(async (page, form) => {
      await form.getByRole("button", { name: "Use a password instead" }).click();
      await form.getByRole("button", { name: "New to Norvela? Create an account" }).click();
      await form.getByLabel("Email").fill(email);
      const pw = form.getByLabel("Password (8+ characters)");
      await pw.fill("short");
      const asked: string[] = [];
      page.on("request", (r) => asked.push(r.url()));
      await form.getByRole("button", { name: "Create account" }).click();
      // The field's own minimum stops the form.
      expect(await pw.evaluate((el) => (el as HTMLInputElement).validity.tooShort || !(el as HTMLInputElement).checkValidity())).toBe(true);
      await page.waitForTimeout(300);
      expect(asked.filter((u) => u.includes("/api/auth/"))).toEqual([]);
      expect(await alert(form).count()).toBe(0);

      await pw.fill("long enough password");
      await form.getByRole("button", { name: "Create account" }).click();
      await expect.poll(() => alert(form).innerText()).toBe("There’s already an account with that email. Sign in instead.");
    });
  });

  test("reset: a wrong code is refused, the mailed one sets the new password and signs in", async () => {
    const fresh = `reset.${Date.now()}@example.com`;
    expect((await apiPost("/api/auth/sign-up/email", { name: "", email: fresh, password: "old password 1" })).ok).toBe(true);
    await withDesk(async (page, form) => {
      await form.getByRole("button", { name: "Use a password instead" }).click();
      await form.getByRole("button", { name: "Forgot your password?" }).click();
      await form.getByRole("heading", { name: "Reset your password" }).waitFor();
      await form.getByLabel("Email").fill(fresh);
      await form.getByRole("button", { name: "Email me a code" }).click();
      await form.getByRole("heading", { name: "Choose a new password" }).waitFor();
      await expect.poll(() => api.lastEmailCode(fresh)).toMatch(/^\d{6}$/);
      const good = api.lastEmailCode(fresh)!;
      await form.getByLabel("6-digit code").fill(good === "000000" ? "111111" : "000000");
      await form.getByLabel("New password (8+ characters)").fill("new password 2");
      await form.getByRole("button", { name: "Save and sign in" }).click();
      await expect.poll(() => alert(form).innerText()).toBe("That code didn’t work. Check it, or send a new one.");
      await form.getByLabel("6-digit code").fill(good);
      await form.getByRole("button", { name: "Save and sign in" }).click();
      await signedInAs(page, fresh);
    });
    expect((await apiPost("/api/auth/sign-in/email", { email: fresh, password: "new password 2" })).status).toBe(200);
  });
});

describe("hand-off page", () => {
  test("a hand-off link signs one browser in; a second use shows the expired text", async () => {
    const signedIn = await apiPost("/api/auth/sign-in/email", { email, password });
    const token = signedIn.headers.get("set-auth-token") ?? (await signedIn.json()).token;
    const made = await apiPost("/api/handoff/code", {}, token);
    const { code } = (await made.json()) as { code: string };
    const link = app.origin + "/handoff?code=" + encodeURIComponent(code);

    const first = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    try {
      const page = await first.newPage();
      await page.goto(link);
      await page.waitForURL(app.origin + "/app", { timeout: 15_000 });
      await signedInAs(page, email);
    } finally {
      await first.close();
    }

    const second = await browser.newContext();
    try {
      const page = await second.newPage();
      await page.goto(link);
      await page.getByText("That link has run out.").waitFor();
      expect(await page.getByRole("main").innerText()).toBe("That link has run out. Open Norvela and sign in.");
      await page.getByRole("link", { name: "Open Norvela" }).click();
      await page.waitForURL(app.origin + "/app");
      await page.getByRole("button", { name: "Sign in to sync" }).waitFor();
    } finally {
      await second.close();
    }
  });
});
