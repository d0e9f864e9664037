// Every control of the Studio's pages and dialogs has text that meets WCAG AA contrast (4.5:1)
// on the colour behind it, read from the computed styles in Chromium.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";
import { putStudioRecords } from "./fixtures/studioRecords";

const bt = browserTest();

const take = {
  id: "t-c",
  scriptId: "s",
  title: "Contrast take",
  scriptBody: "hello there",
  createdAt: Date.now(),
  duration: 4,
  mime: "video/webm",
  width: 640,
  height: 360,
  size: 1_000_000,
  status: "ready",
  timeline: {
    duration: 4,
    words: [
      { w: "hello", t: 0.5 },
      { w: "there", t: 1 },
    ],
    levels: { step: 0.1, rms: Array(40).fill(0.1) },
    cursor: [],
  },
};
const other = { ...take, id: "t-other", title: "Other take" };
const project = {
  id: "e-c",
  title: "Contrast edit",
  createdAt: 1,
  updatedAt: 1,
  aspect: "16:9",
  clips: [{ id: "c1", takeId: "t-c", manualCuts: [], restored: [] }],
  overlays: [],
  music: null,
  captions: { on: true, style: "bar" },
  cleanup: { fillers: true, pauses: true, retakes: true },
  audio: { preset: "natural", denoise: false, normalize: true },
  voiceovers: [],
};

async function seed(page: Page) {
  await page.goto(bt.served.origin + "/studio");
  await page.getByRole("heading", { name: "Studio" }).waitFor();
  await page.evaluate(putStudioRecords, { takes: [take, other], projects: [project] });
}

/** Enabled, visible controls inside `scope` whose text falls below 4.5:1 on what is behind it. */
function lowContrast(page: Page, scope: string): Promise<string[]> {
  return page.evaluate((scope) => {
    const parse = (c: string): [number, number, number, number] | null => {
      const m = c.match(/rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/);
      return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
    };
    const over = (top: number[], under: number[]) => [0, 1, 2].map((k) => top[k] * top[3] + under[k] * (1 - top[3]));
    // What is painted behind an element: its own and its ancestors' backgrounds, over the white canvas.
    const backdrop = (el: Element): number[] => {
      const layers: number[][] = [];
      for (let a: Element | null = el; a; a = a.parentElement) {
        const c = parse(getComputedStyle(a).backgroundColor);
        if (c && c[3] > 0) {
          layers.push(c);
          if (c[3] >= 1) break;
        }
      }
      let rgb = [255, 255, 255];
      for (const l of layers.reverse()) rgb = over(l, rgb);
      return rgb;
    };
    const lum = (rgb: number[]) => {
      const [r, g, b] = rgb.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const out: string[] = [];
    const controls = document.querySelectorAll<HTMLElement>(
      `${scope} button, ${scope} a, ${scope} label, ${scope} select, ${scope} textarea, ${scope} input[type=text]`,
    );
    for (const el of controls) {
      if ((el as HTMLButtonElement).disabled || el.getClientRects().length === 0) continue;
      // The control's own text and the text of what it holds, each against its own backdrop.
      const parts = [el, ...el.querySelectorAll<HTMLElement>("*")].filter((e) =>
        [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim()),
      );
      for (const p of parts) {
        const fg = parse(getComputedStyle(p).color);
        if (!fg) continue;
        const bg = backdrop(p);
        const a = lum(over(fg, bg));
        const b = lum(bg);
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) out.push(`${(p.textContent ?? "").trim().slice(0, 30)} ${ratio.toFixed(2)}`);
      }
    }
    return out;
  }, scope);
}

test("the Studio's pages, buttons and dialogs keep every control's text at 4.5:1 or more", async () => {
  await bt.withPage(
    async (page) => {
      await seed(page);
      await page.goto(bt.served.origin + "/studio/e-c");
      await page.locator(".st-word").first().waitFor();
      const found: Record<string, string[]> = {};
      found.editor = await lowContrast(page, ".st-editor");

      const dialogs: [string, () => Promise<void>][] = [
        ["export", () => page.getByRole("button", { name: "Export", exact: true }).click()],
        ["voice-over", () => page.locator(".st-head", { hasText: "Voice-over" }).getByRole("button").click()],
        ["add a take", () => page.locator(".st-head", { hasText: "Video" }).getByRole("button").click()],
      ];
      for (const [name, open] of dialogs) {
        await open();
        const dialog = page.getByRole("dialog");
        await dialog.getByRole("button", { name: "Close" }).waitFor();
        found[name] = await lowContrast(page, '[role="dialog"]');
        await dialog.getByRole("button", { name: "Close" }).click();
        await dialog.waitFor({ state: "detached" });
      }
      // Back to the home inside the page, so the editor's styles are still loaded beside the home's.
      await page.getByRole("link", { name: "‹ Studio" }).click();
      await page.getByText("Other take").waitFor();
      found.home = await lowContrast(page, ".st-home");
      await page.getByRole("button", { name: "🎙 Set up my voice" }).click();
      const myVoice = page.getByRole("dialog", { name: "My voice" });
      await myVoice.getByRole("button", { name: "Close" }).waitFor();
      found["my voice"] = await lowContrast(page, '[role="dialog"]');
      await myVoice.getByRole("button", { name: "Close" }).click();
      await myVoice.waitFor({ state: "detached" });

      expect(found).toEqual({ editor: [], export: [], "voice-over": [], "add a take": [], home: [], "my voice": [] });
    },
    { viewport: { width: 1280, height: 800 } },
  );
});

test("the clean-up's trimmed line is information in the panel's text colour, trimmed or not", async () => {
  // Two words three seconds apart: the long pause between them is shortened.
  const paused = {
    ...take,
    id: "t-pause",
    title: "Paused take",
    duration: 5,
    timeline: {
      ...take.timeline,
      duration: 5,
      words: [
        { w: "hello", t: 0.5 },
        { w: "there", t: 3.8 },
      ],
      // Quiet from 1.0 s to 3.6 s.
      levels: { step: 0.1, rms: Array.from({ length: 50 }, (_, k) => (k >= 10 && k < 36 ? 0.001 : 0.1)) },
    },
  };
  const edit = { ...project, id: "e-pause", clips: [{ id: "c1", takeId: "t-pause", manualCuts: [], restored: [] }] };
  await bt.withPage(async (page) => {
    await page.goto(bt.served.origin + "/studio");
    await page.getByRole("heading", { name: "Studio" }).waitFor();
    await page.evaluate(putStudioRecords, { takes: [paused], projects: [edit] });
    await page.goto(bt.served.origin + "/studio/e-pause");
    const trimmed = page.getByTestId("trimmed");
    const look = () =>
      trimmed.evaluate((el) => ({
        text: el.textContent,
        color: getComputedStyle(el).color,
        panel: getComputedStyle(el.closest(".st-panel")!).color,
        tally: getComputedStyle(document.documentElement).getPropertyValue("--tally").trim(),
      }));
    await expect.poll(async () => (await look()).text).toMatch(/^\d\.\ds trimmed from 00:0\d$/);
    const cut = await look();
    await page.getByRole("switch", { name: /Long pauses/ }).click();
    await expect.poll(async () => (await look()).text).toBe("Nothing trimmed yet");
    const none = await look();
    for (const line of [cut, none]) {
      expect(line.tally).not.toBe("");
      expect(line.color).toBe(line.panel);
    }
    // The panel's text is the Studio's light text, which is not the tally red.
    expect(cut.panel).toBe("rgb(237, 237, 234)");
  });
});
