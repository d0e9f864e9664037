// Pairing as a new user does it: a desk and a reader in one browser with the
// desk's local code, and in two browsers with the server's code through the
// real norvela-server, whose QR image decodes to the reader's pairing address.
// Unpairing on either side removes the pairing on both.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import jsQR from "jsqr";
import { launchBrowser } from "./harness";
import { dialogCode, script, startLinkApp, stored, typeCode, type LinkApp } from "./fixtures/linkApp";

let app: LinkApp;
let browser: Browser;

beforeAll(async () => {
  app = await startLinkApp("norvela-pair-app-");
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await app?.close();
});

async function withContexts<T>(count: number, fn: (ctxs: BrowserContext[]) => Promise<T>): Promise<T> {
  const ctxs: BrowserContext[] = [];
  try {
    for (let i = 0; i < count; i++) ctxs.push(await browser.newContext({ viewport: { width: 1280, height: 860 } }));
    return await fn(ctxs);
  } finally {
    for (const c of ctxs) await c.close();
  }
}

const pathOf = (page: Page) => new URL(page.url()).pathname;

/** The desk with one script of its own and the pair dialog open. */
async function deskWithScript(ctx: BrowserContext, title: string): Promise<Page> {
  const desk = await ctx.newPage();
  await desk.goto(app.served.origin + "/app");
  await desk.evaluate((s) => localStorage.setItem("norvela.desk.scripts", JSON.stringify([s])), script("desk-1", title, "Hello from the desk."));
  await desk.goto(app.served.origin + "/app?pair=1");
  await desk.getByRole("dialog", { name: "Pair a tablet or phone" }).waitFor();
  return desk;
}

describe("pairing", () => {
  test("one browser: the local code pairs desk and reader; Remove on the desk and Unpair on the reader each end it on both", async () => {
    await withContexts(1, async ([ctx]) => {
      const desk = await deskWithScript(ctx, "Desk script one");
      const dialog = desk.getByRole("dialog", { name: "Pair a tablet or phone" });
      await dialog.getByText("Sign in first.").waitFor();
      await dialog.getByRole("button", { name: "Pair another tab in this browser instead" }).click();
      await dialog.getByText(/^Works in this browser only\. Sign in to pair across networks\. Refreshes in (5:00|4:59)\.$/).waitFor();
      await dialog.getByText("No devices yet. Pair one to sync scripts and go live.").waitFor();
      const code = await dialogCode(desk);

      const reader = await ctx.newPage();
      await reader.goto(app.served.origin + "/prompter/pair");
      await reader.getByText("Same Wi-Fi not required.").waitFor();
      await typeCode(reader, code);
      const deskName = (await stored<{ name: string }>(desk, "norvela.desk.self"))!.name;
      const readerDevice = (await stored<{ id: string; name: string; kind: string }>(reader, "norvela.tab.device"))!;

      // The desk finds the reader; the reader asks the user.
      await dialog.getByText(readerDevice.name + " found.").waitFor();
      await reader.getByText(`Pair this ${readerDevice.kind} with ${deskName}?`).waitFor();
      await reader.getByRole("button", { name: "Pair" }).click();

      await dialog.getByText(readerDevice.name + " paired.").waitFor();
      await reader.getByText("PAIRED", { exact: true }).waitFor();
      await reader.getByText(`Paired with ${deskName}. Syncing scripts…`).waitFor();
      await expect.poll(() => pathOf(reader), { timeout: 5000 }).toBe("/prompter");
      expect(await stored(reader, "norvela.tab.pairing")).toMatchObject({ deskId: expect.any(String), deskName });
      // A new code is drawn once a pairing completes.
      expect(await dialogCode(desk)).not.toBe(code);

      // The device row goes online and the reader gets the desk's library.
      const row = dialog.getByRole("listitem").filter({ hasText: readerDevice.name });
      await row.getByText("Online").waitFor({ timeout: 5000 });
      await reader.getByText("Desk script one").first().waitFor({ timeout: 5000 });

      // Remove on the desk: the reader's pairing goes too.
      await row.getByRole("button", { name: "Remove" }).click();
      await dialog.getByText("No devices yet. Pair one to sync scripts and go live.").waitFor();
      await expect.poll(() => stored(reader, "norvela.tab.pairing"), { timeout: 5000 }).toBeNull();

      // Pair again with the fresh code, then Unpair on the reader: the desk drops it.
      await reader.goto(app.served.origin + "/prompter/pair");
      await typeCode(reader, await dialogCode(desk));
      await reader.getByRole("button", { name: "Pair" }).click();
      await dialog.getByRole("listitem").filter({ hasText: readerDevice.name }).getByText("Online").waitFor({ timeout: 5000 });
      await expect.poll(() => pathOf(reader), { timeout: 5000 }).toBe("/prompter");
      await reader.goto(app.served.origin + "/prompter/pair");
      const card = reader.getByText("Paired with").locator("..");
      await expect.poll(() => card.innerText()).toContain(deskName);
      await reader.getByRole("button", { name: "Unpair" }).click();
      await dialog.getByText("No devices yet. Pair one to sync scripts and go live.").waitFor({ timeout: 5000 });
      expect(await stored(reader, "norvela.tab.pairing")).toBeNull();
      await reader.getByText("Same Wi-Fi not required.").waitFor();
    });
  }, 90_000);

  test("one browser: a wrong code finds no desk and the boxes stay editable", async () => {
    await withContexts(1, async ([ctx]) => {
      const desk = await deskWithScript(ctx, "Desk script");
      await desk.getByRole("button", { name: "Pair another tab in this browser instead" }).click();
      const code = await dialogCode(desk);
      const wrong = code === "000000" ? "111111" : "000000";
      const reader = await ctx.newPage();
      await reader.goto(app.served.origin + "/prompter/pair?code=" + wrong);
      await expect.poll(() => reader.getByRole("textbox", { name: "Digit 6" }).inputValue()).toBe(wrong[5]);
      await reader.getByText("No desktop found with that code. Check the code and that the pairing window is open.").waitFor({ timeout: 8000 });
      // A five-digit code in the address fills nothing.
      await reader.goto(app.served.origin + "/prompter/pair?code=12345");
      await reader.getByText("Same Wi-Fi not required.").waitFor();
      expect(await reader.getByRole("textbox", { name: "Digit 1" }).inputValue()).toBe("");
      // A paste with a blank among the digits fills all six and pairs.
      await reader.getByRole("textbox", { name: "Digit 3" }).focus();
      await reader.evaluate((text) => {
        const data = new DataTransfer();
        data.setData("text", text);
        document.activeElement!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, code.slice(0, 3) + " " + code.slice(3));
      await reader.getByRole("button", { name: "Pair" }).click();
      await reader.getByText("PAIRED", { exact: true }).waitFor();
    });
  }, 60_000);

  test("two browsers: the server's code, typed on the reader, signs it in and pairs it through the relay", async () => {
    await withContexts(2, async ([deskCtx, readerCtx]) => {
      const desk = await deskWithScript(deskCtx, "Across the network");
      const dialog = desk.getByRole("dialog", { name: "Pair a tablet or phone" });
      // A new user creates the account inside the dialog (the server offers e-mail codes first).
      await dialog.getByRole("button", { name: "Use a password instead" }).click();
      await dialog.getByRole("button", { name: "New to Norvela? Create an account" }).click();
      await dialog.getByRole("textbox", { name: "Name (optional)" }).fill("Desk Owner");
      await dialog.getByRole("textbox", { name: "Email" }).fill(`pair${Date.now()}@example.com`);
      await dialog.getByLabel("Password", { exact: false }).fill("correct horse 1");
      await dialog.getByRole("button", { name: "Create account" }).click();
      await dialog.getByText(/^Works on any network\. Code refreshes in \d+:\d\d\.$/).waitFor({ timeout: 10_000 });
      const code = await dialogCode(desk);

      // The QR image holds the reader's pairing address with that code.
      const img = dialog.getByRole("img", { name: "Pairing QR code" });
      await expect.poll(() => img.getAttribute("src").then((s) => s?.startsWith("data:image/png") ?? false)).toBe(true);
      await expect
        .poll(async () => {
          const pixels = await img.evaluate(async (el: HTMLImageElement) => {
            await el.decode();
            const canvas = document.createElement("canvas");
            canvas.width = el.naturalWidth + 40;
            canvas.height = el.naturalHeight + 40;
            const g = canvas.getContext("2d")!;
            g.fillStyle = "#fff";
            g.fillRect(0, 0, canvas.width, canvas.height);
            g.drawImage(el, 20, 20);
            const data = g.getImageData(0, 0, canvas.width, canvas.height);
            return { w: data.width, h: data.height, rgba: Array.from(data.data) };
          });
          return jsQR(Uint8ClampedArray.from(pixels.rgba), pixels.w, pixels.h)?.data ?? null;
        })
        .toBe(app.served.origin + "/prompter/pair?code=" + code);

      const reader = await readerCtx.newPage();
      await reader.goto(app.served.origin + "/prompter/pair");
      await typeCode(reader, code);
      const deskName = (await stored<{ name: string }>(desk, "norvela.desk.self"))!.name;
      await reader.getByText(`Paired with ${deskName}. Syncing scripts…`).waitFor({ timeout: 10_000 });
      await expect.poll(() => pathOf(reader), { timeout: 5000 }).toBe("/prompter");
      expect(await stored(reader, "norvela.auth")).toMatchObject({ token: expect.any(String) });

      // The desk hears the reader on the account's relay and shows it paired.
      const readerName = (await stored<{ name: string }>(reader, "norvela.tab.device"))!.name;
      await dialog.getByText(readerName + " paired.").waitFor({ timeout: 15_000 });
      await dialog.getByRole("listitem").filter({ hasText: readerName }).getByText("Online").waitFor({ timeout: 10_000 });
      await reader.getByText("Across the network").first().waitFor({ timeout: 10_000 });
      await reader.getByText(`Synced from ${deskName}`, { exact: false }).waitFor({ timeout: 10_000 });
    });
  }, 120_000);
  test("two browsers: signing the desk in lists the account's reader without announcing a pairing no one made", async () => {
    await withContexts(2, async ([deskCtx, otherCtx]) => {
      // Another profile makes the account; its reader is signed in to it.
      const email = `own${Date.now()}@example.com`;
      const other = await deskWithScript(otherCtx, "Elsewhere");
      const otherDialog = other.getByRole("dialog", { name: "Pair a tablet or phone" });
      await otherDialog.getByRole("button", { name: "Use a password instead" }).click();
      await otherDialog.getByRole("button", { name: "New to Norvela? Create an account" }).click();
      await otherDialog.getByRole("textbox", { name: "Email" }).fill(email);
      await otherDialog.getByLabel("Password", { exact: false }).fill("correct horse 1");
      await otherDialog.getByRole("button", { name: "Create account" }).click();
      await otherDialog.getByText(/^Works on any network\./).waitFor({ timeout: 10_000 });
      await other.close();

      // This desk signs in to the same account in its pair dialog, and shows the server's code.
      const desk = await deskWithScript(deskCtx, "Here");
      const dialog = desk.getByRole("dialog", { name: "Pair a tablet or phone" });
      await dialog.getByRole("button", { name: "Use a password instead" }).click();
      await dialog.getByRole("textbox", { name: "Email" }).fill(email);
      await dialog.getByLabel("Password", { exact: false }).fill("correct horse 1");
      await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
      await dialog.getByText(/^Works on any network\./).waitFor({ timeout: 10_000 });

      // The other profile's reader comes up on the relay: the desk lists it, and says nothing of pairing.
      const reader = await otherCtx.newPage();
      await reader.goto(app.served.origin + "/prompter");
      await expect.poll(() => stored(reader, "norvela.tab.device"), { timeout: 15_000 }).not.toBeNull();
      const readerName = (await stored<{ name: string }>(reader, "norvela.tab.device"))!.name;
      await dialog.getByRole("listitem").filter({ hasText: readerName }).getByText("Online").waitFor({ timeout: 15_000 });
      expect(await dialog.getByRole("status").filter({ hasText: "paired." }).count()).toBe(0);
    });
  }, 120_000);
});
