import { expect, test } from "vitest";
import { browserTest } from "./harness";

const app = browserTest();

test("the built page mounts into #root, also on a deep route", async () => {
  const page = await app.browser.newPage();
  for (const path of ["/", "/some/deep/route"]) {
    await page.goto(app.served.origin + path);
    await expect.poll(() => page.locator("#root").innerText()).not.toBe("");
  }
  await page.close();
});
