// The page keeps working when the network goes after it has loaded: the desk's
// editor, the reader's prompter (keys, auto-scroll and voice follow with an
// installed pack) and the Studio open offline once their frame has painted; a
// screen never fetched shows the calm page and opens by itself when the network
// is back, with no error report.
import { rmSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { appWithApiServer, buildAppVariant, launchBrowser, serveDir, type Served } from "./harness";
import { speechWav } from "./fixtures/audio";
import { packRoute, tinyModelPack, type GeneratedPack } from "./fixtures/speechPage";

const env = appWithApiServer("norvela-offline-");

const DESK = ["ScriptEditorPage", "LiveRemotePage", "PairDialog", "SignInForm"];
const READER = ["PrompterPage", "TabletSettingsPage", "NewScriptPage", "TabletPairPage", "takeHooks"];
const STUDIO = ["EditorPage", "MyVoiceDialog"];

async function newContext(browser: Browser): Promise<BrowserContext> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  // Room for every file the page fetches in its resource timing.
  await ctx.addInitScript(() => performance.setResourceTimingBufferSize(10_000));
  return ctx;
}

/**
 * Waits until the page has fetched the named chunks on its own and then gone quiet,
 * which is when a frame's warm-up has finished.
 */
async function warmed(page: Page, chunks: string[]) {
  const missing = () =>
    page.evaluate((names) => {
      const got = performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname);
      return names.filter((n) => !got.some((p) => new RegExp(`^/assets/${n}-[\\w-]+\\.js$`).test(p)));
    }, chunks);
  await expect.poll(missing, { timeout: 30_000, message: "chunks the page never fetched" }).toEqual([]);
  let last = -1;
  let still = 0;
  await expect
    .poll(
      async () => {
        const count = await page.evaluate(() => performance.getEntriesByType("resource").length);
        still = count === last ? still + 1 : 0;
        last = count;
        return still;
      },
      { timeout: 30_000, interval: 300 },
    )
    .toBeGreaterThanOrEqual(3);
}

/** Moves within the page as its own links do, without loading it again. */
const goInPage = (page: Page, path: string) =>
  page.evaluate((p) => {
    history.pushState(null, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);

const pathOf = (page: Page) => new URL(page.url()).pathname;

describe("desk", () => {
  test("opens a script offline, saves it, and syncs it when the network is back", async () => {
    const ctx = await newContext(env.browser);
    try {
      const now = Date.now();
      await ctx.addInitScript((now) => {
        if (localStorage.getItem("norvela.desk.scripts")) return;
        const body = "Welcome to the show.\n\nTonight we go offline.";
        localStorage.setItem(
          "norvela.desk.scripts",
          JSON.stringify([
            { id: "s1", title: "Field notes", folder: "", tags: [], body, createdAt: now, updatedAt: now },
          ]),
        );
      }, now);
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/app");
      await page.locator(".dk-card-title", { hasText: "Field notes" }).waitFor();

      // Signed in, so the editor tells where the text has got to.
      await page.getByRole("button", { name: "Sign in to sync" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: "Use a password instead" }).click();
      await dialog.getByRole("button", { name: "New to Norvela? Create an account" }).click();
      await dialog.getByLabel("Email").fill(`offline.${now}@example.com`);
      await dialog.getByLabel("Password (8+ characters)", { exact: true }).fill("no network needed");
      await dialog.getByRole("button", { name: "Create account", exact: true }).click();
      await page.locator(".dk-account-email").waitFor();
      await expect
        .poll(() => page.locator(".dk-account-status").innerText(), { timeout: 15_000 })
        .toMatch(/^Synced · /);
      await warmed(page, DESK);

      await ctx.setOffline(true);
      await page.locator(".dk-card-title", { hasText: "Field notes" }).click();
      const body = page.getByLabel("Script", { exact: true });
      await body.waitFor();
      await body.press("End");
      await body.pressSequentially(" Still writing.");
      await page.getByText("Saved · will sync when online").waitFor({ timeout: 10_000 });
      expect(await page.getByText("This screen hit a problem.").count()).toBe(0);

      await ctx.setOffline(false);
      await page.getByText("Saved · synced").waitFor({ timeout: 20_000 });
      expect(await body.inputValue()).toContain("Tonight we go offline. Still writing.");
    } finally {
      await ctx.close();
    }
  });

  test("a screen never fetched shows the calm page, sends no report, and opens by itself when back online", async () => {
    const ctx = await newContext(env.browser);
    try {
      const page = await ctx.newPage();
      const reports: string[] = [];
      page.on("request", (req) => {
        if (new URL(req.url()).pathname === "/api/report") reports.push(req.postData() ?? "");
      });
      await page.goto(env.app.origin + "/app");
      await page.getByRole("button", { name: "+ New script" }).first().waitFor();
      await warmed(page, DESK);

      await ctx.setOffline(true);
      await goInPage(page, "/machine/brief");
      await page.getByRole("heading", { name: "This screen needs a connection once" }).waitFor();
      expect(await page.getByText("This screen hit a problem.").count()).toBe(0);
      // Still offline: trying again says so and stays.
      await page.getByRole("button", { name: "Try again" }).click();
      await page.getByRole("status").filter({ hasText: "Still no connection." }).waitFor();

      await ctx.setOffline(false);
      await page.getByRole("heading", { name: "Brief & memory" }).waitFor({ timeout: 30_000 });
      expect(pathOf(page)).toBe("/machine/brief");
      expect(reports).toEqual([]);
    } finally {
      await ctx.close();
    }
  });

  test("a module the server refuses while online is still a fault: the error screen, reported", async () => {
    const ctx = await newContext(env.browser);
    try {
      const page = await ctx.newPage();
      const reports: string[] = [];
      page.on("request", (req) => {
        if (new URL(req.url()).pathname === "/api/report") reports.push(req.postData() ?? "");
      });
      await page.goto(env.app.origin + "/app");
      await page.getByRole("button", { name: "+ New script" }).first().waitFor();
      await ctx.route(/\/assets\/module-[\w-]+\.js$/, (route) => route.fulfill({ status: 404, body: "" }));
      await goInPage(page, "/machine");
      await page.getByText("This screen hit a problem.").waitFor();
      await expect.poll(() => reports.length).toBe(1);
      expect(JSON.parse(reports[0]).message).toMatch(/^\[screen\] /);
    } finally {
      await ctx.close();
    }
  });
});

/** Read words of the prompter: the view marks every read token. */
const readWords = (page: Page) => page.evaluate(() => document.querySelectorAll(".pr-w.pr-s").length);

describe("reader", () => {
  test("sends a script to the prompter offline and runs it with the keys and in auto-scroll", async () => {
    const ctx = await newContext(env.browser);
    try {
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/prompter");
      await page.getByRole("heading", { name: "Scripts" }).waitFor();
      await warmed(page, READER);

      await ctx.setOffline(true);
      await page
        .getByRole("button", { name: /Three cheap upgrades/ })
        .first()
        .click();
      await page.getByRole("button", { name: "Send to prompter" }).click();
      await expect.poll(() => pathOf(page)).toBe("/prompter/play/tablet-sample");
      await page.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Auto" }).click();
      await page.keyboard.press("ArrowRight");
      const second = await page.evaluate(
        () => document.querySelectorAll(".pr-para")[0].querySelectorAll(".pr-w").length,
      );
      await expect.poll(() => readWords(page)).toBe(second);
      await page.keyboard.press(" ");
      await expect.poll(() => page.locator(".tb-count-cap").innerText()).toBe("AUTO-SCROLL STARTS AT 150 WPM");
      await expect.poll(() => readWords(page), { timeout: 20_000 }).toBeGreaterThan(second + 3);
      expect(await page.getByText("This screen hit a problem.").count()).toBe(0);
    } finally {
      await ctx.close();
    }
  });
});

describe("studio", () => {
  test("the Studio home and an edit open offline once the Studio has been visited", async () => {
    const ctx = await newContext(env.browser);
    try {
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/prompter");
      await page.getByRole("heading", { name: "Scripts" }).waitFor();
      // The Studio's first visit, online.
      await goInPage(page, "/studio");
      await page.getByRole("heading", { name: "Studio" }).waitFor();
      const at = Date.now();
      await page.evaluate(
        (at) =>
          new Promise<void>((ok, fail) => {
            const r = indexedDB.open("norvela-studio");
            r.onerror = () => fail(r.error);
            r.onsuccess = () => {
              const tx = r.result.transaction("projects", "readwrite");
              tx.objectStore("projects").put({
                id: "trip",
                title: "Offline edit",
                createdAt: at,
                updatedAt: at,
                aspect: "16:9",
                clips: [],
                overlays: [],
                music: null,
                captions: { on: true, style: "bar" },
                cleanup: { fillers: true, pauses: true, retakes: true },
                audio: { preset: "natural", denoise: false, normalize: true },
                voiceovers: [],
              });
              tx.oncomplete = () => {
                r.result.close();
                ok();
              };
              tx.onerror = () => fail(tx.error);
            };
          }),
        at,
      );
      await warmed(page, STUDIO);

      await ctx.setOffline(true);
      await goInPage(page, "/studio/trip");
      await expect.poll(() => page.getByLabel("Title").inputValue(), { timeout: 15_000 }).toBe("Offline edit");
      await goInPage(page, "/prompter");
      await page.getByRole("heading", { name: "Scripts" }).waitFor();
      await goInPage(page, "/studio");
      await page.getByText("Offline edit").first().waitFor();
      expect(await page.getByText("This screen needs a connection once").count()).toBe(0);
    } finally {
      await ctx.close();
    }
  });
});

describe("voice follow", () => {
  let served: Served;
  let appDir = "";
  let pack: GeneratedPack | null = null;
  let browser: Browser;

  beforeAll(async () => {
    pack = tinyModelPack();
    const { route } = packRoute(() => pack);
    appDir = await buildAppVariant({ voicePack: true });
    served = await serveDir(appDir, [route]);
    browser = await launchBrowser({ audioFile: speechWav("Hello, hello. Hello there, hello.") });
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await served?.close();
    pack?.remove();
    if (appDir) rmSync(appDir, { recursive: true, force: true });
  });

  test("with the pack installed online, voice mode starts after the network has gone", async () => {
    const ctx = await newContext(browser);
    try {
      // A script of the one word the test model hears, so heard words move the cursor.
      await ctx.addInitScript(() => {
        if (localStorage.getItem("norvela.tab.scripts")) return;
        const now = Date.now();
        const body = Array.from({ length: 6 }, () => "hello ".repeat(20).trim()).join("\n\n");
        localStorage.setItem(
          "norvela.tab.scripts",
          JSON.stringify([{ id: "hi", title: "Hello", folder: "", tags: [], body, createdAt: now, updatedAt: now }]),
        );
      });
      const page = await ctx.newPage();
      await page.goto(served.origin + "/prompter/settings");
      const card = page.locator(".tb-voice-pack");
      await card.getByRole("button", { name: "Download" }).click();
      await expect
        .poll(() => page.locator(".tb-voice-pack-status").innerText(), { timeout: 60_000 })
        .toMatch(/^INSTALLED/);
      await warmed(page, READER);

      // The speech worker has not started yet: it has to come up with no network.
      await ctx.setOffline(true);
      await goInPage(page, "/prompter/play/hi");
      const voice = page.getByRole("group", { name: "Mode" }).getByRole("button", { name: "Voice" });
      await voice.waitFor();
      expect(await voice.getAttribute("aria-pressed")).toBe("true");
      await page.getByRole("button", { name: "Start" }).click();
      await page
        .getByRole("dialog", { name: "Microphone permission" })
        .getByRole("button", { name: "Allow microphone" })
        .click();
      await page.locator(".tb-count").waitFor({ state: "detached", timeout: 20_000 });
      await expect.poll(() => page.locator(".tb-status .pill").innerText(), { timeout: 30_000 }).toContain("LISTENING");
      // The engine really runs: words it hears move the cursor, and voice tracking never gave up.
      await expect.poll(() => readWords(page), { timeout: 30_000 }).toBeGreaterThan(0);
      expect(await page.getByText("Voice tracking couldn't start", { exact: false }).count()).toBe(0);
    } finally {
      await ctx.close();
    }
  }, 120_000);
});
