// A build made without the voice pack says so where a build with one offers "Download", and
// offers nothing of voice tracking elsewhere: the settings card and the voice settings, the
// prompter's mode (Auto chosen, Voice saying why, on a laptop and a phone) and the Studio's note
// on a take without a transcript.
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

    // The voice settings: there to set with the model, left out (saying why) without it.
    const voice = page.getByRole("region", { name: "Voice", exact: true });
    await voice.getByText("VOICE", { exact: true }).waitFor();
    expect(await voice.getByRole("combobox").count()).toBe(voicePack ? 2 : 0);
    expect(await voice.getByRole("switch", { name: "Wait when I pause" }).count()).toBe(voicePack ? 1 : 0);
    expect(await voice.getByRole("button", { name: "Check mic" }).count()).toBe(voicePack ? 1 : 0);
    expect(await voice.getByText("isn’t in this build", { exact: false }).count()).toBe(voicePack ? 0 : 1);

    // The prompter: a download offer while Voice is chosen, or Auto chosen and nothing to offer.
    await page.goto(served.origin + "/prompter/play/tablet-sample");
    await page.getByRole("button", { name: "Start" }).waitFor();
    const mode = page.getByRole("group", { name: "Mode" });
    const pressed = async () => ({
      voice: await mode.getByRole("button", { name: "Voice" }).getAttribute("aria-pressed"),
      auto: await mode.getByRole("button", { name: "Auto" }).getAttribute("aria-pressed"),
    });
    expect(await pressed()).toEqual(voicePack ? { voice: "true", auto: "false" } : { voice: "false", auto: "true" });
    if (voicePack) {
      const banner = page.getByRole("status").filter({ hasText: "Voice tracking needs the free voice pack" });
      await banner.waitFor();
      expect(await banner.innerText()).toContain("Auto-scroll at 150 wpm for now.");
      expect(await banner.getByRole("button", { name: "Download" }).count()).toBe(1);
      expect(await visibleText(page, "voice pack")).toBe(1);
    } else {
      // Nothing about voice until the reader asks for it; then one message, and Auto stays.
      expect(await page.locator(".tb-banner").count()).toBe(0);
      // Voice says it is unavailable (aria-disabled) but still answers a press with the reason.
      const voiceButton = mode.getByRole("button", { name: "Voice" });
      expect(await voiceButton.getAttribute("aria-disabled")).toBe("true");
      await voiceButton.click({ force: true });
      const banner = page.getByRole("status").filter({ hasText: SENTENCE });
      await banner.waitFor();
      expect((await banner.innerText()).replace(/\s+/g, " ").trim()).toBe(SENTENCE + " Auto-scroll at 150 wpm. OK");
      expect(await pressed()).toEqual({ voice: "false", auto: "true" });
      await banner.getByRole("button", { name: "OK" }).click();
      await banner.waitFor({ state: "detached" });
      expect(await visibleText(page, "voice pack")).toBe(0);

      // A take: Start reads in Auto; after it the screen is the Auto screen, without the banner.
      await page.getByRole("button", { name: "Start" }).click();
      await page.locator(".tb-count").click();
      await page.locator(".tb-count").waitFor({ state: "detached" });
      await page.locator(".pill-auto").waitFor();
      expect(await visibleText(page, SENTENCE)).toBe(0);
      await page.locator(".pr-para").first().click();
      await page.getByRole("button", { name: "End take" }).click();
      await page.getByRole("button", { name: "Start" }).waitFor();
      await expect.poll(() => mode.getByRole("button", { name: "Auto" }).getAttribute("aria-pressed")).toBe("true");
      expect(await visibleText(page, SENTENCE)).toBe(0);
      expect(await page.locator(".tb-banner").count()).toBe(0);
      // ... as a fresh session in Auto shows it.
      await page.reload();
      await page.getByRole("button", { name: "Start" }).waitFor();
      expect(await page.locator(".tb-banner").count()).toBe(0);
      expect(await pressed()).toEqual({ voice: "false", auto: "true" });
    }

    // The Studio's note on a take without words suggests Voice mode only where there is one.
    await page.goto(served.origin + "/studio");
    await page.getByRole("heading", { name: "Studio" }).waitFor();
    await page.evaluate(putStudioRecords, SILENT);
    await page.goto(served.origin + "/studio/e-auto");
    const note = page.getByText("No transcript for this take", { exact: false });
    await note.waitFor();
    expect((await note.innerText()).includes(NEXT_TIME)).toBe(voicePack);
    // Without the model voice tracking was never there to be off.
    expect((await note.innerText()).includes("voice tracking was off")).toBe(voicePack);
    expect((await note.innerText()).includes("voice tracking isn’t in this build")).toBe(!voicePack);
  } finally {
    await ctx.close();
  }
});

test("with the model, the voice settings are stored at once and kept over a reload", async () => {
  const ctx = await both.browser.newContext({ viewport: { width: 1180, height: 900 } });
  try {
    const page = await ctx.newPage();
    await page.goto(both.served(true).origin + "/prompter/settings");
    await page.getByText("Microphone", { exact: true }).waitFor();
    const settings = () => page.evaluate(() => JSON.parse(localStorage.getItem("norvela.tab.settings") ?? "null"));
    expect(await settings()).toBeNull();

    // The language picks its first accent.
    const language = page.getByRole("combobox", { name: "Language" });
    const accent = page.getByRole("combobox", { name: "Accent" });
    expect(await accent.inputValue()).toBe("Northern England");
    await language.selectOption({ label: "Français ›" });
    expect(await accent.locator("option").allInnerTexts()).toEqual(["Standard ›"]);
    expect(await settings()).toMatchObject({ language: "fr-FR", accent: "Standard" });
    await language.selectOption({ label: "English (US) ›" });
    expect(await accent.inputValue()).toBe("General American");
    await accent.selectOption({ label: "New York ›" });
    expect(await settings()).toMatchObject({ language: "en-US", accent: "New York" });

    const wait = page.getByRole("switch", { name: "Wait when I pause" });
    expect(await wait.getAttribute("aria-checked")).toBe("true");
    await wait.click();
    expect(await wait.getAttribute("aria-checked")).toBe("false");
    expect((await settings()).waitOnPause).toBe(false);

    await page.reload();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await page.getByRole("combobox", { name: "Accent" }).inputValue()).toBe("New York");
    expect(await page.getByRole("switch", { name: "Wait when I pause" }).getAttribute("aria-checked")).toBe("false");
  } finally {
    await ctx.close();
  }
}, 90_000);

test("without the model, Voice from the desk on a live phone is refused, and both screens say why at once", async () => {
  const served = both.served(false);
  const ctx = await both.browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const desk = await ctx.newPage();
    await desk.goto(served.origin + "/app");
    const now = Date.now();
    const reader = { id: "phone-1", name: "My phone", kind: "phone", model: "Browser", appVersion: "1.0.0" };
    await desk.evaluate(
      ({ reader, now }) => {
        const put = (k: string, v: unknown) => localStorage.setItem(k, JSON.stringify(v));
        const body = ["We made a thing and it works well enough to show.", "It took a year and a lot of coffee."];
        put("norvela.desk.self", { id: "desk-1", name: "Edit suite" });
        put("norvela.tab.device", reader);
        put("norvela.desk.devices", [{ ...reader, pairedAt: now, lastSeen: now }]);
        put("norvela.tab.pairing", { deskId: "desk-1", deskName: "Edit suite", lastSync: 0 });
        const script = { id: "s-live", title: "Launch", folder: "", tags: [], body: body.join("\n\n") };
        put("norvela.desk.scripts", [{ ...script, createdAt: now, updatedAt: now }]);
        put("norvela.tab.seeded", true);
      },
      { reader, now },
    );
    const phone = await ctx.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(served.origin + "/prompter");
    await desk.goto(served.origin + "/app/script/s-live");
    const goLive = desk.getByRole("button", { name: "Go live on tablet" });
    await expect.poll(() => goLive.getAttribute("title"), { timeout: 15_000 }).toBe("Open the prompter on My phone");
    await goLive.click();
    await phone.locator(".tb-count").waitFor({ timeout: 10_000 });
    await phone.locator(".tb-count").click();
    await phone.locator(".pill-auto").waitFor();
    await desk.getByText(/^AUTO · \d+ WPM$/).waitFor({ timeout: 10_000 });

    const deskVoice = desk.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Voice" });
    await deskVoice.click();
    // The desk says why at once, and the phone does, its controls shown or not.
    await desk.getByRole("status").filter({ hasText: SENTENCE }).waitFor({ timeout: 2000 });
    const banner = phone.getByRole("status").filter({ hasText: SENTENCE });
    await banner.waitFor({ timeout: 5000 });
    // The phone goes on reading in Auto, and never says it listens.
    const read = () => phone.locator(".pr-w.pr-s").count();
    const before = await read();
    await expect.poll(read, { timeout: 10_000 }).toBeGreaterThan(before);
    expect(await phone.getByText("LISTENING").count()).toBe(0);
    await phone.locator(".pill-auto").waitFor();
    // The desk has heard from the phone since, and still mirrors Auto.
    await expect.poll(() => desk.locator(".pr-w.pr-s").count(), { timeout: 10_000 }).toBeGreaterThan(before);
    await desk.getByText(/^AUTO · \d+ WPM$/).waitFor({ timeout: 5000 });
    expect(await desk.getByText("LISTENING").count()).toBe(0);
    expect(await deskVoice.getAttribute("aria-pressed")).toBe("false");
    await desk.getByRole("status").filter({ hasText: SENTENCE }).waitFor();
  } finally {
    await ctx.close();
  }
}, 90_000);
