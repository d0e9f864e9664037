// Screens a new user meets that must not contradict, cover or repeat: the hub's list of other
// devices names each one differently and says what it is, edits of one script tell apart on the
// Studio home, and the prompter's notices stand apart and go when their moment has passed.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";
import { putStudioRecords } from "./fixtures/studioRecords";

const bt = browserTest();

const VIEWPORTS = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

test.each(VIEWPORTS)("at $width×$height the hub lists two tabs of one browser by what they are, never alike", async (viewport) => {
  await bt.withContext(
    async (ctx) => {
      // Two readers in further tabs of the hub's own browser: one stored device record for all three.
      const others: Page[] = [];
      for (let k = 0; k < 2; k++) {
        const p = await ctx.newPage();
        await p.goto(bt.served.origin + "/prompter");
        others.push(p);
      }
      const hub = await ctx.newPage();
      await hub.goto(bt.served.origin + "/prompter/play/tablet-sample");
      await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
      const sheet = hub.getByRole("dialog", { name: "Your other devices" });
      const rows = sheet.locator(".tb-crew-row");
      await expect.poll(() => rows.count(), { timeout: 30_000 }).toBe(2);
      const names = await sheet.locator(".tb-crew-label").allInnerTexts();
      // Numbered by the tabs' ids, so every screen numbers them alike, whatever order this list has.
      expect([...names].sort()).toEqual(["Chrome on Linux 2", "Chrome on Linux 3"]);
      // Each name shows whole: inside the line that clips it, so neither hidden nor cut short.
      const shown = await sheet.locator(".tb-crew-label").evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          const line = el.closest(".tb-crew-name")!.getBoundingClientRect();
          return r.width > 0 && r.left >= line.left - 0.5 && r.right <= line.right + 0.5 && r.bottom <= line.bottom + 0.5;
        }),
      );
      expect(shown).toEqual([true, true]);
      const groups = await sheet.getByRole("radiogroup").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
      expect(groups).toEqual(names.map((n) => `What ${n} does`));
      // The shared record says what the device is.
      const stored = await hub.evaluate(() => JSON.parse(localStorage.getItem("norvela.tab.device") ?? "null"));
      expect(stored.name).toBe("Chrome on Linux");

      // The one given the camera says whose camera it is, by the hub's own name.
      await sheet.getByRole("radiogroup", { name: "What Chrome on Linux 2 does" }).getByRole("radio", { name: "Camera" }).click();
      const banners = () => Promise.all(others.map((p) => p.locator(".tb-crew-banner").allInnerTexts()));
      await expect.poll(async () => (await banners()).flat().length, { timeout: 30_000 }).toBe(1);
      const [text] = (await banners()).flat();
      expect(text.replace(/\s+/g, " ")).toMatch(/^Camera 2 for Chrome on Linux\b/);
    },
    { viewport },
  );
}, 120_000);

const DAY = 24 * 3600 * 1000;

/** A ready take of the sample script, `seconds` long, with a word every 0.4 s. */
function take(id: string, seconds: number) {
  const words = Array.from({ length: Math.floor((seconds - 1) / 0.4) }, (_, k) => ({ w: "word" + k, t: 0.5 + k * 0.4 }));
  return {
    id,
    scriptId: "s",
    title: "Three cheap upgrades",
    scriptBody: words.map((w) => w.w).join(" "),
    createdAt: Date.now() - DAY,
    duration: seconds,
    mime: "video/webm",
    width: 640,
    height: 360,
    size: 2_000_000,
    status: "ready",
    timeline: { duration: seconds, words, levels: { step: 0.1, rms: Array(seconds * 10).fill(0.1) }, cursor: [] },
  };
}

function edit(id: string, takeId: string, updatedAt: number) {
  return {
    id,
    title: "Three cheap upgrades",
    createdAt: updatedAt,
    updatedAt,
    aspect: "16:9",
    clips: [{ id: "c-" + id, takeId, manualCuts: [], restored: [] }],
    overlays: [],
    music: null,
    captions: { on: false, style: "bar" },
    cleanup: { fillers: true, pauses: true, retakes: true },
    audio: { preset: "natural", denoise: false, normalize: true },
    voiceovers: [],
  };
}

test("edits of one script tell apart on the Studio home: each card shows its length, and a new title stays", async () => {
  await bt.withPage(
    async (page) => {
      await page.goto(bt.served.origin + "/studio");
      await page.getByRole("heading", { name: "Studio" }).waitFor();
      const now = Date.now();
      await page.evaluate(putStudioRecords, {
        takes: [take("t-short", 12), take("t-long", 95)],
        projects: [edit("e-short", "t-short", now - 1000), edit("e-long", "t-long", now)],
      });
      await page.reload();
      const cards = page.locator(".st-card");
      await expect.poll(() => cards.count()).toBe(2);
      const lines = await page.locator(".st-card-line").allInnerTexts();
      expect(lines.map((l) => l.replace(/ · edited .*$/, ""))).toEqual(["16:9 · 01:35", "16:9 · 00:12"]);

      // Renamed in the editor, the edit keeps its own title; its take keeps the script's.
      await cards.filter({ hasText: "00:12" }).getByRole("link").click();
      const title = page.getByRole("textbox", { name: "Title" });
      await title.fill("Upgrades, the short cut");
      await page.getByRole("link", { name: "‹ Studio" }).click();
      await page.getByText("Upgrades, the short cut").waitFor();
      await page.reload();
      const renamed = page.locator(".st-card").filter({ hasText: "Upgrades, the short cut" });
      await renamed.waitFor();
      expect(await renamed.locator(".st-card-line").innerText()).toMatch(/^16:9 · 00:12 · edited /);
      expect(await page.locator(".st-take-row").filter({ hasText: "Three cheap upgrades" }).count()).toBe(2);
    },
    { viewport: { width: 1280, height: 800 } },
  );
});

/** Boxes of the notices and of what they must not cover, as the page shows them. */
function noticeBoxes(page: Page) {
  return page.evaluate(() => {
    const out: { name: string; left: number; top: number; right: number; bottom: number }[] = [];
    const sel =
      ".tb-notices > *, .tb-crew-stack > *, .page-restarted, .tb-toast, .tb-banner, .tb-top .tb-back, .tb-status, .tb-preview";
    for (const el of document.querySelectorAll<HTMLElement>(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const name = el.className + ": " + (el.textContent ?? "").trim().slice(0, 30);
      if (out.some((o) => o.name === name)) continue;
      out.push({ name, left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    }
    return out;
  });
}

function overlaps(boxes: Awaited<ReturnType<typeof noticeBoxes>>): string[] {
  const out: string[] = [];
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push(a.name + " / " + b.name);
    }
  return out;
}

test.each(VIEWPORTS)("at $width×$height the reopened page's note and the take's notices stand apart, and the note goes by itself", async (viewport) => {
  await bt.withPage(
    async (page) => {
      await page.clock.install();
      // The window reopened the page mid-take: the take's place was kept.
      await page.addInitScript(() =>
        localStorage.setItem(
          "norvela.take",
          JSON.stringify({ scriptId: "tablet-sample", title: "Three", cursor: 40, elapsedMs: 9000, savedAt: Date.now() }),
        ),
      );
      await page.goto(bt.served.origin + "/prompter/play/tablet-sample?restarted=1");
      const note = page.getByRole("status").filter({ hasText: "The page stopped and was reopened" });
      const picked = page.getByRole("status").filter({ hasText: "Picked up where you left off" });
      await note.waitFor();
      await picked.waitFor();
      const boxes = await noticeBoxes(page);
      expect(boxes.length).toBeGreaterThanOrEqual(4);
      expect(overlaps(boxes)).toEqual([]);

      // It says nothing that needs an answer: after a while it goes; the take's own notice stays.
      await page.clock.runFor(21_000);
      await note.waitFor({ state: "detached" });
      expect(await picked.count()).toBe(1);
      // Carrying on answers the other: it goes once the take reads again.
      await page.getByRole("button", { name: "Resume" }).click();
      await picked.waitFor({ state: "detached" });
    },
    { viewport },
  );
}, 90_000);

test("the reopened page's note goes with the screen it came up on", async () => {
  await bt.withPage(async (page) => {
    await page.goto(bt.served.origin + "/prompter?restarted=1");
    const note = page.getByRole("status").filter({ hasText: "The page stopped and was reopened" });
    await note.waitFor();
    await page.getByRole("link", { name: /Settings/ }).first().click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await note.count()).toBe(0);
  });
});
