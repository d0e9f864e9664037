// Installing the voice pack from the page's own origin through the settings
// card: progress, the marker, removal, a damaged part and a failing server.
import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, serveDir, type Served } from "./harness";
import { buildSpeechPage, makePack, packRoute, type GeneratedPack, type PackServerControl } from "./fixtures/speechPage";

let outDir: string;
let served: Served;
let browser: Browser;
let pack: GeneratedPack;
let control: PackServerControl;

beforeAll(async () => {
  outDir = await buildSpeechPage();
  // 2.7 MB in all, so the card shows whole megabytes.
  pack = makePack([
    { name: "encoder.onnx", bytes: randomBytes(2_400_000), partSize: 600_000 },
    { name: "decoder.onnx", bytes: randomBytes(200_000), partSize: 1 << 20 },
    { name: "joiner.onnx", bytes: randomBytes(90_000), partSize: 1 << 20 },
    { name: "tokens.txt", bytes: Buffer.from("<blk> 0\n\u2581a 1\n"), partSize: 1 << 20 },
  ]);
  const r = packRoute(() => pack);
  control = r.control;
  served = await serveDir(outDir, [r.route]);
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  pack?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

beforeEach(() => {
  control.fail.clear();
  control.corrupt.clear();
  control.asked.length = 0;
});

async function openPage(): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "speechTest" in window);
  return page;
}

const card = (page: Page) => page.locator(".tb-voice-pack");
const statusText = (page: Page) => page.locator(".tb-voice-pack-status").innerText();
const statuses = (page: Page) => page.evaluate(() => (window as any).speechTest.statuses as any[]);

test("installs with progress, works offline from the cache, and can be removed", async () => {
  const page = await openPage();
  await expect.poll(() => statusText(page)).toBe("3 MB");
  await expect(card(page).getByText("Voice tracking listens on this device itself", { exact: false }).count()).resolves.toBe(1);
  await card(page).getByRole("button", { name: "Download" }).click();
  await expect.poll(() => statusText(page), { timeout: 20_000 }).toBe("INSTALLED · 3 MB");
  await expect(card(page).getByText("Voice tracking runs on this device, with no internet at all. Nothing you say leaves it.").count()).resolves.toBe(1);

  const seen = await statuses(page);
  const progress = seen.filter((s) => s.status === "downloading");
  expect(progress[0]).toEqual({ status: "downloading", done: 0, total: pack.manifest.totalBytes });
  expect(progress.length).toBeGreaterThan(30); // one per received chunk
  expect(progress.at(-1).done).toBe(pack.manifest.totalBytes);
  expect(control.asked).toEqual(pack.manifest.files.flatMap((f) => f.parts));

  // The joined files come from the cache, byte for byte, with no request.
  control.asked.length = 0;
  const loaded = await page.evaluate(async () => {
    const files = await (window as any).speechTest.pack.loadVoicePackFiles();
    const out: Record<string, string> = {};
    for (const f of files) out[f.name] = await (window as any).speechTest.pack.sha256Hex(f.data);
    return out;
  });
  expect(loaded).toEqual(Object.fromEntries(pack.manifest.files.map((f) => [f.name, f.sha256])));
  expect(control.asked).toEqual([]);

  // Installed survives a reload.
  await page.reload();
  await expect.poll(() => statusText(page)).toBe("INSTALLED · 3 MB");

  await card(page).getByRole("button", { name: "Remove from this device" }).click();
  await expect.poll(() => statusText(page)).toBe("3 MB");
  await expect(card(page).getByRole("button", { name: "Download" }).count()).resolves.toBe(1);
  expect(await page.evaluate(() => caches.has("norvela-voice-v1"))).toBe(false);
  await page.context().close();
});

test("a damaged part: the file's parts are dropped and Try again fetches only those", async () => {
  const page = await openPage();
  control.corrupt.add("encoder.onnx.001");
  await card(page).getByRole("button", { name: "Download" }).click();
  await expect.poll(() => statusText(page), { timeout: 20_000 }).toBe("DOWNLOAD STOPPED");
  await expect(card(page).getByText("The download was damaged. Please try again.").count()).resolves.toBe(1);
  const cached = await page.evaluate(async () => {
    const c = await caches.open("norvela-voice-v1");
    return (await c.keys()).map((r) => new URL(r.url).pathname.split("/").pop()).sort();
  });
  expect(cached).toEqual([]);

  control.corrupt.clear();
  control.asked.length = 0;
  await card(page).getByRole("button", { name: "Try again" }).click();
  await expect.poll(() => statusText(page), { timeout: 20_000 }).toBe("INSTALLED · 3 MB");
  expect(control.asked).toEqual(pack.manifest.files.flatMap((f) => f.parts));
  await page.context().close();
});

test("a 503 on a part stops the download; the parts already stored are kept", async () => {
  const page = await openPage();
  control.fail.set("joiner.onnx", 503);
  await card(page).getByRole("button", { name: "Download" }).click();
  await expect.poll(() => statusText(page), { timeout: 20_000 }).toBe("DOWNLOAD STOPPED");
  await expect(
    card(page).getByText("Download failed (503). Check your connection and try again.").count(),
  ).resolves.toBe(1);

  control.fail.clear();
  control.asked.length = 0;
  await card(page).getByRole("button", { name: "Try again" }).click();
  await expect.poll(() => statusText(page), { timeout: 20_000 }).toBe("INSTALLED · 3 MB");
  expect(control.asked).toEqual(["joiner.onnx", "tokens.txt"]);
  await page.context().close();
});
