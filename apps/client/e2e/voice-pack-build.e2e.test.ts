// A build made without the voice pack says so where a build with one offers "Download", and
// each screen says it once: the settings card, the prompter's voice banner (before and after a
// take, on a laptop and a phone) and the Studio's note on a take without a transcript.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { voicePackBuilds } from "./harness";
import { putStudioRecords } from "./fixtures/studioRecords";

const SENTENCE = "This build of Norvela came without the speech model, so voice tracking isn’t available in it.";
const NEXT_TIME = "Use Voice mode next time to cut by word.";

const both = voicePackBuilds();

/** A take without heard words and an edit of it, as a take recorded in Auto leaves them. */
const SILENT = {
  takes: [
    {
      id: "t-auto",
      scriptId: "s",
      title: "Auto take",
      scriptBody: "",
      createdAt: Date.now(),
      duration: 10,
      mime: "video/webm",
      width: 640,
      height: 360,
      size: 1000,
      status: "ready",
      timeline: { duration: 10, words: [], levels: { step: 0.1, rms: Array(100).fill(0.1) }, cursor: [] },
    },
  ],
  projects: [
    {
      id: "e-auto",
      title: "Auto edit",
      createdAt: 1,
      updatedAt: 1,
      aspect: "16:9",
      clips: [{ id: "c", takeId: "t-auto", manualCuts: [], restored: [] }],
      overlays: [],
      music: null,
      captions: { on: false, style: "bar" },
      cleanup: { fillers: true, pauses: true, retakes: true },
      audio: { preset: "natural", denoise: false, normalize: true },
      voiceovers: [],
    },
  ],
};

const visibleText = (page: Page, text: string) =>
  page.getByText(text, { exact: false }).filter({ visible: true }).count();

test.each([
  { voicePack: true, width: 1180, height: 900 },
  { voicePack: false, width: 1280, height: 800 },
  { voicePack: false, width: 390, height: 844 },
])("voice pack in the build: $voicePack, at $width×$height", async ({ voicePack, width, height }) => {
  const served = both.served(voicePack);
  const ctx = await both.browser.newContext({ viewport: { width, height } });
  try {
    const page = await ctx.newPage();
    await page.goto(served.origin + "/prompter/settings");
    const card = page.getByRole("region", { name: "Voice pack" });
    await card.getByText("NOT INSTALLED").waitFor();
    expect(await card.getByRole("button").count()).toBe(voicePack ? 1 : 0);
    expect(await card.getByRole("button", { name: "Download" }).count()).toBe(voicePack ? 1 : 0);
    expect(await card.getByText(SENTENCE).count()).toBe(voicePack ? 0 : 1);
    // The download's own promise only where there is a download.
    expect(await card.getByText("so it needs this one-time download", { exact: false }).count()).toBe(
      voicePack ? 1 : 0,
    );

    // The prompter's banner: a download offer, or one message saying what this build does instead.
    await page.goto(served.origin + "/prompter/play/tablet-sample");
    const banner = page
      .getByRole("status")
      .filter({ hasText: voicePack ? "Voice tracking needs the free voice pack" : SENTENCE });
    await banner.waitFor();
    if (voicePack) {
      expect(await banner.innerText()).toContain("Auto-scroll at 150 wpm for now.");
      expect(await banner.getByRole("button", { name: "Download" }).count()).toBe(1);
    } else {
      expect((await banner.innerText()).replace(/\s+/g, " ").trim()).toBe(SENTENCE + " Auto-scroll at 150 wpm.");
      expect(await banner.getByRole("button").count()).toBe(0);
    }
    expect(await visibleText(page, "voice pack")).toBe(voicePack ? 1 : 0);

    if (!voicePack) {
      // A take: Start reads in Auto; after it the screen is the Auto screen, without the banner.
      await page.getByRole("button", { name: "Start" }).click();
      await page.locator(".tb-count").click();
      await page.locator(".tb-count").waitFor({ state: "detached" });
      await page.locator(".pill-auto").waitFor();
      expect(await visibleText(page, SENTENCE)).toBe(0);
      await page.locator(".pr-para").first().click();
      await page.getByRole("button", { name: "End take" }).click();
      await page.getByRole("button", { name: "Start" }).waitFor();
      const mode = page.getByRole("group", { name: "Mode" });
      await expect.poll(() => mode.getByRole("button", { name: "Auto" }).getAttribute("aria-pressed")).toBe("true");
      expect(await visibleText(page, SENTENCE)).toBe(0);
      expect(await page.locator(".tb-banner").count()).toBe(0);
      // ... as a fresh session in Auto shows it.
      await page.reload();
      await page.getByRole("button", { name: "Start" }).waitFor();
      expect(await page.locator(".tb-banner").count()).toBe(0);
    }

    // The Studio's note on a take without words suggests Voice mode only where there is one.
    await page.goto(served.origin + "/studio");
    await page.getByRole("heading", { name: "Studio" }).waitFor();
    await page.evaluate(putStudioRecords, SILENT);
    await page.goto(served.origin + "/studio/e-auto");
    const note = page.getByText("No transcript for this take", { exact: false });
    await note.waitFor();
    expect((await note.innerText()).includes(NEXT_TIME)).toBe(voicePack);
  } finally {
    await ctx.close();
  }
});
