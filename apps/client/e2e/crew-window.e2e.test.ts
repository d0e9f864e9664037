// The desktop window as a crew camera: the real host window (WebKit's mock camera and
// microphone, its own recording road) films for a hub in Chromium, both signed in to one
// account of the real server, every crew message going through the server's relay; its
// stored take then reaches the hub as a further angle, byte for byte, where the window's
// WebKit has peer connections. The same take with a Chromium camera shows that road whole.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { startApiServer, type ApiServer } from "./api-server";
import { buildAppFor, countPictures, launchBrowser, serveDir, type Served } from "./harness";
import { startHostWindow, type HostWindow } from "./fixtures/hostWindow";

let dir: string;
let served: Served;
let api: ApiServer;
let browser: Browser;
let win: HostWindow | undefined;
let windowPeers = false;
const CANT_SEND =
  "Films, but can’t send its video here: its app has no peer-to-peer connections. Its takes stay in its own Studio.";
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-crew-window-"));
  served = await serveDir(dir);
  api = await startApiServer({ origins: [served.origin] });
  // No STUN server: both ends meet on this machine's own addresses.
  await buildAppFor(dir, api.base, { VITE_CREW_STUN: "" });
  browser = await launchBrowser({ fakeMedia: true });
  win = await startHostWindow({ site: dir, mockCapture: true });
  windowPeers = await win.evaluate(() => typeof RTCPeerConnection === "function", undefined);
}, 300_000);

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await win?.close();
  await browser?.close();
  await served?.close();
  await api?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

interface StoredTake {
  id: string;
  status: string;
  mime: string;
  size: number;
  createdAt: number;
  angles?: { id: string; camera?: number; mime: string; size: number; synced: string; name: string }[];
}

/**
 * Runs in either page: the Studio database's takes (without thumbnails), one file's bytes
 * as base64 and the number of stored slices of one file.
 */
async function studio(q: { file?: string; chunksOf?: string } | null) {
  const db = await new Promise<IDBDatabase | null>((ok) => {
    const r = indexedDB.open("norvela-studio");
    // Not made yet: the page makes it, not this look.
    r.onupgradeneeded = () => r.transaction?.abort();
    r.onerror = () => ok(null);
    r.onsuccess = () => ok(r.result);
  });
  if (!db) return { takes: [] as StoredTake[], bytes: null as string | null, chunks: 0 };
  const ask = <T>(store: string, fn: (s: IDBObjectStore) => IDBRequest<T>) =>
    new Promise<T>((ok, fail) => {
      const r = fn(db.transaction(store).objectStore(store));
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
  try {
    const all = await ask<Record<string, unknown>[]>("takes", (s) => s.getAll());
    const takes = all.map(({ thumb: _, ...t }) => t as unknown as StoredTake);
    let bytes: string | null = null;
    if (q?.file) {
      const file = await ask<{ blob: Blob } | undefined>("files", (s) => s.get(q.file!));
      if (file) {
        const b = new Uint8Array(await file.blob.arrayBuffer());
        let text = "";
        for (let i = 0; i < b.length; i += 0x8000) text += String.fromCharCode(...b.subarray(i, i + 0x8000));
        bytes = btoa(text);
      }
    }
    let chunks = 0;
    if (q?.chunksOf) {
      const range = IDBKeyRange.bound([q.chunksOf, 0], [q.chunksOf, Number.MAX_SAFE_INTEGER]);
      chunks = await ask<number>("chunks", (s) => s.count(range));
    }
    return { takes, bytes, chunks };
  } finally {
    db.close();
  }
}

/** Runs in the window's page: clicks the button with this text once it shows. */
async function clickWhenShown(arg: { text: string; timeoutMs: number }) {
  const deadline = Date.now() + arg.timeoutMs;
  for (;;) {
    const b = [...document.querySelectorAll("button")].find((e) => e.textContent?.trim() === arg.text);
    if (b) {
      b.click();
      return location.pathname;
    }
    if (Date.now() > deadline)
      throw new Error(`no button "${arg.text}" on ${location.pathname}: ${document.body.innerText.slice(0, 400)}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

/** Runs in the camera's page: the words of its consent to film, once it asks. */
async function consentWords(arg: { timeoutMs: number }) {
  const deadline = Date.now() + arg.timeoutMs;
  for (;;) {
    const words = document.querySelector('[role="dialog"][aria-label="Use this device\'s camera"] p')?.textContent;
    if (words) return words;
    if (Date.now() > deadline)
      throw new Error(`no consent on ${location.pathname}: ${document.body.innerText.slice(0, 400)}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

const sha256 = (base64: string) => createHash("sha256").update(Buffer.from(base64, "base64")).digest("hex");

/** Runs a function in a page: the desktop window's or a Chromium one's. */
type Runner = <T, A>(fn: (arg: A) => T | Promise<T>, arg: A) => Promise<T>;
const inPage =
  (page: Page): Runner =>
  (fn, arg) =>
    page.evaluate(fn as (a: unknown) => never, arg);

async function newAccount(): Promise<{ email: string; password: string }> {
  const email = `crew-window${Date.now()}@example.com`;
  const password = "correct horse 1";
  const res = await fetch(api.base + "/api/auth/sign-up/email", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "Window Crew", email, password }),
  });
  expect(res.status).toBe(200);
  return { email, password };
}

/** A stored sign-in of its own for the account, as the page keeps it. */
async function signedIn(account: { email: string; password: string }): Promise<string> {
  const res = await fetch(api.base + "/api/auth/sign-in/email", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(account),
  });
  const body = (await res.json()) as { token?: string; user: { id: string; email: string; name: string } };
  const token = res.headers.get("set-auth-token") || body.token;
  expect(res.status, JSON.stringify(body)).toBe(200);
  expect(token).toBeTruthy();
  return JSON.stringify({ token, user: { id: body.user.id, email: body.user.email, name: body.user.name } });
}

/** The reader of a new Chromium context, signed in. */
async function readerPage(auth: string): Promise<Page> {
  const ctx = await browser.newContext();
  contexts.push(ctx);
  await ctx.addInitScript((auth) => {
    if (!localStorage.getItem("norvela.auth")) localStorage.setItem("norvela.auth", auth);
  }, auth);
  const page = await ctx.newPage();
  await page.goto(served.origin + "/prompter");
  return page;
}

interface Filmed {
  hub: Page;
  /** The camera's saved take and its file's bytes (base64). */
  take: StoredTake;
  bytes: string;
}

/**
 * One crew take: the hub (Chromium, its own recording armed) makes the camera device
 * camera 2, the camera allows it, and both record until the camera has stored a few
 * slices; the hub ends the take and both save theirs.
 */
async function filmWithHub(hub: Page, camera: Runner, ready = "Camera on, ready."): Promise<Filmed> {
  await hub.getByRole("button", { name: /Three cheap upgrades/ }).click();
  await hub.getByRole("button", { name: "Send to prompter" }).click();
  const record = hub.getByRole("button", { name: "Record", exact: true });
  await record.click();
  await expect.poll(() => record.getAttribute("aria-pressed"), { timeout: 30_000 }).toBe("true");

  // The camera device shows up over the relay; the hub makes it camera 2.
  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 30_000 });
  const sheet = hub.getByRole("dialog", { name: "Your other devices" });
  await sheet.getByRole("radio", { name: "Camera" }).click();

  // It is invited onto the hub's script and asks before it films, promising only what it can do
  // with the take: send it to the hub, or keep it in its own Studio.
  const consent = await camera(consentWords, { timeoutMs: 60_000 });
  if (ready === CANT_SEND) {
    expect(consent).toContain("This app can’t send its video, so the take stays in this Studio.");
    expect(consent).not.toContain("send its video straight there");
  } else {
    expect(consent).toContain("send its video straight there");
  }
  const path = await camera(clickWhenShown, { text: "Turn the camera on", timeoutMs: 60_000 });
  expect(path).toMatch(/^\/prompter\/play\//);
  await sheet.getByText(ready).waitFor({ timeout: 30_000 });
  await sheet.getByRole("button", { name: "Done" }).click();

  // The hub starts the take; the camera follows and records a few slices.
  await hub.getByRole("button", { name: "Start" }).click();
  await expect
    .poll(
      async () => {
        const take = (await camera(studio, null)).takes.find((t) => t.status === "recording");
        return take ? (await camera(studio, { chunksOf: take.id })).chunks : 0;
      },
      { timeout: 60_000, interval: 500 },
    )
    .toBeGreaterThanOrEqual(3);

  // The bar hides itself while live; its button is pressed as it stands.
  await hub.evaluate(() =>
    [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "End take")!.click(),
  );
  await expect
    .poll(async () => (await hub.evaluate(studio, null)).takes.map((t) => t.status), { timeout: 60_000, interval: 500 })
    .toEqual(["ready"]);

  // The camera follows the end and saves its own take. Should it not, what its screen says tells
  // whether the end went unheard (REC still counting), or was heard and the saving lags.
  await expect
    .poll(async () => (await camera(studio, null)).takes.map((t) => t.status), { timeout: 60_000, interval: 500 })
    .toEqual(["ready"])
    .catch(async (err: Error) => {
      const screen = await camera(
        () => document.querySelector(".tb-screen")?.textContent?.replace(/\s+/g, " ").slice(0, 600) ?? "",
        undefined,
      ).catch(() => "(unreadable)");
      throw new Error(`${err.message}\nthe camera's screen: ${screen}`);
    });
  const take = (await camera(studio, null)).takes[0];
  const file = await camera(studio, { file: take.id });
  expect(file.bytes, "the camera's stored take file").not.toBeNull();
  expect(Buffer.from(file.bytes!, "base64").length).toBe(take.size);
  return { hub, take, bytes: file.bytes! };
}

/** Pictures and sound tracks of a file given as base64, as ffprobe reads them. */
function probe(base64: string, name: string): { streams: string; pictures: number } {
  const media = join(dir, name);
  writeFileSync(media, Buffer.from(base64, "base64"));
  const streams = execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", media],
    {
      encoding: "utf8",
    },
  );
  return { streams, pictures: countPictures(media) };
}

/** The hub's take gains the camera's video as camera 2, byte for byte. */
async function expectAngle(filmed: Filmed, sent: () => Promise<string>): Promise<void> {
  const { hub, take, bytes } = filmed;
  await expect.poll(sent, { timeout: 120_000, interval: 500 }).toContain("video sent");
  await expect
    .poll(async () => (await hub.evaluate(studio, null)).takes.flatMap((t) => t.angles ?? []).length, {
      timeout: 120_000,
      interval: 500,
    })
    .toBe(1);
  const hubTake = (await hub.evaluate(studio, null)).takes.find((t) => t.angles?.length)!;
  const angle = hubTake.angles![0];
  expect(angle).toMatchObject({ camera: 2, mime: take.mime, size: take.size });
  expect(["sound", "clock"]).toContain(angle.synced);
  // The list is redrawn a few times a second at most: the row may follow the stored angle.
  await expect.poll(() => hub.locator(".tb-arrivals").textContent()).toContain("added to your take");
  const angleFile = await hub.evaluate(studio, { file: `${hubTake.id}:angle:${angle.id}` });
  expect(angleFile.bytes, "the angle's file on the hub").not.toBeNull();
  expect(sha256(angleFile.bytes!)).toBe(sha256(bytes));
  const p = probe(angleFile.bytes!, "angle.bin");
  expect(p.streams).toContain("video");
  expect(p.pictures).toBeGreaterThan(3);
}

const banner = () => document.querySelector(".tb-crew-banner")?.textContent ?? "";

let windowTake: Filmed | undefined;

test("the desktop window joins a Chromium hub's crew over the relay as camera 2 and films its own take with it", async () => {
  const w = win!;
  const account = await newAccount();
  // The window signs in with a session of its own and opens the reader.
  const auth = await signedIn(account);
  await w.evaluate((auth) => localStorage.setItem("norvela.auth", auth), auth);
  await w.load("/prompter");
  const hub = await readerPage(await signedIn(account));
  // A window that can't send its video says so on the hub's sheet, and on its own banner.
  windowTake = await filmWithHub(hub, (fn, arg) => w.evaluate(fn, arg), windowPeers ? undefined : CANT_SEND);
  if (!windowPeers) {
    expect(await w.evaluate(banner, undefined)).toContain("this app can’t send its video, so the take stays in its Studio");
  }
  // The window's own road made it: a playable video with pictures and sound.
  const p = probe(windowTake.bytes, "window-take.bin");
  expect(p.streams).toContain("video");
  expect(p.streams).toContain("audio");
  expect(p.pictures).toBeGreaterThan(3);
}, 300_000);

// The video goes over a peer-to-peer data channel: a window whose WebKit was built without
// WebRTC (Debian 12's 2.50) has no peer connection to send it on, and this part is skipped.
test("the desktop window's take reaches the hub as camera 2's angle, byte for byte", async (ctx) => {
  if (!windowPeers) ctx.skip("the desktop window's WebKit has no RTCPeerConnection");
  expect(windowTake, "the window filmed a take").toBeDefined();
  await expectAngle(windowTake!, () => win!.evaluate(banner, undefined));
}, 300_000);

test("a Chromium camera's take reaches the Chromium hub the same way, byte for byte", async () => {
  const account = await newAccount();
  const camera = await readerPage(await signedIn(account));
  const hub = await readerPage(await signedIn(account));
  const filmed = await filmWithHub(hub, inPage(camera));
  await expectAngle(filmed, () => camera.evaluate(banner));
}, 300_000);
