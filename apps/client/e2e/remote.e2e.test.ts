// The desk steering a paired reader in one browser: go live from the editor,
// the reader counts down and prompts (simulated speaker), the desk's live view
// mirrors it within a second, its paragraph list, Pause, mode, pace, size and
// "End take" steer the reader, a link drop shows the reconnect view and the
// toast, and the end of the take brings the desk back to the editor.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./harness";
import { script, startLinkApp, type LinkApp } from "./fixtures/linkApp";

let app: LinkApp;
let browser: Browser;

beforeAll(async () => {
  app = await startLinkApp("norvela-remote-app-");
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await app?.close();
});

const BODY = [
  "The first paragraph opens the take with a calm line about three cheap upgrades that fixed my printer for good, and why they matter more than any expensive part.",
  "[smile] The second paragraph walks through the spring steel sheet, the silicone socks and the tiny fan duct that stopped the curling corners at the edges.",
  "The third paragraph closes with a thank you to everyone who asked about it, and a promise to show the failed prints next week on the channel.",
].join("\n\n");

const DESK = { id: "desk-remote", name: "Edit suite" };
const READER = { id: "reader-remote", name: "Studio tablet", kind: "tablet", model: "Browser", appVersion: "1.0.0" };

const pathOf = (page: Page) => new URL(page.url()).pathname;
const readCount = (page: Page) => page.locator(".pr-w.pr-s").count();

test("go live, mirror, steer, drop and come back, end the take", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const desk = await ctx.newPage();
    await desk.goto(app.served.origin + "/app");
    const now = Date.now();
    await desk.evaluate(
      ({ desk, reader, script, now }) => {
        const put = (k: string, v: unknown) => localStorage.setItem(k, JSON.stringify(v));
        put("norvela.desk.self", desk);
        put("norvela.tab.device", reader);
        put("norvela.desk.devices", [{ ...reader, pairedAt: now, lastSeen: now }]);
        put("norvela.tab.pairing", { deskId: desk.id, deskName: desk.name, lastSync: 0 });
        put("norvela.desk.scripts", [script]);
        put("norvela.tab.seeded", true);
        put("norvela.dev", { panel: true, webSpeech: false, simulatedVoice: true });
      },
      { desk: DESK, reader: READER, script: script("remote-1", "Printer upgrades", BODY, now), now },
    );

    const reader = await ctx.newPage();
    await reader.goto(app.served.origin + "/prompter");
    await desk.goto(app.served.origin + "/app/script/remote-1");

    // Once the reader is connected, the go-live button sends the take to it.
    const goLive = desk.getByRole("button", { name: "Go live on tablet" });
    await expect.poll(() => goLive.getAttribute("title"), { timeout: 10_000 }).toBe("Open the prompter on Studio tablet");
    await goLive.click();
    await expect.poll(() => pathOf(desk)).toBe("/app/live");
    expect(new URL(desk.url()).searchParams.get("device")).toBe(READER.id);
    await expect.poll(() => pathOf(reader), { timeout: 5000 }).toBe("/prompter/play/remote-1");
    await reader.locator(".tb-count").waitFor();
    await desk.getByText("COUNTDOWN", { exact: true }).waitFor({ timeout: 5000 });
    await desk.locator(".pill-live").getByText("LIVE").waitFor({ timeout: 8000 });
    await desk.getByText("Studio tablet", { exact: true }).waitFor();
    await desk.getByText("LISTENING").waitFor();

    // The mirror follows the reader's cursor within a second.
    await expect.poll(() => readCount(reader), { timeout: 15_000 }).toBeGreaterThan(4);
    for (let i = 0; i < 3; i++) {
      const at = await readCount(reader);
      await expect.poll(() => readCount(desk), { timeout: 1000, interval: 100 }).toBeGreaterThanOrEqual(at);
      await reader.waitForTimeout(400);
    }

    // A paragraph click moves the reader there.
    await desk.getByRole("button", { name: /^¶3 The third paragraph closes/ }).click();
    await desk.getByText(/^¶3 OF 3 · \d+%$/).waitFor({ timeout: 3000 });
    const secondDone = await reader.locator(".pr-para").nth(1).locator(".pr-w:not(.pr-s)").count();
    expect(secondDone).toBe(0);
    await desk.getByRole("button", { name: "‹ ¶2" }).click();
    await desk.getByText(/^¶2 OF 3 · \d+%$/).waitFor({ timeout: 3000 });
    expect(await reader.locator(".pr-para").nth(2).locator(".pr-w.pr-s").count()).toBe(0);

    // Pause holds the reader; Play goes on.
    await desk.getByRole("button", { name: "Pause", exact: true }).click();
    await desk.getByText("PAUSED", { exact: true }).waitFor({ timeout: 3000 });
    const held = await readCount(reader);
    await reader.waitForTimeout(1500);
    expect(await readCount(reader)).toBe(held);

    // Mode and pace: switch to Auto, set the speed, play.
    await desk.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Auto" }).click();
    await expect.poll(() => desk.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Auto" }).getAttribute("aria-pressed")).toBe("true");
    await desk.getByText("Scrolling at this pace now").waitFor();
    await desk.getByRole("slider", { name: "AUTO SPEED" }).fill("200");
    await desk.getByRole("button", { name: "Play", exact: true }).click();
    await desk.getByText("AUTO · 200 WPM").waitFor({ timeout: 5000 });

    // Text size on the reader, one step at a time.
    const size = Number(await desk.locator(".dk-live-size-val").innerText());
    await desk.getByRole("button", { name: "Larger text" }).click();
    await expect.poll(() => desk.locator(".dk-live-size-val").innerText(), { timeout: 3000 }).toBe(String(size + 2));
    await desk.getByRole("button", { name: "Smaller text" }).click();
    await expect.poll(() => desk.locator(".dk-live-size-val").innerText(), { timeout: 3000 }).toBe(String(size));

    // The reader drops off for 9 s: the take is safe, and the desk says when it is back.
    await reader.getByRole("region", { name: "Developer panel" }).getByRole("button", { name: "drop 9s" }).click();
    await desk.getByRole("heading", { name: "Your take is safe." }).waitFor({ timeout: 6000 });
    await desk.getByText("RECONNECTING", { exact: true }).waitFor();
    await desk.getByText(/^Studio tablet dropped off the network \d+ seconds? ago\. It's still prompting\. The script lives on the tablet/).waitFor();
    await desk.getByText("Script saved on both devices").waitFor();
    const toast = desk.getByRole("status").filter({ hasText: "Back in sync with Studio tablet." });
    await toast.waitFor({ timeout: 12_000 });
    const offline = /Back in sync with Studio tablet\. Offline (\d+)s · nothing missed/.exec(await toast.innerText());
    expect(Number(offline?.[1])).toBeGreaterThanOrEqual(8);
    expect(Number(offline?.[1])).toBeLessThanOrEqual(13);
    await desk.getByRole("button", { name: "End take" }).waitFor();

    // End take ends the reader's take and brings the desk back to the editor.
    await desk.getByRole("button", { name: "End take" }).click();
    await expect.poll(() => pathOf(desk), { timeout: 5000 }).toBe("/app/script/remote-1");
    await desk.getByRole("button", { name: "Go live on tablet" }).waitFor();
  } finally {
    await ctx.close();
  }
}, 120_000);

test("the live remote without a paired device offers pairing, and a reconnecting reader blocks going live", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const desk = await ctx.newPage();
    await desk.goto(app.served.origin + "/app/live?device=nobody");
    await desk.getByText("No paired device.").waitFor();
    await desk.getByRole("button", { name: "Pair a tablet" }).click();
    await desk.getByRole("dialog", { name: "Pair a tablet or phone" }).waitFor();

    // A device that was paired but is not around: the button is blocked and says why.
    const now = Date.now();
    await desk.evaluate(
      ({ reader, script, now }) => {
        localStorage.setItem("norvela.desk.devices", JSON.stringify([{ ...reader, pairedAt: now, lastSeen: now - 3_600_000 }]));
        localStorage.setItem("norvela.desk.scripts", JSON.stringify([script]));
      },
      { reader: READER, script: script("remote-2", "Away", "Nobody is listening.", now), now },
    );
    await desk.goto(app.served.origin + "/app/script/remote-2");
    const goLive = desk.getByRole("button", { name: "Go live on tablet" });
    await expect.poll(() => goLive.getAttribute("title")).toBe("Studio tablet is offline. Open Norvela on it.");
    expect(await goLive.isDisabled()).toBe(true);
  } finally {
    await ctx.close();
  }
}, 60_000);
