// A build made without the voice pack says so where a build with one offers "Download":
// the settings card and the prompter's voice banner.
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

    await page.goto(served.origin + "/prompter/play/tablet-sample");
    const banner = page.getByRole("status").filter({ hasText: "Voice tracking needs the free voice pack" });
    await banner.waitFor();
    expect(await banner.innerText()).toContain("Auto-scroll at 150 wpm for now.");
    expect(await banner.getByRole("button", { name: "Download" }).count()).toBe(voicePack ? 1 : 0);
    expect(await banner.getByText(SENTENCE).count()).toBe(voicePack ? 0 : 1);
  } finally {
    await ctx.close();
  }
});
