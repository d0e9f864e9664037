// The reader's main road in Chromium, as a new user takes it: the scripts page,
// the sample script, the countdown, reading with the simulated speaker, pause and
// resume, leaving mid-take and coming back, keys, and a desk's "golive".
import { describe, expect, test } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { browserTest } from "./harness";

const app = browserTest({ context: { viewport: { width: 1180, height: 820 } } });

const withContext = app.withContext;

const SAMPLE_TITLE = "Three cheap upgrades that fixed my 3D printer";

/** Read words, paragraph by paragraph, and the total: the view marks every read token. */
async function readMarks(page: Page) {
  return page.evaluate(() => {
    const paras = Array.from(document.querySelectorAll(".pr-para"));
    const perPara = paras.map((p) => p.querySelectorAll(".pr-w.pr-s").length);
    const total = document.querySelectorAll(".pr-w").length;
    return { read: perPara.reduce((a, b) => a + b, 0), perPara, total };
  });
}

const pathOf = (page: Page) => new URL(page.url()).pathname;

/** Opens the reader as a new user with the simulated speaker switched on in the developer panel. */
async function openWithSimulatedSpeaker(ctx: BrowserContext): Promise<Page> {
  const page = await ctx.newPage();
  await page.clock.install();
  await page.goto(app.served.origin + "/prompter?dev=1");
  await page.getByRole("region", { name: "Developer panel" }).getByText("Simulated speaker").click();
  await page.getByRole("region", { name: "Developer panel" }).getByRole("button", { name: "close" }).click();
  return page;
}

async function pickSample(page: Page) {
  await page.getByRole("button", { name: new RegExp(SAMPLE_TITLE) }).first().click();
  await page.getByRole("button", { name: "Send to prompter" }).click();
  await expect.poll(() => pathOf(page)).toBe("/prompter/play/tablet-sample");
}

describe("reading a script", () => {
  test("a new user picks the sample, counts down 3, 2, 1 and the simulated speaker reads it to the end", async () => {
    await withContext(async (ctx) => {
      const page = await openWithSimulatedSpeaker(ctx);
      await page.getByRole("heading", { name: "Scripts" }).waitFor();
      await pickSample(page);
      await page.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Voice" }).waitFor();
      expect(await page.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Voice" }).getAttribute("aria-pressed")).toBe("true");

      await page.getByRole("button", { name: "Start" }).click();
      const number = page.locator(".tb-count .tb-count-num");
      await expect.poll(() => number.innerText()).toBe("3");
      await expect(page.locator(".tb-count-cap").innerText()).resolves.toBe("VOICE TRACKING STARTS ON YOUR FIRST WORD");
      await page.clock.runFor(1000);
      await expect.poll(() => number.innerText()).toBe("2");
      await page.clock.runFor(1000);
      await expect.poll(() => number.innerText()).toBe("1");
      await page.clock.runFor(1000);
      await page.locator(".tb-count").waitFor({ state: "detached" });
      await expect.poll(() => page.locator(".tb-status .pill").innerText()).toContain("LISTENING");

      // The speaker reads; every paragraph gets read, in order, up to the last word.
      const total = (await readMarks(page)).total;
      const firstFull: number[] = [];
      for (let i = 0; i < 400; i++) {
        await page.clock.runFor(500);
        const m = await readMarks(page);
        const paraSizes = await page.evaluate(() =>
          Array.from(document.querySelectorAll(".pr-para")).map((p) => p.querySelectorAll(".pr-w").length),
        );
        m.perPara.forEach((n, p) => {
          if (n > 0 && firstFull[p] === undefined) firstFull[p] = i;
        });
        if (m.read === total) {
          expect(m.perPara).toEqual(paraSizes);
          break;
        }
      }
      expect((await readMarks(page)).read).toBe(total);
      expect(firstFull).toHaveLength(await page.locator(".pr-para").count());
      expect(firstFull.length).toBeGreaterThan(1);
      expect([...firstFull].sort((a, b) => a - b)).toEqual(firstFull);
      await expect.poll(() => page.locator(".tb-progress-fill").evaluate((el) => (el as HTMLElement).style.width)).toBe("100%");
      // Reaching the end does not end the take.
      expect(await page.locator(".tb-hint").innerText()).toBe("TAP FOR CONTROLS");
    });
  }, 120_000);

  test("pause and resume keep the place; leaving mid-take offers the unfinished take and resumes at its cursor", async () => {
    await withContext(async (ctx) => {
      const page = await openWithSimulatedSpeaker(ctx);
      // Only the test moves the page's time: on a busy machine the speaker would otherwise read on (or
      // start a line again) between reading the place and pressing Pause.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await pickSample(page);
      await page.getByRole("button", { name: "Start" }).click();
      await page.clock.runFor(3000);
      await page.clock.runFor(12_000);
      const at = (await readMarks(page)).read;
      expect(at).toBeGreaterThan(5);

      // Controls come back with a tap on the text; Pause holds the place.
      await page.locator(".pr").click({ position: { x: 500, y: 400 } });
      await page.getByRole("button", { name: "Pause" }).click();
      const paused = (await readMarks(page)).read;
      expect(paused).toBeGreaterThanOrEqual(at);
      await page.clock.runFor(10_000);
      expect((await readMarks(page)).read).toBe(paused);
      expect(await page.locator(".tb-status .pill").innerText()).toContain("PAUSED");
      await page.getByRole("button", { name: "Resume" }).click();
      await page.clock.runFor(6000);
      const resumed = (await readMarks(page)).read;
      expect(resumed).toBeGreaterThan(paused);

      // Leaving while live asks first; "Leave" pauses and goes.
      await page.goBack();
      const dialog = page.getByRole("alertdialog", { name: "Leave this take?" });
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Keep going" }).click();
      await dialog.waitFor({ state: "detached" });
      expect(pathOf(page)).toBe("/prompter/play/tablet-sample");
      await page.goBack();
      await dialog.getByRole("button", { name: "Leave" }).click();
      await expect.poll(() => pathOf(page)).toBe("/prompter");
      const left = await page.evaluate(() => JSON.parse(localStorage.getItem("norvela.take") || "null"));
      expect(left).toMatchObject({ scriptId: "tablet-sample", title: SAMPLE_TITLE });
      expect(left.cursor).toBeGreaterThan(0);

      const card = page.getByRole("button", { name: new RegExp("Resume “" + SAMPLE_TITLE + "”") });
      await card.waitFor();
      expect(await card.innerText()).toMatch(/UNFINISHED TAKE · \d\d:\d\d/);
      await card.click();
      await expect.poll(() => pathOf(page)).toBe("/prompter/play/tablet-sample");
      const banner = page.getByRole("status").filter({ hasText: "Picked up where you left off:" });
      await banner.waitFor();
      expect(await banner.innerText()).toMatch(/Picked up where you left off: ¶\d · \d\d:\d\d\./);
      await expect.poll(async () => {
        const m = await readMarks(page);
        return m.read;
      }).toBe(await page.evaluate(() => {
        // Words read before the stored cursor: every token before it is marked.
        return JSON.parse(localStorage.getItem("norvela.take") || "null").cursor as number;
      }));
      expect(await page.locator(".tb-status .pill").innerText()).toContain("PAUSED");
      await page.getByRole("button", { name: "Resume" }).click();
      await page.clock.runFor(5000);
      expect((await readMarks(page)).read).toBeGreaterThan(left.cursor);
    });
  }, 120_000);
});

describe("keys", () => {
  test("arrows move by paragraphs and change the pace, the space bar starts and pauses, b held goes to the top", async () => {
    await withContext(async (ctx) => {
      const page = await ctx.newPage();
      await page.clock.install();
      await page.goto(app.served.origin + "/prompter/play/tablet-sample");
      await page.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Auto" }).click();
      await page.getByText("150 wpm", { exact: true }).waitFor();
      const firstOf = async (p: number) =>
        page.evaluate((p) => {
          const paras = Array.from(document.querySelectorAll(".pr-para"));
          let k = 0;
          for (let i = 0; i < p; i++) k += paras[i].querySelectorAll(".pr-w").length;
          return k;
        }, p);

      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      await expect.poll(async () => (await readMarks(page)).read).toBe(await firstOf(2));
      await page.keyboard.press("ArrowLeft");
      await expect.poll(async () => (await readMarks(page)).read).toBe(await firstOf(1));
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      await page.getByText("170 wpm", { exact: true }).waitFor();
      await page.keyboard.press("ArrowDown");
      await page.getByText("160 wpm", { exact: true }).waitFor();

      await page.keyboard.press(" ");
      await expect.poll(() => page.locator(".tb-count-cap").innerText()).toBe("AUTO-SCROLL STARTS AT 160 WPM");
      await page.clock.runFor(3000);
      await page.clock.runFor(3000); // 160 wpm: a beat every 375 ms
      const moved = (await readMarks(page)).read;
      expect(moved).toBeGreaterThan(await firstOf(1));
      await page.keyboard.press(" ");
      await expect.poll(() => page.locator(".tb-status .pill").innerText()).toContain("PAUSED");
      await page.clock.runFor(3000);
      expect((await readMarks(page)).read).toBe(moved);

      // A tap of "b" does nothing; holding it 0.6 s returns to the top.
      await page.keyboard.down("b");
      await page.clock.runFor(500);
      await page.keyboard.up("b");
      await page.clock.runFor(1000);
      expect((await readMarks(page)).read).toBe(moved);
      await page.keyboard.down("b");
      await page.clock.runFor(600);
      await page.keyboard.up("b");
      await expect.poll(async () => (await readMarks(page)).read).toBe(0);
    });
  }, 60_000);
});

describe("remote start", () => {
  test("a reader page receiving golive from a desk page opens the script and starts; it reports its state to its desk", async () => {
    await withContext(async (ctx) => {
      await ctx.addInitScript(() => {
        if (!localStorage.getItem("norvela.tab.pairing")) {
          localStorage.setItem("norvela.tab.pairing", JSON.stringify({ deskId: "desk-e2e", deskName: "Studio Mac", lastSync: 0 }));
        }
      });
      const reader = await ctx.newPage();
      await reader.goto(app.served.origin + "/prompter");
      await reader.getByRole("heading", { name: "Scripts" }).waitFor();

      const desk = await ctx.newPage();
      await desk.goto(app.served.origin + "/app");
      await expect.poll(() => pathOf(desk)).toBe("/app");
      await desk.waitForLoadState("load");
      await desk.evaluate(() => {
        const ch = new BroadcastChannel("norvela-link");
        const w = window as unknown as { states: unknown[]; ch: BroadcastChannel };
        w.states = [];
        w.ch = ch;
        ch.onmessage = (e) => {
          if (e.data?.type === "state" && e.data.to === "desk-e2e") w.states.push(e.data.state);
        };
        ch.postMessage({
          type: "cmd",
          cmd: { action: "golive", scriptId: "tablet-sample" },
          from: "desk-e2e",
          mid: "golive-1",
        });
      });

      await expect.poll(() => pathOf(reader)).toBe("/prompter/play/tablet-sample");
      await expect.poll(() => new URL(reader.url()).search).toBe("");
      await reader.locator(".tb-count").waitFor();
      await reader.locator(".tb-hint").waitFor({ timeout: 10_000 });
      expect(await reader.locator(".tb-status .pill").innerText()).toMatch(/AUTO · 150 WPM|LISTENING/);

      // The desk hears the state, now and every second.
      const states = () => desk.evaluate(() => (window as unknown as { states: any[] }).states);
      await expect.poll(async () => (await states()).some((s) => s?.phase === "live"), { timeout: 10_000 }).toBe(true);
      const count = (await states()).length;
      await reader.waitForTimeout(2200);
      expect((await states()).length).toBeGreaterThanOrEqual(count + 2);
      const last = (await states()).at(-1);
      expect(last).toMatchObject({ scriptId: "tablet-sample", title: SAMPLE_TITLE, phase: "live" });
      expect(last.paragraphs).toBe(await reader.locator(".pr-para").count());
      expect(last.totalTokens).toBe(await reader.locator(".pr-w").count());

      // A second golive for the same script while live changes nothing; "end" ends the take.
      await desk.evaluate(() => {
        const w = window as unknown as { ch: BroadcastChannel };
        w.ch.postMessage({ type: "cmd", cmd: { action: "golive", scriptId: "tablet-sample" }, from: "desk-e2e", mid: "golive-2" });
        w.ch.postMessage({ type: "cmd", cmd: { action: "end" }, from: "desk-e2e", mid: "end-1" });
      });
      await expect.poll(async () => (await states()).some((s) => s?.phase === "ended")).toBe(true);

      // Closing the prompter sends a null state.
      await reader.getByRole("link", { name: "‹ Scripts" }).click();
      await expect.poll(async () => (await states()).at(-1)).toBeNull();
    });
  }, 60_000);
});
