// The prompter view in Chromium: read marks, the reading band, first and later
// scrolls, mirror and flip, the column width.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";

let outDir: string;
let served: Served;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-pv-page-"));
  await buildFixturePage("prompter-view-page", outDir);
  served = await serveDir(outDir);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "pv" in window);
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

type Geometry = {
  band: number; // centre of the band, px from the stage top
  span: number; // centre of the span's line box
  lineHeight: number;
  transform: string; // computed, right now
  inline: string; // the target transform
  read: number[];
};

/** Where span k sits against the band, and what is read. */
function geometry(k: number): Promise<Geometry> {
  return page.evaluate((k) => {
    const stage = document.getElementById("stage")!.getBoundingClientRect();
    const band = document.querySelector(".pr-band")!.getBoundingClientRect();
    const text = document.querySelector(".pr-text") as HTMLElement;
    const spans = Array.from(document.querySelectorAll(".pr-w"));
    const r = spans[k].getBoundingClientRect();
    return {
      band: band.top + band.height / 2 - stage.top,
      span: r.top + r.height / 2 - stage.top,
      lineHeight: parseFloat(getComputedStyle(text).lineHeight),
      transform: getComputedStyle(text).transform,
      inline: text.style.transform,
      read: spans.flatMap((s, i) => (s.classList.contains("pr-s") ? [i] : [])),
    };
  }, k);
}

const render = (patch: Record<string, unknown>) =>
  page.evaluate((p) => (window as any).pv.render(p), patch);

test("first position is instant; a jump from 500 back to 10 re-marks only those spans and slides the line onto the band", async () => {
  await render({ cursor: 500 });
  const first = await geometry(500);
  // Instant: the computed transform already is the target.
  expect(first.inline).toMatch(/^translate3d\(0px, -\d+px, 0px\)$/);
  const y = Number(first.inline.match(/-(\d+)px/)![1]);
  expect(first.transform).toBe(`matrix(1, 0, 0, 1, 0, ${-y})`);
  expect(Math.abs(first.span - first.band)).toBeLessThan(2);
  expect(first.read).toEqual([...Array(500).keys()]);

  await page.evaluate(() => (window as any).pv.startRecording());
  // Sampled in the same task as the change: a busy machine can let the whole slide
  // run out between two round trips.
  const justAfter: string = await page.evaluate(() => {
    (window as any).pv.render({ cursor: 10 });
    return getComputedStyle(document.querySelector(".pr-text")!).transform;
  });
  const touched: number[] = await page.evaluate(() => (window as any).pv.touchedIndexes());
  expect(touched).toEqual([...Array(490).keys()].map((k) => k + 10));
  const moving = await geometry(10);
  expect(moving.read).toEqual([...Array(10).keys()]);
  // A later move animates: right after the change the text has not arrived yet.
  const y10 = Number(moving.inline.match(/-(\d+)px/)![1]);
  expect(y10).toBeLessThan(y);
  expect(justAfter).not.toBe(`matrix(1, 0, 0, 1, 0, ${-y10})`);
  expect(await page.evaluate(() => getComputedStyle(document.querySelector(".pr-text")!).transitionDuration)).toBe("0.35s, 0.25s");
  await page.waitForTimeout(600);
  const settled = await geometry(10);
  expect(Math.abs(settled.span - settled.band)).toBeLessThan(2);
});

test("cursor 0 reads nothing with the first line on the band; the end reads all and rests one line below", async () => {
  await render({ cursor: 0 });
  await page.waitForTimeout(600);
  const top = await geometry(0);
  expect(top.read).toEqual([]);
  expect(Math.abs(top.span - top.band)).toBeLessThan(2);

  const n: number = await page.evaluate(() => (window as any).pv.tokenCount);
  await render({ cursor: n });
  await page.waitForTimeout(600);
  const end = await geometry(n - 1);
  expect(end.read).toHaveLength(n);
  expect(end.lineHeight).toBe(62);
  expect(Math.abs(end.span + end.lineHeight - end.band)).toBeLessThan(2);
});

test("the column of a 46 px tablet look at 80 % in a 1000 px view runs from 110 to 890 px", async () => {
  const col = await page.evaluate(() => {
    const stage = document.getElementById("stage")!.getBoundingClientRect();
    const r = document.querySelector(".pr-col")!.getBoundingClientRect();
    return [r.left - stage.left, r.right - stage.left];
  });
  expect(col).toEqual([110, 890]);
});

test("mirror and flip turn band, arrow, text and children together", async () => {
  await render({ cursor: 0, mirror: false, flip: false });
  await page.waitForTimeout(600);
  const read = () =>
    page.evaluate(() => {
      const stage = document.getElementById("stage")!.getBoundingClientRect();
      const rel = (sel: string) => {
        const r = document.querySelector(sel)!.getBoundingClientRect();
        return { left: r.left - stage.left, right: r.right - stage.left, mid: (r.top + r.bottom) / 2 - stage.top };
      };
      return {
        flip: getComputedStyle(document.querySelector(".pr-flip")!).transform,
        arrow: rel(".pr-arrow"),
        band: rel(".pr-band"),
        word: rel(".pr-w"),
        child: rel("#child"),
      };
    });
  const plain = await read();
  expect(plain.flip).toBe("matrix(1, 0, 0, 1, 0, 0)");
  expect(plain.arrow.left).toBe(0);
  expect(plain.child.left).toBe(0);
  expect(Math.abs(plain.band.mid - 204)).toBeLessThan(1); // 34 % of 600
  expect(plain.word.left).toBeCloseTo(110, 0);

  await render({ mirror: true });
  const mirrored = await read();
  expect(mirrored.flip).toBe("matrix(-1, 0, 0, 1, 0, 0)");
  expect(mirrored.arrow.right).toBe(1000);
  expect(mirrored.child.right).toBe(1000);
  expect(mirrored.word.right).toBeCloseTo(890, 0);
  expect(mirrored.band.mid).toBeCloseTo(plain.band.mid, 0);

  await render({ mirror: false, flip: true });
  const flipped = await read();
  expect(flipped.flip).toBe("matrix(1, 0, 0, -1, 0, 0)");
  expect(Math.abs(flipped.band.mid - 396)).toBeLessThan(1); // 66 % of 600
  expect(flipped.arrow.left).toBe(0);
  expect(Math.abs(flipped.word.mid - flipped.band.mid)).toBeLessThan(2);
  await render({ flip: false });
});

test("an empty script draws no spans and sets no transform", async () => {
  await page.reload();
  await page.waitForFunction(() => "pv" in window);
  await page.evaluate(() => (window as any).pv.emptyScript());
  const state = await page.evaluate(() => ({
    spans: document.querySelectorAll(".pr-w").length,
    transform: (document.querySelector(".pr-text") as HTMLElement).style.transform,
  }));
  expect(state).toEqual({ spans: 0, transform: "" });
});
