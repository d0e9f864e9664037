// A device goes by one name on every screen, and two of one account never read alike: the desk's
// own list with two readers named like the desk, a hub's browser seen from another signed-in
// browser, in its crew's camera question and in the corner where the reader names the desk it is
// paired with, and a desk's own reader on another browser's crew sheet.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { signedInAuth, type ApiServer } from "./api-server";
import type { Served } from "./harness";
import { startRelayApp, type RelayApp } from "./fixtures/relayApp";

let app: RelayApp;
let served: Served;
let api: ApiServer;
let browser: Browser;

beforeAll(async () => {
  app = await startRelayApp("norvela-device-names-");
  ({ served, api, browser } = app);
}, 600_000);

afterAll(() => app?.close());

/** A browser profile of its own, signed in when `auth` is given, with one page open at `path` (blank at null). */
async function profile(path: string | null, auth?: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (auth)
    await ctx.addInitScript((a) => {
      if (!localStorage.getItem("norvela.auth")) localStorage.setItem("norvela.auth", a);
    }, auth);
  const page = await ctx.newPage();
  if (path !== null) await page.goto(served.origin + path);
  return page;
}

const ownName = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("norvela.tab.device") ?? "null")?.name as string | undefined);

test("the desk's list tells apart two readers named like the desk itself", async () => {
  const desk = await profile("/app");
  const reader = (id: string) => ({ id, name: "Linux PC", kind: "tablet", model: "Browser", appVersion: "1" });
  const list = [reader("r-b"), reader("r-a")].map((d) => ({ ...d, pairedAt: 1, lastSeen: 1 }));
  await desk.evaluate((l) => localStorage.setItem("norvela.desk.devices", JSON.stringify(l)), list);
  await desk.goto(served.origin + "/app?pair=1");
  const dialog = desk.getByRole("dialog", { name: "Pair a tablet or phone" });
  await dialog.locator(".dk-pair-device-name").nth(1).waitFor();
  const rows = await dialog.locator(".dk-pair-device-name").allTextContents();
  const deskName = await desk.evaluate(() => JSON.parse(localStorage.getItem("norvela.desk.self")!).name as string);
  expect(deskName).toBe("Linux PC");
  expect([...rows].sort()).toEqual(["Linux PC 2", "Linux PC 3"]);
  await desk.context().close();
}, 60_000);

// How the hub's browser comes to have its desk beside its prompter: the desk's page first, the
// prompter's first (its reader named before the desk's record exists), or both at once.
const OPENINGS: [string, (desk: Page, hub: Page) => Promise<unknown>][] = [
  [
    "the desk's page opened first",
    async (desk, hub) => {
      await desk.goto(served.origin + "/app");
      await hub.goto(served.origin + "/prompter/play/tablet-sample");
    },
  ],
  [
    "the desk's page opened after the prompter's",
    async (desk, hub) => {
      await hub.goto(served.origin + "/prompter/play/tablet-sample");
      await expect.poll(() => ownName(hub)).toBe("Chrome on Linux");
      await desk.goto(served.origin + "/app");
    },
  ],
  [
    "the desk's and the prompter's pages opened at once",
    (desk, hub) =>
      Promise.all([desk.goto(served.origin + "/app"), hub.goto(served.origin + "/prompter/play/tablet-sample")]),
  ],
];

test.each(OPENINGS)(
  "a hub's browser has one name in its crew's camera question and in its reader's corner: %s",
  async (_what, open) => {
    const auth = await signedInAuth(api, "Names");
    // The hub's browser: its desk (which the other browser pairs with over the relay) and its prompter.
    const desk = await profile(null, auth);
    const hub = await desk.context().newPage();
    await open(desk, hub);
    const camera = await profile("/prompter", auth);

    const record = hub.getByRole("button", { name: "Record", exact: true });
    await record.click();
    await expect.poll(() => record.getAttribute("aria-pressed"), { timeout: 30_000 }).toBe("true");
    await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
    const sheet = hub.getByRole("dialog", { name: "Your other devices" });
    await sheet.getByRole("radio", { name: "Camera" }).click({ timeout: 60_000 });

    const question = camera.getByRole("dialog", { name: "Use this device's camera" }).locator("p b").first();
    await question.waitFor({ timeout: 60_000 });
    const asked = (await question.textContent())!.trim();
    expect(asked).toBe("Linux PC");
    const corner = camera.locator(".tb-top-right");
    await expect.poll(() => corner.textContent().then((t) => t?.trim()), { timeout: 30_000 }).toBe(asked);
    expect(asked).toBe(await ownName(hub));
    // The camera reads differently in the hub's list from the hub itself.
    const listed = (await sheet.locator(".tb-crew-label").first().textContent())!.trim();
    expect(listed).not.toBe(asked);
    await desk.context().close();
    await camera.context().close();
  },
  180_000,
);

test("a desk's own reader goes by the desk's name on another browser's crew sheet", async () => {
  const auth = await signedInAuth(api, "Desk reader");
  const hub = await profile("/prompter/play/tablet-sample", auth);
  // The other browser: its desk first, then its prompter, as a user opens them.
  const desk = await profile("/app", auth);
  await expect.poll(() => desk.evaluate(() => localStorage.getItem("norvela.desk.self") !== null), { timeout: 60_000 }).toBe(true);
  const reader = await desk.context().newPage();
  await reader.goto(served.origin + "/prompter");

  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
  const sheet = hub.getByRole("dialog", { name: "Your other devices" });
  const label = sheet.locator(".tb-crew-label");
  await expect.poll(() => label.allTextContents().then((t) => t.map((n) => n.trim())), { timeout: 60_000 }).toEqual(["Linux PC"]);
  expect(await ownName(reader)).toBe("Linux PC");
  // The hub's browser has no desk: it goes by what it is.
  expect(await ownName(hub)).toBe("Chrome on Linux");
  await hub.context().close();
  await desk.context().close();
}, 180_000);
