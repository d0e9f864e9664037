// One take, one length: the Studio's take rows and the pack's Voice step show the same whole
// seconds for takes whose lengths end past the half second, and a Voice card's title and its
// line stand on lines of their own; a take whose file holds less than it ran shows the file's
// length on its saved bar, in the Studio and on the pack page.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";
import { testCameraFile } from "./fixtures/camera";
import { heldRecorders, holdTakeRecorders, letGoRecorders, slicesAfterLetGo } from "./fixtures/heldRecorder";
import { readStudioRecords } from "./fixtures/studioRecords";
import { newContentPack } from "../src/packs/model";

const work = mkdtempSync(join(tmpdir(), "norvela-take-lengths-"));
const camera = testCameraFile(work, 4);
const bt = browserTest({
  context: { viewport: { width: 1280, height: 800 } },
  launch: { fakeMedia: true, args: [`--use-file-for-fake-video-capture=${camera}`] },
});
afterAll(() => rmSync(work, { recursive: true, force: true }));

const SCRIPT_ID = "launch-script";
const TAKES = [
  { id: "take-short", duration: 6.6 },
  { id: "take-long", duration: 13.7 },
];

/** Puts records into one of the page's databases once the page has made it (never before). */
async function put(page: Page, db: string, store: string, records: unknown[]): Promise<void> {
  await page.evaluate(
    async ([name, wanted, list]) => {
      for (;;) {
        const d = await new Promise<IDBDatabase | null>((ok) => {
          const r = indexedDB.open(name);
          r.onupgradeneeded = () => r.transaction!.abort();
          r.onsuccess = () => ok(r.result);
          r.onerror = () => ok(null);
        });
        if (d && d.objectStoreNames.contains(wanted)) {
          await new Promise<void>((ok, fail) => {
            const tx = d.transaction(wanted, "readwrite");
            for (const rec of list) tx.objectStore(wanted).put(rec);
            tx.oncomplete = () => ok();
            tx.onerror = () => fail(tx.error);
          });
          d.close();
          return;
        }
        d?.close();
        await new Promise((ok) => setTimeout(ok, 100));
      }
    },
    [db, store, records] as const,
  );
}

/** A pack made from script `scriptId`, at its Voice step, put in the page's database. */
async function putPack(page: Page, scriptId: string): Promise<{ id: string }> {
  await page.goto(bt.served.origin + "/machine/packs");
  const script = { id: scriptId, title: "My launch video", body: "We made a thing. It works." };
  // At its Voice step, where it lists the script's takes.
  const pack = { ...newContentPack(script, 150, "pack-" + scriptId), step: "edit" };
  await put(page, "norvela-machine", "packs", [pack]);
  return pack;
}

/** The length between the line's first two " · " (the date before it has a time of day too). */
const seconds = (text: string) => {
  const m = / · (\d+):(\d\d) · /.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
};

test("the Studio and the pack's Voice step give each take one length, and the Voice cards keep title and line apart", async () => {
  await bt.withPage(async (page) => {
    const now = Date.now();
    await page.goto(bt.served.origin + "/studio");
    await put(
      page,
      "norvela-studio",
      "takes",
      TAKES.map((t, i) => ({
        id: t.id,
        scriptId: SCRIPT_ID,
        title: "My launch video",
        scriptBody: "",
        createdAt: now - i * 60_000,
        duration: t.duration,
        mime: "video/webm",
        width: 1280,
        height: 720,
        size: 1000,
        status: "ready",
        timeline: { duration: t.duration, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
      })),
    );
    await page.goto(bt.served.origin + "/studio");
    const studio: Record<string, number> = {};
    for (const t of TAKES) {
      const line = page.locator(`.st-take-row[data-take="${t.id}"] .st-take-line`);
      studio[t.id] = seconds(await line.textContent({ timeout: 30_000 }) ?? "");
    }

    const pack = await putPack(page, SCRIPT_ID);
    await page.goto(bt.served.origin + "/machine/pack/" + pack.id);
    const cards = page.locator(".pk-takes .cm-card");
    await cards.nth(TAKES.length - 1).waitFor({ timeout: 30_000 });
    const voice: Record<string, number> = {};
    for (const t of TAKES) {
      const card = page.locator(`.pk-takes a[href="/studio/new/${t.id}"]`);
      const title = (await card.locator("b").boundingBox())!;
      const line = card.locator("span");
      const lineBox = (await line.boundingBox())!;
      expect(title.y + title.height, "title above its line").toBeLessThanOrEqual(lineBox.y);
      voice[t.id] = seconds((await line.textContent()) ?? "");
    }
    expect(voice).toEqual(studio);
    expect(studio).toEqual({ "take-short": 6, "take-long": 13 });
  });
}, 90_000);

const LATE_TAKE = "a take whose recorder got going 3 s late has the length its file holds on its bar, in the Studio and on the pack page";

test(LATE_TAKE, async () => {
  await bt.withPage(async (page, ctx) => {
    // The recorder held back after going live, as on a machine too busy to start it.
    await holdTakeRecorders(ctx);
    await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
    await page.getByRole("button", { name: "Start" }).waitFor();
    await page.getByRole("button", { name: "Auto" }).click();
    const record = page.locator(".tb-rec-btn").first();
    await record.click();
    await expect.poll(() => record.getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => heldRecorders(page), { timeout: 20_000 }).toBe(1);
    const elapsed = page.locator(".tb-status .tb-elapsed");
    await expect.poll(() => elapsed.innerText(), { timeout: 20_000, interval: 50 }).toBe("00:03");
    await letGoRecorders(page);
    await expect.poll(() => slicesAfterLetGo(page), { timeout: 20_000 }).toBeGreaterThanOrEqual(3);
    await page.locator(".pr").click({ position: { x: 200, y: 300 } });
    await page.getByRole("button", { name: "End take" }).click();

    const bar = page.locator(".tb-toast.tb-saved[role=status]");
    await bar.waitFor({ timeout: 30_000 });
    const text = await bar.locator("span").first().innerText();
    const said = /^Take saved · 00:(\d\d) · the computer was busy, so only (\d+\.\d) s of it was recorded$/.exec(
      text,
    );
    expect(said, text).not.toBeNull();
    // The bar's length is the seconds it says were recorded.
    const length = Number(said![1]);
    expect(length).toBe(Math.floor(Number(said![2])));

    const [take] = (await page.evaluate(readStudioRecords, "takes" as const)) as { id: string; scriptId: string }[];
    await page.goto(bt.served.origin + "/studio");
    const row = page.locator(`.st-take-row[data-take="${take.id}"] .st-take-line`);
    expect(seconds((await row.textContent({ timeout: 30_000 })) ?? "")).toBe(length);

    const pack = await putPack(page, take.scriptId);
    await page.goto(bt.served.origin + "/machine/pack/" + pack.id);
    const card = page.locator(`.pk-takes a[href="/studio/new/${take.id}"] span`);
    expect(seconds((await card.textContent({ timeout: 30_000 })) ?? "")).toBe(length);
  });
}, 120_000);
