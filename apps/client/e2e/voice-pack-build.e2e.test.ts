// A build made without the voice pack says so where a build with one offers "Download":
// the settings card and the prompter's voice banner.
import { rmSync } from "node:fs";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { buildAppVariant, launchBrowser, serveDir, type Route, type Served } from "./harness";

const SENTENCE = "This build of Norvela came without the speech model, so voice tracking isn’t available in it.";

const builds: { voicePack: boolean; dir: string; served: Served }[] = [];
let browser: Browser;

// The pack folder answers 404 whether or not this machine fetched a pack, so both builds
// meet a device without it installed.
const noPack: Route = (req, res) => {
  if (!(req.url ?? "").startsWith("/voice/packs/")) return false;
  res.writeHead(404).end();
  return true;
};

beforeAll(async () => {
  for (const voicePack of [true, false]) {
    const dir = await buildAppVariant({ voicePack });
    builds.push({ voicePack, dir, served: await serveDir(dir, [noPack]) });
  }
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  for (const b of builds) {
    await b.served.close();
    rmSync(b.dir, { recursive: true, force: true });
  }
});

test.each([true, false])("voice pack in the build: %s", async (voicePack) => {
  const { served } = builds.find((b) => b.voicePack === voicePack)!;
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 900 } });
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
