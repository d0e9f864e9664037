// The page frame in Chromium: start route, stores shared between pages,
// developer panel, live theme, and no traffic beyond the page's own origin and the API.
import { describe, expect, test } from "vitest";
import type { BrowserContext, BrowserContextOptions, Page } from "playwright-core";
import { browserTest, pathOf } from "./harness";

// The default the page is built with when VITE_API_BASE is not set.
const API_BASE = (process.env.VITE_API_BASE || "http://127.0.0.1:8787").replace(/\/+$/, "");

const app = browserTest();

const withContext = <T,>(opts: BrowserContextOptions, fn: (ctx: BrowserContext) => Promise<T>) => app.withContext(fn, opts);
const devPanel = (page: Page) => page.locator(".dev-panel");

describe("start route", () => {
  test.each([
    ["mouse", "/app", {}],
    ["touch screen", "/prompter", { hasTouch: true }],
  ])("a fresh profile with a %s opens %s", async (_n, want, opts) => {
    await withContext(opts, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/");
      await expect.poll(() => pathOf(page)).toBe(want);
      // about:blank, then "/" replaced by the mode: Back never returns to "/".
      expect(await page.evaluate(() => history.length)).toBe(2);
    });
  });

  test("the last mode used wins over the pointer, both ways", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/prompter");
      await expect.poll(() => page.evaluate(() => localStorage.getItem("norvela.lastMode"))).toBe('"prompter"');
      await page.goto(app.served.origin + "/");
      await expect.poll(() => pathOf(page)).toBe("/prompter");
    });
    await withContext({ hasTouch: true }, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/app");
      await expect.poll(() => page.evaluate(() => localStorage.getItem("norvela.lastMode"))).toBe('"app"');
      await page.goto(app.served.origin + "/");
      await expect.poll(() => pathOf(page)).toBe("/app");
    });
  });

  test("an unknown stored mode counts as none", async () => {
    await withContext({}, async (ctx) => {
      await ctx.addInitScript(() => localStorage.setItem("norvela.lastMode", '"studio"'));
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/");
      await expect.poll(() => pathOf(page)).toBe("/app");
    });
  });

  test("unmatched paths land on the start route without a history entry", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      for (const path of ["/no/such/place", "/app/nothing/here"]) {
        await page.goto(app.served.origin + path);
        await expect.poll(() => pathOf(page)).toBe("/app");
      }
      await page.goto(app.served.origin + "/app/live");
      await page.evaluate(() => {
        history.pushState(null, "", "/somewhere-else");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await expect.poll(() => pathOf(page)).toBe("/app");
      await page.goBack();
      await expect.poll(() => pathOf(page)).toBe("/app/live");
    });
  });
});

describe("stored values across pages", () => {
  test("a value written in one page reaches a second page of the same context", async () => {
    await withContext({}, async (ctx) => {
      const a = await ctx.newPage();
      const b = await ctx.newPage();
      await a.goto(app.served.origin + "/app");
      await b.goto(app.served.origin + "/prompter");
      await expect(devPanel(b).count()).resolves.toBe(0);
      // Page a opens the developer panel; page b, subscribed to the same key, follows.
      await a.bringToFront();
      await a.keyboard.press("Control+Shift+D");
      await expect.poll(() => devPanel(a).count()).toBe(1);
      await expect.poll(() => devPanel(b).count()).toBe(1);
      await b.getByRole("checkbox", { name: "Simulated speaker" }).check();
      await expect.poll(() => a.getByRole("checkbox", { name: "Simulated speaker" }).isChecked()).toBe(true);
      await b.getByRole("button", { name: "close" }).click();
      await expect.poll(() => devPanel(a).count()).toBe(0);
      expect(JSON.parse((await a.evaluate(() => localStorage.getItem("norvela.dev")))!)).toEqual({
        panel: false,
        webSpeech: false,
        simulatedVoice: true,
      });
    });
  });
});

describe("developer panel", () => {
  test("opens with ?dev=1, stays after a reload, closes with ?dev=0", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/app?dev=1");
      await expect.poll(() => devPanel(page).count()).toBe(1);
      await expect(devPanel(page).innerText()).resolves.toContain("DEV");
      await page.goto(app.served.origin + "/prompter");
      await expect.poll(() => devPanel(page).count()).toBe(1);
      await page.goto(app.served.origin + "/prompter?dev=0");
      await page.waitForTimeout(200);
      expect(await devPanel(page).count()).toBe(0);
    });
  });

  test("Ctrl+Shift+D toggles it", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/app");
      await page.locator("#root *").first().waitFor();
      expect(await devPanel(page).count()).toBe(0);
      await page.keyboard.press("Control+Shift+D");
      await expect.poll(() => devPanel(page).count()).toBe(1);
      const box = await devPanel(page).boundingBox();
      const vp = page.viewportSize()!;
      expect(Math.round(box!.width)).toBe(260);
      expect(Math.round(vp.width - (box!.x + box!.width))).toBe(12);
      expect(Math.round(vp.height - (box!.y + box!.height))).toBe(12);
      await page.keyboard.press("Control+Shift+d");
      await expect.poll(() => devPanel(page).count()).toBe(0);
    });
  });
});

describe("stylesheet", () => {
  test("theme-auto follows the emulated colour scheme live; theme-dark does not", async () => {
    await withContext({ colorScheme: "light" }, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/app");
      await page.locator("#root *").first().waitFor();
      await page.evaluate(() => {
        for (const cls of ["theme-auto", "theme-dark", "theme-light"]) {
          const el = document.createElement("div");
          el.className = cls;
          el.id = "probe-" + cls;
          el.style.background = "var(--bg)";
          el.style.color = "var(--tx)";
          document.body.append(el);
        }
      });
      const look = (cls: string) =>
        page.evaluate((id) => {
          const s = getComputedStyle(document.getElementById(id)!);
          return [s.backgroundColor, s.color, s.colorScheme];
        }, "probe-" + cls);
      const light = ["rgb(243, 243, 241)", "rgb(22, 22, 22)", "light"];
      const dark = ["rgb(17, 17, 18)", "rgb(237, 237, 233)", "dark"];
      expect(await look("theme-auto")).toEqual(light);
      expect(await look("theme-dark")).toEqual(dark);
      await page.emulateMedia({ colorScheme: "dark" });
      await expect.poll(() => look("theme-auto")).toEqual(dark);
      expect(await look("theme-light")).toEqual(light);
      await page.emulateMedia({ colorScheme: "light" });
      await expect.poll(() => look("theme-auto")).toEqual(light);
    });
  });

  test("the four type families come from the page's own /assets/", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      const fonts: string[] = [];
      page.on("request", (r) => {
        if (r.resourceType() === "font") fonts.push(r.url());
      });
      await page.goto(app.served.origin + "/app");
      const loaded = await page.evaluate(async () => {
        const want = [
          '400 16px "Atkinson Hyperlegible"',
          'italic 700 16px "Atkinson Hyperlegible"',
          '800 16px "Bricolage Grotesque"',
          '600 16px "JetBrains Mono"',
          '700 16px "OpenDyslexic"',
        ];
        const out: boolean[] = [];
        for (const f of want) out.push((await document.fonts.load(f, "Norvela")).length > 0);
        return out;
      });
      expect(loaded).toEqual([true, true, true, true, true]);
      expect(fonts.length).toBeGreaterThanOrEqual(5);
      for (const url of fonts) expect(url.startsWith(app.served.origin + "/assets/")).toBe(true);
    });
  });
});

describe("page document", () => {
  test("index.html, manifest and icons", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/app");
      const head = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        theme: document.querySelector('meta[name="theme-color"]')?.getAttribute("content"),
        viewport: document.querySelector('meta[name="viewport"]')?.getAttribute("content"),
        manifest: document.querySelector('link[rel="manifest"]')?.getAttribute("href"),
        icon: document.querySelector('link[rel="icon"]')?.getAttribute("href"),
        touch: document.querySelector('link[rel="apple-touch-icon"]')?.getAttribute("href"),
        entry: document.querySelector('script[type="module"]')?.getAttribute("crossorigin"),
      }));
      expect(head).toEqual({
        lang: "en-GB",
        title: "Norvela",
        theme: "#0B0B0C",
        viewport: "width=device-width, initial-scale=1, viewport-fit=cover",
        manifest: "/manifest.webmanifest",
        icon: "/favicon.png",
        touch: "/apple-touch-icon.png",
        entry: "",
      });
      const manifest = await (await ctx.request.get(app.served.origin + "/manifest.webmanifest")).json();
      expect(manifest).toMatchObject({ name: "Norvela", short_name: "Norvela", start_url: "/", scope: "/", display: "standalone" });
      const sizes: Record<string, number> = {
        "/favicon.png": 48,
        "/apple-touch-icon.png": 180,
        "/icon-192.png": 192,
        "/icon-512.png": 512,
      };
      for (const [path, size] of Object.entries(sizes)) {
        const body = await (await ctx.request.get(app.served.origin + path)).body();
        expect(body.subarray(1, 4).toString()).toBe("PNG");
        expect([body.readUInt32BE(16), body.readUInt32BE(20)]).toEqual([size, size]);
      }
    });
  });
});

describe("routes and addresses", () => {
  const PATHS = [
    "/",
    "/handoff",
    "/app",
    "/app/script/s1",
    "/app/live",
    "/prompter",
    "/prompter/play/s1",
    "/prompter/settings",
    "/prompter/pair",
    "/prompter/new",
    "/studio",
    "/studio/new/t1",
    "/studio/new",
    "/machine",
    "/machine/brief",
    "/machine/discover",
    "/machine/plan",
    "/machine/packs",
    "/machine/pack/p1",
  ];

  // Index routes that send the user on: a new user's assistant starts at the brief.
  const LANDS_ON: Record<string, string> = { "/machine": "/machine/brief" };

  test("every route opens, and nothing is asked of any address but the page's own and the API's", async () => {
    await withContext({}, async (ctx) => {
      const outside: string[] = [];
      const allowed = (url: string) =>
        url.startsWith(app.served.origin + "/") ||
        url.startsWith(API_BASE + "/") ||
        url.startsWith(API_BASE.replace(/^http/, "ws") + "/") ||
        url.startsWith("data:") ||
        url.startsWith("blob:");
      ctx.on("request", (r) => {
        if (!allowed(r.url())) outside.push(r.url());
      });
      // Requests to the API are let through to nowhere; the page must cope without it.
      await ctx.route(API_BASE + "/**", (route) => route.abort());
      const page = await ctx.newPage();
      page.on("websocket", (ws) => {
        if (!allowed(ws.url())) outside.push(ws.url());
      });
      const errors: string[] = [];
      page.on("pageerror", (e) => errors.push(e.message));
      for (const path of PATHS) {
        await page.goto(app.served.origin + path);
        await page.waitForLoadState("networkidle");
        if (path !== "/") await expect.poll(() => pathOf(page)).toBe(LANDS_ON[path] ?? path);
        // Each area's screens arrive as their own module, just after the page itself.
        await expect.poll(() => page.locator("#root").innerText(), { message: path }).not.toBe("");
      }
      expect(outside).toEqual([]);
      expect(errors).toEqual([]);
    });
  });

  test("a lazy module that cannot load shows the error screen on its route", async () => {
    await withContext({}, async (ctx) => {
      const page = await ctx.newPage();
      await page.goto(app.served.origin + "/app");
      await page.locator("#root *").first().waitFor();
      // From now on no further script loads.
      await ctx.route(/\/assets\/.+\.js$/, (route) => route.abort());
      await page.evaluate(() => {
        history.pushState(null, "", "/machine/brief");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await expect.poll(() => page.locator("#root").innerText()).toContain("This screen hit a problem.");
    });
  });
});
