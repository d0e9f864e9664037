// A build made without the voice pack says so where a build with one offers "Download":
// the settings card, and the prompter's voice banner shows one message instead of two.
import { expect, test } from "vitest";
import { voicePackBuilds } from "./harness";

const SENTENCE = "This build of Norvela came without the speech model, so voice tracking isn’t available in it.";

const both = voicePackBuilds();

test.each([true, false])("voice pack in the build: %s", async (voicePack) => {
  const served = both.served(voicePack);
  const ctx = await both.browser.newContext({ viewport: { width: 1180, height: 900 } });
  try {
    const page = await ctx.newPage();
    await page.goto(served.origin + "/prompter/settings");
    const card = page.getByRole("region", { name: "Voice pack" });
    await card.getByText("NOT INSTALLED").waitFor();
    expect(await card.getByRole("button", { name: "Download" }).count()).toBe(voicePack ? 1 : 0);
    expect(await card.getByText(SENTENCE).count()).toBe(voicePack ? 0 : 1);
    expect(await card.getByText("Voice tracking listens on this device itself", { exact: false }).count()).toBe(1);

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
    expect(await page.getByText("voice pack", { exact: false }).filter({ visible: true }).count()).toBe(
      voicePack ? 1 : 0,
    );
  } finally {
    await ctx.close();
  }
});
