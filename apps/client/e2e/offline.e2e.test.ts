// The page keeps working when the network goes after it has loaded: the desk's
// editor, the reader's prompter (keys, auto-scroll and voice follow with an
// installed pack) and the Studio open offline once their frame has painted; a
// screen never fetched shows the calm page and opens by itself when the network
// is back, with no error report.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page, Request, Route } from "playwright-core";
import { startApiServer, type ApiServer } from "./api-server";
import { appWithApiServer, buildAppVariant, copyDistFor, launchBrowser, serveDir, type Served } from "./harness";
import { speechWav } from "./fixtures/audio";
import { launchFilmingBrowser } from "./fixtures/camera";
import { packRoute, tinyModelPack, type GeneratedPack } from "./fixtures/speechPage";
import { readStudioRecords } from "./fixtures/studioRecords";
import { storedScripts, storeScripts, writtenScript } from "./storedScripts";
import { NEW_SCRIPT, newDeskScript } from "./fixtures/desk";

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

const SAMPLE_TITLE = "Three cheap upgrades that fixed my 3D printer";
const titles = async (page: Page, list: "desk" | "reader") => (await storedScripts(page, list)).map((s) => s.title);
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
/** The code that writes the script library, as the page fetches it. */
const WRITE_CODE = /\/assets\/scriptDbWrite-[\w-]+\.js$/;
const OUT_OF_ROOM = /out of room|refused the write/;

describe("storing the user's work once the network has gone", () => {
  // A page left open gets nothing more after its warm-ups: once they are done and the page
  // is quiet, it is as it would be after any idle time.
  test("the desk, loaded online and gone quiet, stores an edit and a new script on the device and says Saved", async () => {
    const ctx = await newContext(env.browser);
    try {
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/app");
      await page.getByRole("button", { name: NEW_SCRIPT }).first().waitFor();
      // A returning writer: the library is on the device from an earlier visit, and this visit writes nothing.
      await storeScripts(page, "desk", [writtenScript("kept", "Field notes", Date.now())]);
      await page.reload();
      await page.locator(".dk-card-title", { hasText: "Field notes" }).waitFor();
      await warmed(page, DESK);

      await ctx.setOffline(true);
      await page.locator(".dk-card-title", { hasText: "Field notes" }).click();
      const body = page.getByLabel("Script", { exact: true });
      await body.waitFor();
      await body.press("End");
      await body.pressSequentially(" Written offline.");
      await expect
        .poll(async () => (await storedScripts(page, "desk"))[0]?.body, { timeout: 10_000 })
        .toBe("Field notes. [smile] Words to read. Written offline.");
      await expect.poll(() => page.getByRole("status").innerText()).toBe("Saved on this computer");

      await page.getByRole("link", { name: "‹ Library" }).click();
      await newDeskScript(page, "Train notes", "Words written on the train.");
      await expect.poll(() => titles(page, "desk"), { timeout: 10_000 }).toEqual(["Train notes", "Field notes"]);
      expect((await storedScripts(page, "desk"))[0].body).toBe("Words written on the train.");
      await expect.poll(() => page.getByRole("status").innerText()).toBe("Saved on this computer");

      // Found again once the network is back and the page loads afresh.
      await ctx.setOffline(false);
      await page.goto(env.app.origin + "/app");
      await page.locator(".dk-card-title", { hasText: "Train notes" }).waitFor();
      expect(await page.locator(".dk-card-title").allInnerTexts()).toContain("Field notes");
    } finally {
      await ctx.close();
    }
  });

  test("the reader on a phone, loaded online and gone quiet, stores a new script, and its offline note says so truly", async () => {
    const ctx = await env.browser.newContext(PHONE);
    try {
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/prompter");
      await page.locator(".tb-row-title", { hasText: SAMPLE_TITLE }).waitFor();
      // The first visit stored the sample; this one, loaded afresh, writes nothing before the network goes.
      await expect.poll(() => titles(page, "reader"), { timeout: 10_000 }).toEqual([SAMPLE_TITLE]);
      await page.reload();
      await page.locator(".tb-row-title", { hasText: SAMPLE_TITLE }).waitFor();
      await warmed(page, READER);
      await page.getByRole("link", { name: "+ New" }).click();
      await page.getByRole("textbox", { name: "Title" }).waitFor();

      await ctx.setOffline(true);
      await page.getByRole("textbox", { name: "Title" }).fill("On the bus");
      await page.getByRole("textbox", { name: "Script" }).fill("Words for the bus.");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await expect.poll(() => pathOf(page)).toBe("/prompter");
      await expect
        .poll(() => titles(page, "reader"), { timeout: 10_000 })
        .toEqual(["On the bus", SAMPLE_TITLE]);
      expect(await titles(page, "desk")).toEqual(["On the bus"]);
      await page
        .locator(".tb-offline-note")
        .filter({ hasText: "All 2 scripts are saved on this phone. Edits from desktop will arrive when you're back online." })
        .waitFor();
      expect(await page.getByText(OUT_OF_ROOM).count()).toBe(0);

      await ctx.setOffline(false);
      await page.reload();
      await page.locator(".tb-row-title", { hasText: "On the bus" }).waitFor();
    } finally {
      await ctx.close();
    }
  });

  // The worst moment: the network goes straight after the first paint, before the code that
  // stores scripts has come. Nothing may be called refused, and nothing may wait for a reload.
  test("on the reader, what came before the code that stores it waits, says so, and is stored when the network is back", async () => {
    const ctx = await env.browser.newContext(PHONE);
    try {
      await ctx.route(WRITE_CODE, (route) => route.abort("internetdisconnected"));
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/prompter");
      await page.locator(".tb-row-title", { hasText: SAMPLE_TITLE }).waitFor();
      await ctx.setOffline(true);
      const waiting = page
        .locator(".tb-offline-note")
        .filter({ hasText: "1 script isn’t saved on this device yet: it is stored once the connection is back." });
      await waiting.waitFor({ timeout: 15_000 });
      expect(await page.getByText("All 1 script is saved on this phone", { exact: false }).count()).toBe(0);
      expect(await page.getByText(OUT_OF_ROOM).count()).toBe(0);
      expect(await storedScripts(page, "reader")).toEqual([]);

      await ctx.unroute(WRITE_CODE);
      await ctx.setOffline(false);
      await expect.poll(() => titles(page, "reader"), { timeout: 10_000 }).toEqual([SAMPLE_TITLE]);
      await waiting.waitFor({ state: "detached" });
    } finally {
      await ctx.close();
    }
  });

  test("on the desk, an edit made before the code that stores it came waits, says so, and is stored when the network is back", async () => {
    const ctx = await newContext(env.browser);
    try {
      await ctx.route(WRITE_CODE, (route) => route.abort("internetdisconnected"));
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/app");
      await page.getByRole("button", { name: NEW_SCRIPT }).first().waitFor();
      await warmed(page, DESK);
      await ctx.setOffline(true);
      await newDeskScript(page, "Lid closed", "Words before the code came.");
      const status = page.getByRole("status");
      await expect.poll(() => status.innerText(), { timeout: 10_000 }).toBe("Not saved on this device yet · saves when back online");
      expect(await storedScripts(page, "desk")).toEqual([]);
      // The library calls nothing refused.
      await page.getByRole("link", { name: "‹ Library" }).click();
      await page.locator(".dk-card-title", { hasText: "Lid closed" }).waitFor();
      expect(await page.getByText(OUT_OF_ROOM).count()).toBe(0);

      await ctx.unroute(WRITE_CODE);
      await ctx.setOffline(false);
      await expect.poll(() => titles(page, "desk"), { timeout: 10_000 }).toEqual(["Lid closed"]);
      await page.locator(".dk-card-title", { hasText: "Lid closed" }).click();
      await expect.poll(() => page.getByRole("status").innerText()).toBe("Saved on this computer");
    } finally {
      await ctx.close();
    }
  });
});

/** Read words of the prompter: the view marks every read token. */
const readWords = (page: Page) => page.evaluate(() => document.querySelectorAll(".pr-w.pr-s").length);

describe("a screen fetched while its server is down", () => {
  let dir = "";
  let api: ApiServer;
  let browser: Browser;

  beforeAll(async () => {
    // The API server serves the page itself, as the desktop's own server does, so taking it
    // down takes the page's server away too.
    dir = mkdtempSync(join(tmpdir(), "norvela-offline-server-"));
    api = await startApiServer({ webRoot: dir });
    copyDistFor(api.base, dir);
    browser = await launchBrowser();
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await api?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("shows the calm page, and opens on the next visit once the server is back, with no error report", async () => {
    const ctx = await newContext(browser);
    try {
      const page = await ctx.newPage();
      const reports: string[] = [];
      page.on("request", (req) => {
        if (new URL(req.url()).pathname === "/api/report") reports.push(req.postData() ?? "");
      });
      // The settings screen hasn't come yet when the server goes: its warm-up fetch is lost.
      const settingsChunk = /\/assets\/TabletSettingsPage-[\w-]+\.js$/;
      await ctx.route(settingsChunk, (route) => route.abort("connectionrefused"));
      await page.goto(api.base + "/prompter");
      const settingsLink = page.locator(".tb-links").getByRole("link", { name: "Settings" });
      await settingsLink.waitFor();
      await warmed(page, ["PrompterPage", "NewScriptPage", "TabletPairPage", "takeHooks"]);
      await api.down();
      await ctx.unroute(settingsChunk);

      await settingsLink.click();
      await page.getByRole("heading", { name: "This screen needs a connection once" }).waitFor({ timeout: 20_000 });
      await page.getByRole("button", { name: "Go back" }).click();
      await settingsLink.waitFor();

      await api.up();
      await settingsLink.click();
      await page.getByRole("heading", { name: "Settings" }).waitFor({ timeout: 30_000 });
      expect(pathOf(page)).toBe("/prompter/settings");
      expect(await page.getByText("This screen hit a problem.").count()).toBe(0);
      expect(reports).toEqual([]);
    } finally {
      await ctx.close();
    }
  }, 120_000);
});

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
            // Only look: never make the database before the page does.
            r.onupgradeneeded = () => r.transaction!.abort();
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

      // An edit made offline is on the device, and there after the network is back and the page loads afresh.
      await goInPage(page, "/studio/trip");
      const title = page.getByLabel("Title");
      await expect.poll(() => title.inputValue(), { timeout: 15_000 }).toBe("Offline edit");
      await title.fill("Edited offline");
      const storedTitle = async () =>
        ((await page.evaluate(readStudioRecords, "projects" as const)) as { id: string; title: string }[]).find(
          (p) => p.id === "trip",
        )?.title;
      await expect.poll(storedTitle, { timeout: 10_000 }).toBe("Edited offline");
      await ctx.setOffline(false);
      await page.reload();
      await expect.poll(() => page.getByLabel("Title").inputValue(), { timeout: 15_000 }).toBe("Edited offline");
    } finally {
      await ctx.close();
    }
  });
});

describe("a take recorded offline", () => {
  let dir = "";
  let filming: Browser;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "norvela-offline-take-"));
    filming = await launchFilmingBrowser(dir);
  }, 120_000);

  afterAll(async () => {
    await filming?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("is in the device's database, and there after the network is back and the page loads afresh", async () => {
    const ctx = await newContext(filming);
    try {
      // The simulated voice: the run needs no speech engine.
      await ctx.addInitScript(() =>
        localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true })),
      );
      const page = await ctx.newPage();
      await page.goto(env.app.origin + "/prompter");
      await page.getByRole("heading", { name: "Scripts" }).waitFor();
      await warmed(page, READER);

      await ctx.setOffline(true);
      await page.getByRole("button", { name: new RegExp(SAMPLE_TITLE) }).first().click();
      await page.getByRole("button", { name: "Send to prompter" }).click();
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await expect.poll(() => record.getAttribute("aria-pressed"), { timeout: 15_000 }).toBe("true");
      await page.getByRole("button", { name: "Start" }).click();
      await expect
        .poll(() => page.locator(".tb-preview .tb-rec-badge").innerText(), { timeout: 20_000 })
        .toMatch(/^REC 00:0[2-9]$/);
      const end = page.getByRole("button", { name: "End take" });
      if (!(await end.isVisible())) await page.locator(".pr").click({ position: { x: 500, y: 300 } });
      await end.click();
      await page.locator(".tb-toast").filter({ hasText: "Take saved" }).waitFor({ timeout: 20_000 });

      type StoredTake = { id: string; title: string; status: string; size: number };
      const takes = async () => (await page.evaluate(readStudioRecords, "takes" as const)) as StoredTake[];
      const [take] = await takes();
      expect(take).toMatchObject({ title: SAMPLE_TITLE, status: "ready" });
      expect(take.size).toBeGreaterThan(0);

      await ctx.setOffline(false);
      await page.goto(env.app.origin + "/studio");
      await page.getByText(SAMPLE_TITLE).first().waitFor({ timeout: 15_000 });
      expect((await takes()).map((t) => [t.id, t.status])).toEqual([[take.id, "ready"]]);
    } finally {
      await ctx.close();
    }
  }, 120_000);
});

const PORTAL_PAGE = "<!doctype html><title>Hotel Wi-Fi</title><p>Accept the terms to go online.</p>";

/** The engine's files kept in the voice cache (every entry outside the pack's folder), each with whether it is real. */
const keptEngineFiles = (page: Page) =>
  page.evaluate(async () => {
    const cache = await caches.open("norvela-voice-v1");
    const out: { url: string; type: string; good: boolean }[] = [];
    for (const req of await cache.keys()) {
      const path = new URL(req.url).pathname;
      if (path.startsWith("/voice/packs/")) continue;
      const res = (await cache.match(req))!;
      const type = res.headers.get("content-type") ?? "";
      const head = [...new Uint8Array(await res.arrayBuffer()).subarray(0, 4)];
      const good = path.endsWith(".wasm") ? head.join() === "0,97,115,109" : /javascript/.test(type);
      out.push({ url: path, type, good });
    }
    return out.sort((a, b) => a.url.localeCompare(b.url));
  });

/** Loads the page again and waits until its warm-up has asked for every engine file in `urls` and gone quiet. */
async function reloadAndWarm(page: Page, urls: string[]) {
  const asked = new Set<string>();
  const seen = (req: Request) => {
    const path = new URL(req.url()).pathname;
    if (urls.includes(path) && req.resourceType() === "fetch") asked.add(path);
  };
  page.on("request", seen);
  try {
    await page.reload();
    await expect
      .poll(() => asked.size, { timeout: 60_000, message: "engine files the warm-up never asked for" })
      .toBe(urls.length);
    await warmed(page, []);
  } finally {
    page.off("request", seen);
  }
}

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

  /** A new context whose reader has a script of the one word the test model hears. */
  async function helloContext(): Promise<BrowserContext> {
    const ctx = await newContext(browser);
    // Heard words then move the cursor.
    await ctx.addInitScript(() => {
      if (localStorage.getItem("norvela.tab.scripts")) return;
      const now = Date.now();
      const body = Array.from({ length: 6 }, () => "hello ".repeat(20).trim()).join("\n\n");
      localStorage.setItem(
        "norvela.tab.scripts",
        JSON.stringify([{ id: "hi", title: "Hello", folder: "", tags: [], body, createdAt: now, updatedAt: now }]),
      );
    });
    return ctx;
  }

  async function installPack(page: Page) {
    await page.goto(served.origin + "/prompter/settings");
    await page.locator(".tb-voice-pack").getByRole("button", { name: "Download" }).click();
    await expect
      .poll(() => page.locator(".tb-voice-pack-status").innerText(), { timeout: 60_000 })
      .toMatch(/^INSTALLED/);
    await warmed(page, READER);
  }

  /** With the network gone, voice mode starts and the engine really hears: words move the cursor. */
  async function voiceRunsOffline(page: Page, ctx: BrowserContext) {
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
    await expect.poll(() => readWords(page), { timeout: 30_000 }).toBeGreaterThan(0);
    expect(await page.getByText("Voice tracking couldn't start", { exact: false }).count()).toBe(0);
  }

  test("with the pack installed online, voice mode starts after the network has gone", async () => {
    const ctx = await helloContext();
    try {
      const page = await ctx.newPage();
      await installPack(page);
      // The speech worker has not started yet: it has to come up with no network.
      await voiceRunsOffline(page, ctx);
    } finally {
      await ctx.close();
    }
  }, 120_000);

  test("a captive portal's page is never kept as the engine, and a kept one gives way to the real files", async () => {
    const ctx = await helloContext();
    try {
      const page = await ctx.newPage();
      await installPack(page);
      const engine = await keptEngineFiles(page);
      expect(engine.map((f) => f.good)).toEqual([true, true, true, true, true]);
      const urls = engine.map((f) => f.url);

      // A pack installed before the engine's files were kept with it; then the hotel's Wi-Fi
      // answers every request of the page with its sign-in page.
      await page.evaluate(async (list) => {
        const cache = await caches.open("norvela-voice-v1");
        for (const url of list) await cache.delete(url);
      }, urls);
      const portal = (route: Route) =>
        route.request().resourceType() === "fetch"
          ? route.fulfill({ status: 200, contentType: "text/html", body: PORTAL_PAGE })
          : route.fallback();
      await ctx.route("**/*", portal);
      await reloadAndWarm(page, urls);
      expect(await keptEngineFiles(page)).toEqual([]);

      // A page from before kept the portal's page; the real server is back.
      await page.evaluate(
        async ({ list, html }) => {
          const cache = await caches.open("norvela-voice-v1");
          for (const url of list)
            await cache.put(url, new Response(html, { headers: { "content-type": "text/html" } }));
        },
        { list: urls, html: PORTAL_PAGE },
      );
      await ctx.unroute("**/*", portal);
      await reloadAndWarm(page, urls);
      expect(await keptEngineFiles(page)).toEqual(engine);
      await voiceRunsOffline(page, ctx);
    } finally {
      await ctx.close();
    }
  }, 180_000);
});
