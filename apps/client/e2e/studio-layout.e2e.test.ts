// The Studio's pages measured in Chromium: the editor fits a laptop window with its transcript
// in view, the transcript is one Tab stop walked with the arrow keys, a take without words
// offers nothing to tap, the home's storage line and take rows, and tooltips that go with
// their page.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest, pathOf } from "./harness";
import { putStudioRecords } from "./fixtures/studioRecords";
import { FULL_CLIP_EDIT, selectClipAndLook } from "./fixtures/editorFit";

const bt = browserTest();

const SPEECH =
  "so today I want to show you how the new editor works and why the transcript is the place where you do most of the cutting before you export it";
const WORDS = SPEECH.split(" ");

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Rec = Record<string, any>;

function take(id: string, words: readonly string[], over: Rec = {}): Rec {
  const duration = words.length * 0.4 + 1;
  return {
    id,
    scriptId: "s",
    title: "Morning take",
    scriptBody: words.join(" "),
    createdAt: Date.now(),
    duration,
    mime: "video/webm",
    width: 640,
    height: 360,
    size: 5_000_000,
    status: "ready",
    timeline: {
      duration,
      words: words.map((w, k) => ({ w, t: 0.5 + k * 0.4 })),
      levels: { step: 0.1, rms: Array.from({ length: Math.ceil(duration * 10) }, () => 0.1) },
      // The prompter's cursor passing each word as it was said, which gives the captions.
      cursor: [[0, 0], ...words.map((_, k) => [0.8 + k * 0.4, k + 1])],
    },
    ...over,
  };
}

const project = (id: string, takeId: string): Rec => ({
  id,
  title: "Morning edit",
  createdAt: 1,
  updatedAt: 1,
  aspect: "16:9",
  clips: [{ id: "c-" + id, takeId, manualCuts: [], restored: [] }],
  overlays: [],
  music: null,
  captions: { on: true, style: "bar" },
  cleanup: { fillers: true, pauses: true, retakes: true },
  audio: { preset: "natural", denoise: false, normalize: true },
  voiceovers: [],
});

/** Writes takes and edits straight into the Studio database, as an earlier visit left them. */
async function seed(page: Page, takes: Rec[], projects: Rec[]) {
  await page.goto(bt.served.origin + "/studio");
  await page.getByRole("heading", { name: "Studio" }).waitFor();
  await page.evaluate(putStudioRecords, { takes, projects });
}

/**
 * Words of the transcript cut off by the window or by a box around them that clips; with
 * `ownBox`, words below the transcript's own scrolling box count as reachable.
 */
function hiddenWords(page: Page, inWindow: boolean, ownBox = false): Promise<string[]> {
  return page.evaluate(
    ([inWindow, ownBox]) => {
      const out: string[] = [];
      for (const w of document.querySelectorAll<HTMLElement>(".st-word")) {
        let r = w.getBoundingClientRect();
        let cut = false;
        for (let a = w.parentElement; a && !cut; a = a.parentElement) {
          if (getComputedStyle(a).overflowY === "visible") continue;
          if (ownBox && a.classList.contains("st-transcript-words")) {
            // Reachable by scrolling that box: from here on the box itself must show whole.
            r = a.getBoundingClientRect();
            continue;
          }
          const b = a.getBoundingClientRect();
          cut = r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5;
        }
        if (inWindow && (r.top < 0 || r.bottom > innerHeight + 0.5)) cut = true;
        if (cut) out.push(w.textContent ?? "");
      }
      return out;
    },
    [inWindow, ownBox] as const,
  );
}

test.each([
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
])("the editor at $width×$height shows the whole transcript and every lane", async (viewport) => {
  await bt.withPage(
    async (page) => {
      await seed(page, [take("t-fit", WORDS)], [project("e-fit", "t-fit")]);
      await page.goto(bt.served.origin + "/studio/e-fit");
      await page.locator(".st-word").first().waitFor();
      expect(await page.locator(".st-word").count()).toBe(WORDS.length);
      const laptop = viewport.width >= 1000;
      // On a laptop the page doesn't scroll: every lane is in the window, and every word is in
      // the transcript's own scrolling box, under clean-up and voice shown whole.
      expect(await hiddenWords(page, laptop, laptop)).toEqual([]);
      if (!laptop) return;
      const box = page.locator(".st-transcript-words");
      await box.evaluate((b) => (b.scrollTop = b.scrollHeight));
      await page.getByRole("button", { name: "it", exact: true }).last().waitFor();
      const last = (await page.locator(".st-word").last().boundingBox())!;
      const boxRect = (await box.boundingBox())!;
      expect(last.y + last.height).toBeLessThanOrEqual(boxRect.y + boxRect.height + 0.5);
      const fit = await page.evaluate(() => ({
        page: document.documentElement.scrollHeight,
        lanes: [...document.querySelectorAll("[data-lane]")].map((l) => l.getBoundingClientRect().bottom),
        transcript: document.querySelector(".st-transcript-words")!.getBoundingClientRect().height,
      }));
      expect(fit.page).toBeLessThanOrEqual(viewport.height);
      expect(fit.lanes).toHaveLength(6);
      for (const bottom of fit.lanes) expect(bottom).toBeLessThanOrEqual(viewport.height);
      // The transcript has room for several lines of words, not one.
      expect(fit.transcript).toBeGreaterThanOrEqual(70);
    },
    { viewport },
  );
});

/** Controls and texts of the side column cut off by the window or by a box around them that clips. */
function hiddenInSide(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const sel = ".st-side h3, .st-side button:not(.st-word), .st-side label, .st-side .st-note, .st-side .st-trimmed";
    for (const el of document.querySelectorAll<HTMLElement>(sel)) {
      const r = el.getBoundingClientRect();
      let cut = r.height === 0 || r.top < 0 || r.bottom > innerHeight + 0.5;
      for (let a = el.parentElement; a && !cut; a = a.parentElement) {
        if (getComputedStyle(a).overflowY === "visible") continue;
        const b = a.getBoundingClientRect();
        cut = r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5;
      }
      if (cut) out.push((el.textContent ?? "").trim().slice(0, 40));
    }
    return out;
  });
}

test.each([
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
])(
  "at $width×$height the side column shows clean-up and voice whole, with or without a transcript",
  async (viewport) => {
    const laptop = viewport.width >= 1000;
    await bt.withPage(
      async (page) => {
        const silent = take("t-quiet", [], { scriptBody: "", timeline: { ...take("x", []).timeline, duration: 30 } });
        await seed(page, [silent, take("t-talk", WORDS)], [project("e-quiet", "t-quiet"), project("e-talk", "t-talk")]);
        for (const id of ["e-quiet", "e-talk"]) {
          await page.goto(bt.served.origin + "/studio/" + id);
          await page.getByRole("switch", { name: /Even out loudness/ }).waitFor();
          if (id === "e-quiet") await page.getByText("No transcript for this take", { exact: false }).waitFor();
          else await page.locator(".st-word").first().waitFor();
          if (laptop) {
            expect(await hiddenInSide(page)).toEqual([]);
            const fit = await page.evaluate(() => ({
              page: document.documentElement.scrollHeight,
              lanes: [...document.querySelectorAll("[data-lane]")].map((l) => l.getBoundingClientRect().bottom),
            }));
            expect(fit.page).toBeLessThanOrEqual(viewport.height);
            expect(fit.lanes).toHaveLength(6);
            for (const bottom of fit.lanes) expect(bottom).toBeLessThanOrEqual(viewport.height);
          } else {
            // A phone scrolls the page: each control is reached by scrolling to it, never cut by a box.
            for (const name of ["Reduce background noise", "Even out loudness"]) {
              const box = page.getByText(name, { exact: true });
              await box.scrollIntoViewIfNeeded();
              expect(await hiddenInSide(page).then((h) => h.filter((t) => t.includes(name)))).toEqual([]);
            }
          }
        }
      },
      { viewport },
    );
  },
);

test.each([
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
])("with a clip selected at $width×$height, the side column and the clip's panel show whole", async (viewport) => {
  const laptop = viewport.width >= 1000;
  await bt.withPage(
    async (page) => {
      await page.goto(bt.served.origin + "/studio");
      await page.getByRole("heading", { name: "Studio" }).waitFor();
      await page.evaluate(putStudioRecords, FULL_CLIP_EDIT);
      await page.goto(bt.served.origin + "/studio/e-full");
      await page.getByRole("switch", { name: /Even out loudness/ }).waitFor();
      if (!laptop) await page.locator(".st-clip").first().scrollIntoViewIfNeeded();
      const fit = await page.evaluate(selectClipAndLook, "Screen walk-through");
      // The panel of a screen take with a further camera: fit, computer sound, moves and the camera's own row.
      const panel = page.locator(".st-inspector").filter({ hasText: "Screen walk-through" });
      for (const name of ["Whole screen", "Fill frame", "+ Camera", "← Earlier", "Remove from edit"])
        expect(await panel.getByRole("button", { name, exact: true }).count()).toBeGreaterThan(0);
      await panel.getByText("Computer sound").waitFor();
      await panel.getByText("Camera 2", { exact: true }).waitFor();
      expect(fit.side).toBeGreaterThan(10);
      expect(fit.inspector).toBeGreaterThan(8);
      if (laptop) {
        // Nothing scrolls the page and nothing is cut: the transcript keeps room for lines of words.
        expect(fit.cut).toEqual([]);
        expect(fit.pageHeight).toBeLessThanOrEqual(viewport.height);
        expect(fit.transcript).toBeGreaterThanOrEqual(70);
      } else {
        // A phone scrolls the page; each control is reached by scrolling, never cut by a box.
        const cutByBox = await page.evaluate(() => {
          const out: string[] = [];
          for (const el of document.querySelectorAll<HTMLElement>(".st-inspector button, .st-side button:not(.st-word)")) {
            const r = el.getBoundingClientRect();
            for (let a = el.parentElement; a; a = a.parentElement) {
              if (a === document.body || getComputedStyle(a).overflowY === "visible") continue;
              const b = a.getBoundingClientRect();
              if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) out.push(el.textContent ?? "");
            }
          }
          return out;
        });
        expect(cutByBox).toEqual([]);
      }
    },
    { viewport },
  );
});

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return { word: el?.classList.contains("st-word") ?? false, text: el?.textContent ?? "", cls: el?.className ?? "" };
  });

test("the transcript is one Tab stop walked with the arrow keys, also for an hour-long take", async () => {
  const HOUR_WORDS = Array.from({ length: 9000 }, (_, k) => WORDS[k % WORDS.length]);
  await bt.withPage(
    async (page) => {
      await seed(
        page,
        [take("t-keys", WORDS), take("t-hour", HOUR_WORDS, { title: "Long take" })],
        [project("e-keys", "t-keys"), project("e-hour", "t-hour")],
      );
      await page.goto(bt.served.origin + "/studio/e-keys");
      await page.locator(".st-word").first().waitFor();

      // Into the transcript from the tap mode buttons: one press reaches the first word ...
      await page.getByRole("button", { name: "Tap to play" }).focus();
      await page.keyboard.press("Tab");
      expect(await focused(page)).toMatchObject({ word: true, text: "so" });
      // ... and one more leaves it, for the timeline.
      await page.keyboard.press("Tab");
      expect((await focused(page)).word).toBe(false);
      expect(await page.evaluate(() => !!document.activeElement?.closest(".st-timeline"))).toBe(true);
      await page.keyboard.press("Shift+Tab");
      expect(await focused(page)).toMatchObject({ word: true, text: "so" });

      // Arrows move word to word; Enter cuts, Space restores, and Space doesn't start playing.
      for (const key of ["ArrowRight", "ArrowRight", "ArrowRight"]) await page.keyboard.press(key);
      expect((await focused(page)).text).toBe("want");
      await page.keyboard.press("Enter");
      await expect.poll(async () => (await focused(page)).cls).toContain("cut");
      await page.keyboard.press("Space");
      await expect.poll(async () => (await focused(page)).cls).not.toContain("cut");
      expect(await page.getByRole("button", { name: "Play", exact: true }).count()).toBe(1);
      await page.keyboard.press("ArrowLeft");
      expect((await focused(page)).text).toBe("i");
      await page.keyboard.press("End");
      expect((await focused(page)).text).toBe("it");
      await page.keyboard.press("ArrowRight");
      expect((await focused(page)).text).toBe("it");
      await page.keyboard.press("Home");
      await page.keyboard.press("ArrowDown");
      expect((await focused(page)).text).toBe("today");
      // Leaving and coming back returns to the word last used; there is still one stop.
      await page.keyboard.press("Tab");
      await page.keyboard.press("Shift+Tab");
      expect((await focused(page)).text).toBe("today");
      expect(await page.locator('.st-word[tabindex="0"]').count()).toBe(1);
      expect(await page.getByRole("toolbar", { name: "Transcript" }).count()).toBe(1);

      // An hour of words is still one stop between the tap mode buttons and the timeline.
      await page.goto(bt.served.origin + "/studio/e-hour");
      await page.locator(".st-word").first().waitFor();
      expect(await page.locator(".st-word").count()).toBe(HOUR_WORDS.length);
      await page.getByRole("button", { name: "Tap to play" }).focus();
      await page.keyboard.press("Tab");
      expect((await focused(page)).word).toBe(true);
      await page.keyboard.press("End");
      expect((await focused(page)).text).toBe("it");
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest(".st-timeline"))).toBe(true);
    },
    { viewport: { width: 1280, height: 800 } },
  );
}, 120_000);

test("a take without words or pauses offers no tapping and no captions box", async () => {
  await bt.withPage(
    async (page) => {
      const silent = take("t-none", [], { scriptBody: "" });
      await seed(page, [silent], [project("e-none", "t-none")]);
      await page.goto(bt.served.origin + "/studio/e-none");
      await page.getByText("No transcript for this take", { exact: false }).waitFor();
      expect(await page.getByRole("button", { name: "Tap to cut" }).count()).toBe(0);
      expect(await page.getByRole("button", { name: "Tap to play" }).count()).toBe(0);
      expect(await page.getByRole("checkbox", { name: "Captions" }).count()).toBe(0);
      expect(await page.getByRole("group", { name: "Caption style" }).count()).toBe(0);

      // With words, both come back.
      await seed(page, [take("t-some", WORDS)], [project("e-some", "t-some")]);
      await page.goto(bt.served.origin + "/studio/e-some");
      await page.getByRole("button", { name: "Tap to cut" }).waitFor();
      expect(await page.getByRole("checkbox", { name: "Captions" }).isChecked()).toBe(true);
    },
    { viewport: { width: 1280, height: 800 } },
  );
});

test("the home's storage line is read again after the first paint and after each change", async () => {
  await bt.withPage(
    async (page, ctx) => {
      // The browser's first answer after it starts is stale; later ones are what the store holds.
      await ctx.addInitScript(() => {
        const w = window as unknown as { __usage: number; __asks: number };
        w.__usage = 5_000_000;
        w.__asks = 0;
        navigator.storage.estimate = async () => ({ usage: w.__asks++ === 0 ? 1_000 : w.__usage, quota: 1e10 });
      });
      await seed(page, [take("t-size", WORDS)], []);
      await page.reload();
      await page.getByText("5 MB used on this device").waitFor();
      await page.getByText("Morning take").waitFor();

      await page.evaluate(() => ((window as unknown as { __usage: number }).__usage = 2_000));
      page.once("dialog", (d) => void d.accept());
      await page.getByRole("button", { name: "Delete" }).click();
      await page.getByText("No takes yet").waitFor();
      await page.getByText("2 KB used on this device").waitFor();
    },
    { viewport: { width: 1280, height: 800 } },
  );
});

test("Delete on a take row lines up with Edit and Download", async () => {
  await bt.withPage(
    async (page) => {
      await seed(page, [take("t-row", WORDS)], []);
      await page.reload();
      const row = page.locator(".st-take-row");
      await row.waitFor();
      const mid = async (name: string) => {
        const b = (await row.getByRole("button", { name, exact: true }).boundingBox())!;
        return { mid: b.y + b.height / 2, height: b.height };
      };
      const edit = await mid("Edit");
      for (const name of ["Download", "Delete"]) {
        const other = await mid(name);
        expect(Math.abs(other.mid - edit.mid)).toBeLessThanOrEqual(0.5);
        expect(Math.abs(other.height - edit.height)).toBeLessThanOrEqual(0.5);
      }
    },
    { viewport: { width: 1280, height: 800 } },
  );
});

test("a Studio tooltip is the page's own and goes with its page", async () => {
  await bt.withPage(
    async (page) => {
      await page.goto(bt.served.origin + "/studio");
      const TIP = "Have a script read by AI voices: a narration, or a podcast with a voice for each speaker";
      const link = page.getByRole("link", { name: "🎧 Narrate a script or make a podcast" });
      await link.hover();
      const tip = page.getByRole("tooltip");
      await tip.waitFor();
      expect(await tip.textContent()).toBe(TIP);
      // No window tooltip on top of it; the text stays the link's description.
      expect(await link.getAttribute("title")).toBeNull();
      expect(await link.getAttribute("aria-description")).toBe(TIP);

      // Moving away hides it and gives the title back.
      await page.mouse.move(5, 700);
      await tip.waitFor({ state: "detached" });
      expect(await link.getAttribute("title")).toBe(TIP);

      // Shown again and then followed: the next page has no tooltip left over.
      await link.hover();
      await tip.waitFor();
      await link.click();
      await expect.poll(() => pathOf(page)).toBe("/machine/packs");
      expect(await page.getByRole("tooltip").count()).toBe(0);
      expect(await page.getByText(TIP).count()).toBe(0);
    },
    { viewport: { width: 1280, height: 800 } },
  );
});
