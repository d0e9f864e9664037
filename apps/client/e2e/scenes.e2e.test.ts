// Scene pages run in Chromium with the animation library inline: their paused timelines are
// checked at chosen times, and a preview page answers its frame's messages.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./harness";
import { sceneComposition, type SceneOptions } from "../src/packs/scenes";
import { animationLibraryText } from "../src/packs/animationLibrary";
import { wordTimesByWeight, type Fact, type Scene } from "../src/packs/model";

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const brand = { name: "Tide Desk", accent: "#22AA88" };

function scene(over: Partial<Scene>): Scene {
  return { id: "s", type: "title", name: "Scene", short: "", section: 0, transition: "cut", start: 0, end: 6, ...over };
}

function fact(stat: string): Fact {
  return {
    id: "f",
    stat,
    claim: "of the coast is already under water at high tide",
    kind: "stat",
    sources: [{ url: "https://www.noaa.gov/x", title: "Sea level report", date: "2024" }],
    selected: true,
    section: 0,
  };
}

async function open(s: Scene, options: Partial<SceneOptions> = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await page.setContent(sceneComposition(s, { width: 1920, height: 1080, brand, inline: animationLibraryText, ...options }));
  await page.waitForFunction(() => !!(window as any).__timelines?.main);
  return page;
}

/** Moves the page's timeline to `t` and reads gsap properties of elements (a selector, a property). */
function at(page: Page, t: number, reads: [string, string][]): Promise<(number | string)[]> {
  return page.evaluate(
    ([t, reads]) => {
      const w = window as any;
      w.__timelines.main.time(t);
      return reads.map(([sel, prop]) => {
        const el = document.querySelector(sel)!;
        if (prop === "text") return el.textContent ?? "";
        if (prop === "visibility" || prop === "color" || prop === "backgroundColor") return getComputedStyle(el)[prop as any];
        return Number(w.gsap.getProperty(el, prop));
      });
    },
    [t, reads] as const,
  );
}

describe("fact scene", () => {
  test("42%: tape, figure, count, claim, bar and source in their order", async () => {
    const page = await open(scene({ type: "fact", fact: fact("42%"), end: 8 }));
    const reads: [string, string][] = [
      ["#tape", "opacity"],
      ["#num", "opacity"],
      ["#n", "text"],
      ["#claim .w", "opacity"],
      ["#fill", "scaleX"],
      ["#src", "opacity"],
    ];
    expect(await at(page, 0.1, reads)).toEqual([0, 0, "0", 0, 0, 0]);
    const mid = await at(page, 0.85, reads);
    expect(mid[0]).toBe(1);
    expect(Number(mid[2])).toBeGreaterThan(0);
    expect(Number(mid[2])).toBeLessThan(42);
    expect(mid[4]).toBe(0);
    const late = await at(page, 2.5, reads);
    expect(late).toEqual([1, 1, "42", 1, 1, 1]);
    expect(await page.evaluate(() => (document.getElementById("fill") as HTMLElement).style.width)).toBe("42%");
    // Going back re-counts from zero.
    expect((await at(page, 0.2, [["#n", "text"]]))[0]).toBe("0");
    expect(await page.evaluate(() => (window as any).__timelines.main.duration())).toBeCloseTo(8, 5);
    await page.close();
  });

  test.each([
    ["\u22123.5%", "\u22123.5%", "0%"],
    ["140%", "140%", "100%"],
    ["$3,000,000", "$3,000,000", "100%"],
    ["Most", "Most", "100%"],
  ])("%s ends as %s", async (stat, shown, fill) => {
    const page = await open(scene({ type: "fact", fact: fact(stat) }));
    expect(await at(page, 3, [["#num", "text"]])).toEqual([shown]);
    expect(await page.evaluate(() => document.getElementById("fill")!.style.width)).toBe(fill);
    await page.close();
  });
});

test("title scene: words rise one by one, then the rule grows", async () => {
  const page = await open(scene({ name: "Why the sea rises", extra: { id: "e", type: "title", section: 0, headline: "", images: [] } }));
  const reads: [string, string][] = [
    ["#tape", "opacity"],
    ["#head .w:nth-child(1)", "opacity"],
    ["#head .w:nth-child(4)", "opacity"],
    ["#rule", "scaleX"],
  ];
  expect(await at(page, 0.05, reads)).toEqual([0, 0, 0, 0]);
  const early = await at(page, 0.5, reads);
  expect(early[1]).toBeGreaterThan(early[2] as number);
  expect(early[3]).toBe(0);
  expect(await at(page, 1.5, reads)).toEqual([1, 1, 1, 1]);
  expect(await page.evaluate(() => [...document.querySelectorAll("#head .w")].map((w) => w.textContent))).toEqual(["Why", "the", "sea", "rises"]);
  await page.close();
});

test("orbit scene: a 9 s ring turns half a circle while the cards stay upright", async () => {
  const pictures = Array.from({ length: 6 }, (_, i) => `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="#${i}${i}0000"/></svg>`)}`);
  const page = await open(scene({ type: "orbit", end: 9, extra: { id: "e", type: "orbit", section: 0, headline: "Around us", images: [] } }), { images: pictures });
  const reads: [string, string][] = [
    ["#ring", "rotation"],
    [".arm:nth-child(2) .card", "rotation"],
    [".arm:nth-child(2)", "scale"],
    [".arm:nth-child(6)", "scale"],
  ];
  const start = await at(page, 0.3, reads);
  expect(start[1]).toBeCloseTo(-60 - (start[0] as number), 3);
  expect(start[2]).toBeGreaterThan(start[3] as number);
  const half = await at(page, 4.5, reads);
  expect(half[0]).toBeCloseTo(90, 3);
  expect(half[1]).toBeCloseTo(-150, 3);
  expect(half[2]).toBe(1);
  expect((await at(page, 9, reads))[0]).toBeCloseTo(180, 3);
  // The arms sit 60 degrees apart at the ring's radius.
  const centres = await page.evaluate(() => {
    (window as any).__timelines.main.time(2);
    const ring = document.getElementById("ring")!.getBoundingClientRect();
    return [...document.querySelectorAll(".arm")].map((a) => {
      const r = a.getBoundingClientRect();
      return Math.hypot(r.x + r.width / 2 - ring.x, r.y + r.height / 2 - ring.y);
    });
  });
  for (const d of centres) expect(d).toBeCloseTo(380, 0);
  await page.close();
});

test("talk scene: groups show at their first word and each spoken word lights up", async () => {
  const text = "The tide came in early. Nobody on the pier expected it that morning.";
  const words = wordTimesByWeight(text, 0, 6);
  const page = await open(scene({ type: "talk", end: 6 }), { words });
  const groups = await page.evaluate(() => [...document.querySelectorAll(".pg")].map((p) => p.querySelectorAll(".cw").length));
  expect(groups.reduce((a, b) => a + b, 0)).toBe(words.length);
  const second = groups[0];
  const w2 = words[second];
  const r = (t: number) => Math.round(t * 100) / 100;
  const before = await at(page, r(w2.start) - 0.02, [["#pg0", "visibility"], ["#pg1", "visibility"], ["#cw0", "backgroundColor"], ["#cw0", "color"]]);
  expect(before).toEqual(["visible", "hidden", "rgba(0, 0, 0, 0)", "rgb(242, 240, 234)"]);
  const during = await at(page, r(w2.start) + 0.01, [["#pg0", "visibility"], ["#pg1", "visibility"], [`#cw${second}`, "backgroundColor"], [`#cw${second}`, "color"]]);
  expect(during).toEqual(["hidden", "visible", "rgb(34, 170, 136)", "rgb(255, 255, 255)"]);
  const unsaid = await at(page, r(w2.start) + 0.01, [[`#cw${second + 1}`, "color"]]);
  expect(unsaid).toEqual(["rgba(242, 240, 234, 0.42)"]);
  expect(await page.evaluate(() => (window as any).__timelines.main.duration())).toBeCloseTo(6, 5);
  await page.close();
});

test.each([
  [0.5, 1, 0.2, 0.8],
  [1.5, 1.5, 0.25, 1.25],
  [12, 12, 0.35, 11.65],
])("a %s s scene lasts %s s and fades over %s s from %s s", async (length, D, f, from) => {
  const page = await open(scene({ end: length }));
  const o = async (t: number) => (await at(page, t, [["#stage", "opacity"]]))[0] as number;
  expect(await o(from - 0.01)).toBe(1);
  expect(await o(from + f / 2)).toBeGreaterThan(0.5);
  expect(await o(from + f / 2)).toBeLessThan(1);
  expect(await o(D)).toBe(0);
  expect(await page.evaluate(() => (window as any).__timelines.main.duration())).toBeGreaterThanOrEqual(D - 1e-9);
  await page.close();
});

test.each([
  ["push", "scale", 1.14, 1],
  ["slide", "yPercent", 100, 0],
  ["fade", "opacity", 0, 1],
])("the %s transition moves the stage in", async (transition, prop, first, last) => {
  const page = await open(scene({ transition: transition as Scene["transition"] }));
  expect((await at(page, 0, [["#stage", prop]]))[0]).toBeCloseTo(first, 5);
  expect((await at(page, 0.6, [["#stage", prop]]))[0]).toBeCloseTo(last, 5);
  await page.close();
});

test("a preview page answers seek and play from its frame, and ignores other windows", async () => {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><body></body>");
  const html = sceneComposition(scene({ end: 2 }), { width: 640, height: 360, brand, preview: animationLibraryText });
  const log = await page.evaluate(async (html) => {
    const got: any[] = [];
    const frame = document.createElement("iframe");
    frame.width = "640";
    frame.height = "360";
    const next = (type: string) =>
      new Promise<any>((resolve) => {
        const on = (e: MessageEvent) => {
          if (e.source === frame.contentWindow && e.data?.type === type) {
            window.removeEventListener("message", on);
            resolve(e.data);
          }
        };
        window.addEventListener("message", on);
      });
    window.addEventListener("message", (e) => {
      if (e.source === frame.contentWindow) got.push(e.data.type);
    });
    const ready = next("scene-ready");
    frame.srcdoc = html;
    document.body.appendChild(frame);
    await ready;
    const tl = () => (frame.contentWindow as any).__timelines.main;
    let seen = next("scene-time");
    frame.contentWindow!.postMessage({ type: "seek", t: 1.2 }, "*");
    const t1 = (await seen).t;
    const paused1 = tl().paused();
    seen = next("scene-time");
    frame.contentWindow!.postMessage({ type: "seek", t: 99 }, "*");
    const t2 = (await seen).t;
    // A message that doesn't come from the frame's parent changes nothing.
    (frame.contentWindow as any).eval('window.postMessage({ type: "seek", t: 0.5 }, "*")');
    await new Promise((r) => setTimeout(r, 150));
    const before = tl().time();
    seen = next("scene-time");
    frame.contentWindow!.postMessage({ type: "seek", t: 0.5 }, "*");
    await seen;
    const afterOwn = tl().time();
    const done = next("scene-done");
    frame.contentWindow!.postMessage({ type: "play" }, "*");
    await done;
    return { t1, paused1, t2, before, afterOwn, got: [...new Set(got)] };
  }, html);
  expect(log.t1).toBeCloseTo(1.2, 5);
  expect(log.paused1).toBe(true);
  expect(log.t2).toBe(2);
  expect(log.before).toBe(2);
  expect(log.afterOwn).toBeCloseTo(0.5, 5);
  expect(log.got).toEqual(["scene-ready", "scene-time", "scene-done"]);
  await page.close();
}, 30_000);
