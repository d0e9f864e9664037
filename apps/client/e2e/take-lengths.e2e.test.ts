// One take, one length: the Studio's take rows and the pack's Voice step show the same whole
// seconds for takes whose lengths end past the half second, and a Voice card's title and its
// line stand on lines of their own.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";

const bt = browserTest({ context: { viewport: { width: 1280, height: 800 } } });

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

    await page.goto(bt.served.origin + "/machine/packs");
    const pack = {
      id: "launch-pack",
      scriptId: SCRIPT_ID,
      title: "My launch video",
      body: "We made a thing. It works.",
      wpm: 150,
      step: "edit",
      createdAt: now,
      updatedAt: now,
      query: "",
      facts: [],
      sourcesRead: 0,
      extras: [],
      transitions: {},
      engine: "hyperframes",
      outputs: {},
      drafts: {},
      brand: { name: "", accent: "#E8352B" },
      voices: {},
    };
    await put(page, "norvela-machine", "packs", [pack]);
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
