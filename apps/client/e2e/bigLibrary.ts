// A heavy user's library for the browser tests and benchmarks of the script library:
// thousands of scripts of about 120 words, an account on the test API server that
// holds them, and the sync API driven straight from a script as the baseline.
import type { Page } from "playwright-core";
import { rng } from "./rng";

export const WORDS_PER_SCRIPT = 120;

const VOCAB =
  "the a to and of it you that in is my this for on with but just so if your we can be at all what have one now like get not out up how about more make time then print layer bed nozzle glass part filament spool fan heat cool speed quality cheap fix test camera light sound upgrade review idea plan week shop sponsor course".split(
    " ",
  );

export interface LibraryScript {
  id: string;
  title: string;
  folder: string;
  tags: string[];
  body: string;
  createdAt: number;
  updatedAt: number;
}

/** `count` scripts of 120 words in two paragraphs, the same on every run; each body holds its own word "qmark" + number. */
export function makeLibrary(count: number, prefix = "big"): LibraryScript[] {
  const next = rng(count);
  const now = Date.now();
  const out: LibraryScript[] = [];
  for (let i = 0; i < count; i++) {
    const words: string[] = [];
    for (let w = 0; w < WORDS_PER_SCRIPT; w++) {
      if (w === 60) words.push("qmark" + String(i).padStart(4, "0"));
      else if (w % 40 === 39) words.push("[pause]");
      else words.push(VOCAB[Math.floor(next() * VOCAB.length)]);
    }
    out.push({
      id: `${prefix}-${i}`,
      title: "Script number " + i,
      folder: i % 3 ? "Course" : "",
      tags: i % 5 ? [] : ["short"],
      body: words.slice(0, 60).join(" ") + ".\n\n" + words.slice(60).join(" ") + ".",
      createdAt: now - (count - i) * 60_000,
      updatedAt: now - (count - i) * 60_000,
    });
  }
  return out;
}

const json = (body: unknown, token?: string): RequestInit => ({
  method: "POST",
  headers: { "Content-Type": "application/json", ...(token ? { Authorization: "Bearer " + token } : {}) },
  body: JSON.stringify(body),
});

/** Makes an account on the API server and returns its token. */
export async function apiAccount(base: string, email: string, password: string): Promise<string> {
  const res = await fetch(base + "/api/auth/sign-up/email", json({ name: "Heavy user", email, password }));
  if (!res.ok) throw new Error(`sign-up answered ${res.status}`);
  const token = res.headers.get("set-auth-token") ?? ((await res.json()) as { token: string }).token;
  if (!token) throw new Error("sign-up gave no token");
  return token;
}

/** Pushes every script through the sync API in rounds of 200, as the app does; returns the milliseconds it took. */
export async function apiPushAll(base: string, token: string, scripts: LibraryScript[]): Promise<number> {
  const t0 = performance.now();
  for (let at = 0; at < scripts.length; at += 200) {
    const changes = scripts.slice(at, at + 200).map((s) => ({ ...s, baseVersion: 0, deleted: false }));
    const res = await fetch(base + "/api/sync/push", json({ deviceName: "script", changes }, token));
    if (!res.ok) throw new Error(`push answered ${res.status}`);
    const { results } = (await res.json()) as { results: { status: string }[] };
    if (results.some((r) => r.status !== "ok")) throw new Error("a push was refused");
  }
  return performance.now() - t0;
}

/** Pulls the whole account page by page; returns how many scripts came and the milliseconds it took. */
export async function apiPullAll(base: string, token: string): Promise<{ count: number; ms: number }> {
  const t0 = performance.now();
  const ids = new Set<string>();
  let since: number | string = 0;
  for (;;) {
    const res = await fetch(`${base}/api/sync/pull?since=${encodeURIComponent(String(since))}`, {
      headers: { Authorization: "Bearer " + token },
    });
    if (!res.ok) throw new Error(`pull answered ${res.status}`);
    const page = (await res.json()) as { scripts: { id: string }[]; cursor: number | string; more: boolean };
    for (const s of page.scripts) ids.add(s.id);
    since = page.cursor;
    if (!page.more) return { count: ids.size, ms: performance.now() - t0 };
  }
}

/** Signs in at the desk with e-mail and password, through the sign-in form. */
export async function signInAtDesk(page: Page, email: string, password: string, create = false): Promise<void> {
  await page.getByRole("button", { name: "Sign in to sync" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Use a password instead" }).click();
  if (create) await dialog.getByRole("button", { name: "New to Norvela? Create an account" }).click();
  await dialog.getByLabel("Email").fill(email);
  await dialog.getByLabel(create ? "Password (8+ characters)" : "Password", { exact: true }).fill(password);
  await dialog.getByRole("button", { name: create ? "Create account" : "Sign in", exact: true }).click();
  await page.locator(".dk-account-email", { hasText: email }).waitFor();
}

/** The number of ids waiting in the page's sync outbox, and whether `id` is one of them. */
export function outbox(page: Page): Promise<Record<string, { deleted: boolean; baseVersion: number }>> {
  return page.evaluate(() => JSON.parse(localStorage.getItem("norvela.cloud.outbox") ?? "{}"));
}

/** From now on the page's IndexedDB write transactions end as a full disk ends them (aborted), until `allowWrites`. */
export function refuseWrites(page: Page): Promise<void> {
  return page.evaluate(() => {
    const w = window as unknown as { __refuse?: boolean; __put?: typeof IDBObjectStore.prototype.put };
    w.__refuse = true;
    if (w.__put) return;
    const put = IDBObjectStore.prototype.put;
    w.__put = put;
    IDBObjectStore.prototype.put = function (this: IDBObjectStore, ...args: Parameters<typeof put>) {
      const request = put.apply(this, args);
      if (w.__refuse) this.transaction.abort();
      return request;
    };
  });
}

export function allowWrites(page: Page): Promise<void> {
  return page.evaluate(() => {
    (window as unknown as { __refuse?: boolean }).__refuse = false;
  });
}
