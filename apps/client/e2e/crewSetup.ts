// The crew's real screens for browser tests: signed-in prompter pages, each in a browser of
// its own (or a further tab of one), the hub's camera sheet, End take, a relay link that a
// test can take away, and what a page's Studio and screen hold.
import { expect } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { Served } from "./harness";

/** A 15-word script: at 150 words a minute it runs out in six seconds. */
export const SHORT_SCRIPT = {
  id: "short-take",
  title: "Short take",
  folder: "",
  tags: [],
  body: "Welcome back. Today we fit a glass bed, and it takes five minutes. Let's go.",
  createdAt: 1,
  updatedAt: 1,
};

export interface PrompterOptions {
  /** Record armed once the script is on. */
  record?: boolean;
  /** The short script instead of the sample. */
  short?: boolean;
  /** The page's relay link can be taken away (`cutLink`). */
  cuttable?: boolean;
  /** A further tab of this browser, instead of a browser of its own. */
  context?: BrowserContext;
  /** Run in this tab only, before its page loads. */
  tabScript?: () => void;
}

/** A signed-in reader on a script's prompter (the sample, or the short one). */
export async function openPrompter(
  app: { browser: Browser; served: Served },
  auth: string,
  opts: PrompterOptions = {},
): Promise<Page> {
  let ctx = opts.context;
  if (!ctx) {
    ctx = await app.browser.newContext({ viewport: { width: 1280, height: 800 } });
    if (opts.cuttable) await ctx.addInitScript(CUT_LINK);
    await ctx.addInitScript(
      ([auth, script]) => {
        if (!localStorage.getItem("norvela.auth")) localStorage.setItem("norvela.auth", auth);
        if (script) localStorage.setItem("norvela.tab.scripts", JSON.stringify([script]));
      },
      [auth, opts.short ? SHORT_SCRIPT : null] as const,
    );
  }
  const page = await ctx.newPage();
  if (opts.tabScript) await page.addInitScript(opts.tabScript);
  await page.goto(app.served.origin + "/prompter");
  await page
    .getByRole("button", { name: opts.short ? /Short take/ : /Three cheap upgrades/ })
    .click({ timeout: 60_000 });
  await page.getByRole("button", { name: "Send to prompter" }).click();
  if (opts.record) {
    const button = page.getByRole("button", { name: "Record", exact: true });
    await button.click();
    await expect.poll(() => button.getAttribute("aria-pressed"), { timeout: 30_000 }).toBe("true");
  }
  return page;
}

/**
 * Lets a test take the page's relay link away and give it back (`cutLink`): its sockets
 * close and new ones close at once, as with the network gone.
 */
const CUT_LINK = () => {
  const Real = WebSocket;
  const open = new Set<WebSocket>();
  const w = window as unknown as { __linkDown: boolean; __cutLink(down: boolean): void; WebSocket: typeof WebSocket };
  w.__linkDown = false;
  w.WebSocket = class extends Real {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      open.add(this);
      this.addEventListener("close", () => open.delete(this));
      if (w.__linkDown) setTimeout(() => this.close(), 0);
    }
  };
  w.__cutLink = (down) => {
    w.__linkDown = down;
    if (down) for (const s of open) s.close();
  };
};

/** Takes a `cuttable` page's relay link away, or gives it back. */
export const cutLink = (page: Page, down: boolean) =>
  page.evaluate((d) => (window as unknown as { __cutLink(d: boolean): void }).__cutLink(d), down);

export interface StudioTakeRow {
  id: string;
  createdAt: number;
  size: number;
  angles: number;
  /** The take's crew record, when the page filmed it as a camera. */
  crew: { hubId?: string; kept?: boolean } | null;
}

/** The takes in a page's Studio. */
export const studioTakes = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<StudioTakeRow[]>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction("takes").objectStore("takes").getAll();
          q.onerror = () => fail(q.error);
          q.onsuccess = () => {
            r.result.close();
            const takes = q.result as {
              id: string;
              createdAt: number;
              size: number;
              angles?: unknown[];
              crew?: StudioTakeRow["crew"];
            }[];
            ok(
              takes.map((t) => ({
                id: t.id,
                createdAt: t.createdAt,
                size: t.size,
                angles: t.angles?.length ?? 0,
                crew: t.crew ?? null,
              })),
            );
          };
        };
      }),
  );

/** The hub gives every other device the camera role; the sheet stays open. */
export async function chooseCamera(hub: Page, count = 1) {
  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 60_000 });
  const sheet = hub.getByRole("dialog", { name: "Your other devices" });
  await expect.poll(() => sheet.getByRole("radio", { name: "Camera" }).count(), { timeout: 60_000 }).toBe(count);
  for (let i = 0; i < count; i++) await sheet.getByRole("radio", { name: "Camera" }).nth(i).click();
  return sheet;
}

/** Seconds on a page's REC badge, or -1 while it isn't recording. */
export async function recSeconds(page: Page): Promise<number> {
  const text = (await page.locator(".tb-rec-badge.live").first().textContent({ timeout: 100 }).catch(() => null)) ?? "";
  const m = /(\d\d):(\d\d)/.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
}

/** Presses End take (the bar hides itself while live; its button is pressed as it stands). */
export const endTake = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "End take")!.click(),
  );

/** What a crew page's screen says: its crew banner, toasts (saved take, left notice, errors) and arrivals. */
export const crewScreenText = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".tb-crew-banner, .tb-toast, .tb-arrivals")]
      .map((e) => (e.textContent ?? "").replace(/\s+/g, " ").trim())
      .filter(Boolean)
      .join(" | "),
  );
