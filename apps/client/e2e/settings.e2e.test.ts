// The reader's settings page as a new user meets it: pace, typeface and size,
// remapping the keys of a remote, the voice pack card, signing in and out
// against the real server, and the way to pairing.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./harness";
import { startLinkApp, stored, type LinkApp } from "./fixtures/linkApp";

let app: LinkApp;
let browser: Browser;

beforeAll(async () => {
  app = await startLinkApp("norvela-settings-app-");
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await app?.close();
});

interface Settings {
  language: string;
  accent: string;
  waitOnPause: boolean;
  defaultWpm: number;
  defaultFont: string;
  defaultSize: number;
  buttonMap: Record<string, string[]>;
  remoteName: string | null;
}

const settings = (page: Page) => stored<Settings>(page, "norvela.tab.settings");
const keyButton = (page: Page, label: string) => page.getByRole("button", { name: "Remap " + label, exact: true });

test("a new reader sets voice, pace, type and keys; every change is stored at once", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 900 } });
  try {
    const page = await ctx.newPage();
    await page.goto(app.served.origin + "/prompter/settings");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("region", { name: "Voice pack" }).getByText("VOICE PACK").waitFor();
    expect(await settings(page)).toBeNull();
    // The voice settings, with and without the speech model: voice-pack-build.e2e.test.ts.

    // Pace, typeface and size.
    const pace = page.getByRole("group", { name: "Auto-scroll pace" });
    expect(await pace.getByRole("button", { name: "150 wpm" }).getAttribute("aria-pressed")).toBe("true");
    await pace.getByRole("button", { name: "170 wpm" }).click();
    expect(await pace.getByRole("button", { name: "170 wpm" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: /OpenDyslexic/ }).click();
    expect(await page.getByRole("button", { name: /OpenDyslexic/ }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Larger", exact: true }).click();
    expect(await settings(page)).toMatchObject({ defaultWpm: 170, defaultFont: "dyslexic", defaultSize: 48 });
    for (let i = 0; i < 14; i++) await page.getByRole("button", { name: "Smaller", exact: true }).click();
    expect((await settings(page))!.defaultSize).toBe(24);

    // Keys: a press outside a capture only shows; a capture takes the key alone.
    await page.getByText("No remote yet · press any button").waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("Last button: ESCAPE").waitFor();
    expect(await keyButton(page, "Play / pause").innerText()).toBe("A / SPACE");

    await keyButton(page, "Next paragraph").click();
    expect(await keyButton(page, "Next paragraph").innerText()).toBe("PRESS A BUTTON");
    await page.keyboard.press("Escape");
    expect(await keyButton(page, "Next paragraph").innerText()).toBe("→");
    expect(await settings(page)).toMatchObject({ buttonMap: { toggle: ["a", " "], next: ["ArrowRight"] }, remoteName: null });

    await keyButton(page, "Next paragraph").click();
    await page.keyboard.press("a");
    expect(await keyButton(page, "Next paragraph").innerText()).toBe("A");
    expect(await keyButton(page, "Play / pause").innerText()).toBe("SPACE");
    await page.getByText("Keyboard / remote", { exact: true }).waitFor();
    await page.getByText("Last button: A").waitFor();
    expect((await settings(page))!.buttonMap).toMatchObject({ toggle: [" "], next: ["a"] });

    await page.getByRole("button", { name: "Remap a button" }).click();
    expect(await keyButton(page, "Play / pause").innerText()).toBe("PRESS A BUTTON");
    await page.keyboard.press("PageDown");
    expect(await keyButton(page, "Play / pause").innerText()).toBe("PG DN");

    await page.getByRole("button", { name: "Reset" }).click();
    expect(await keyButton(page, "Play / pause").innerText()).toBe("A / SPACE");
    expect(await keyButton(page, "Next paragraph").innerText()).toBe("→");
    await page.getByText("Keyboard / remote", { exact: true }).waitFor();
    expect((await settings(page))!.remoteName).toBe("Keyboard / remote");

    // The choices survive a reload.
    await page.reload();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await page.getByRole("group", { name: "Auto-scroll pace" }).getByRole("button", { name: "170 wpm" }).getAttribute("aria-pressed")).toBe("true");

    // Desktop: not paired, and the way to pairing.
    const desktop = page.getByRole("region", { name: "Desktop" });
    await desktop.getByText("Not paired").waitFor();
    await desktop.getByRole("link", { name: "Pair with desktop ›" }).click();
    await page.getByRole("heading", { name: "Pair with desktop" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/prompter/pair");
  } finally {
    await ctx.close();
  }
}, 90_000);

test("signing in from the account card and out again", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 900 } });
  try {
    const page = await ctx.newPage();
    await page.goto(app.served.origin + "/prompter/settings");
    const account = page.getByRole("region", { name: "Account" });
    await account.getByText("Not signed in").waitFor();
    await account.getByText("Sign in to get your scripts from any device").waitFor();

    await account.getByRole("button", { name: "Sign in" }).click();
    const dialog = page.getByRole("dialog", { name: "Sign in" });
    await dialog.getByRole("button", { name: "Not now" }).click();
    await dialog.waitFor({ state: "detached" });

    await account.getByRole("button", { name: "Sign in" }).click();
    await dialog.getByRole("button", { name: "Use a password instead" }).click();
    await dialog.getByRole("button", { name: "New to Norvela? Create an account" }).click();
    const email = `reader${Date.now()}@example.com`;
    await dialog.getByRole("textbox", { name: "Email" }).fill(email);
    await dialog.getByLabel("Password (8+ characters)").fill("correct horse 1");
    await dialog.getByRole("button", { name: "Create account" }).click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    await account.getByText(email).waitFor();
    await account.getByRole("button", { name: "Sign out" }).click();
    await account.getByText("Not signed in").waitFor();
    expect(await stored(page, "norvela.auth")).toBeNull();
  } finally {
    await ctx.close();
  }
}, 60_000);
