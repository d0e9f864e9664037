import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";

let served: Served;
let browser: Browser;

beforeAll(async () => {
  served = await serveDir();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

test("the built page mounts into #root, also on a deep route", async () => {
  const page = await browser.newPage();
  for (const path of ["/", "/some/deep/route"]) {
    await page.goto(served.origin + path);
    await expect.poll(() => page.locator("#root").innerText()).not.toBe("");
  }
  await page.close();
});
