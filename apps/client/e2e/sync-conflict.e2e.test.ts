// The same script open in two places, in Chromium against the real API server: an editor
// left open follows what another device or tab saves, and a save typed over an older copy
// keeps the other text as a conflicted copy and says so; and a script the server will
// not take is set aside, named on its card, while the rest sync both ways.
import { describe, expect, test } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { appWithApiServer } from "./harness";
import { apiAccount, signInAtDesk } from "./bigLibrary";
import { storedScripts, type StoredScript } from "./storedScripts";

const env = appWithApiServer("norvela-sync-conflict-");
// Two desks sign in and sync several times in a test: on a busy machine that takes a while.
const password = "one script two places";

async function newDesk(): Promise<{ ctx: BrowserContext; page: Page }> {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  await page.goto(env.app.origin + "/app");
  return { ctx, page };
}

/** Two desks signed in to one new account. */
async function twoDesks() {
  const email = `conflict.${Date.now()}.${Math.random().toString(36).slice(2)}@example.com`;
  const token = await apiAccount(env.api.base, email, password);
  const a = await newDesk();
  const b = await newDesk();
  for (const d of [a, b]) {
    await d.page.getByRole("button", { name: "Sign in to sync" }).waitFor();
    await signInAtDesk(d.page, email, password);
  }
  return { a, b, token };
}

const statusLine = (page: Page) => page.locator(".dk-account-status").innerText();
const outboxIds = (page: Page): Promise<string[]> =>
  page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem("norvela.cloud.outbox") ?? "{}")));
/** What the window does when the user comes back to it. */
const refocus = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));
const body = (page: Page) => page.getByLabel("Script", { exact: true });
const bodies = async (page: Page) => (await storedScripts(page, "desk")).map((s) => s.body).sort();

/** A browser profile of its own with a first tab on the library; closed after `fn`. */
async function inOneProfile(fn: (ctx: BrowserContext, a: Page) => Promise<void>): Promise<void> {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const a = await ctx.newPage();
    await a.goto(env.app.origin + "/app");
    await fn(ctx, a);
  } finally {
    await ctx.close();
  }
}

/** Writes a script in tab `a` and opens it there and in a second tab, which it returns. */
async function secondTabOn(ctx: BrowserContext, a: Page, title: string, text: string): Promise<Page> {
  await writeScript(a, title, text);
  await openScript(a, title);
  const b = await ctx.newPage();
  await b.goto(a.url());
  await expect.poll(() => body(b).inputValue()).toBe(text);
  return b;
}

async function synced(page: Page) {
  await expect.poll(() => outboxIds(page)).toEqual([]);
  await expect.poll(() => statusLine(page)).toMatch(/^Synced · /);
}

/** Every live script the account holds on the server. */
async function serverScripts(token: string): Promise<StoredScript[]> {
  const res = await fetch(`${env.api.base}/api/sync/pull?since=0`, { headers: { Authorization: "Bearer " + token } });
  const data = (await res.json()) as { scripts: (StoredScript & { deletedAt: number | null })[] };
  return data.scripts.filter((s) => s.deletedAt === null);
}

async function writeScript(page: Page, title: string, text: string) {
  await page.getByRole("button", { name: "+ New script" }).click();
  await page.getByLabel("Script title").fill(title);
  await body(page).fill(text);
  await page.getByRole("link", { name: "‹ Library" }).click();
  await page.locator(".dk-card-title", { hasText: title }).waitFor();
}

async function openScript(page: Page, title: string) {
  await page.locator(".dk-card-title", { hasText: title }).first().click();
  await body(page).waitFor();
}

/**
 * Types at the end of the body, a key at a time, until `until` holds after a key: the
 * editor has unsaved words all along, as it never pauses long enough to save.
 */
async function typeUntil(page: Page, until: () => Promise<boolean>): Promise<string> {
  await body(page).focus();
  await page.keyboard.press("End");
  let typed = "";
  for (let i = 0; i < 3000; i++) {
    const key = "zyxw"[i % 4];
    await page.keyboard.type(key);
    typed += key;
    if (await until()) return typed;
  }
  throw new Error("the awaited change never came");
}

describe("two devices on one account", { timeout: 120_000 }, () => {
  test("an editor left open shows the other device's words before the user types; nothing is lost", async () => {
    const { a, b, token } = await twoDesks();
    try {
      await writeScript(a.page, "Shared notes", "Words from A.");
      await synced(a.page);
      await openScript(a.page, "Shared notes");

      await refocus(b.page);
      await openScript(b.page, "Shared notes");
      await body(b.page).fill("Words from A. Words from B.");
      await b.page.getByRole("link", { name: "‹ Library" }).click();
      await synced(b.page);

      // A comes back to its window: the pull lands in the open editor, which follows it.
      await refocus(a.page);
      await expect.poll(() => body(a.page).inputValue()).toBe("Words from A. Words from B.");
      await a.page.getByText("Updated with changes made on another device or in another tab.").waitFor();
      await body(a.page).press("End");
      await body(a.page).pressSequentially(" More from A.");
      await expect.poll(() => a.page.getByRole("status").innerText()).toBe("Saved · synced");

      const want = ["Words from A. Words from B. More from A."];
      await refocus(b.page);
      await expect.poll(() => bodies(b.page)).toEqual(want);
      expect(await bodies(a.page)).toEqual(want);
      expect((await serverScripts(token)).map((s) => s.body)).toEqual(want);
    } finally {
      await a.ctx.close();
      await b.ctx.close();
    }
  });

  test("words arriving while the user types are kept as a conflicted copy, and the editor says so", async () => {
    const { a, b, token } = await twoDesks();
    try {
      await writeScript(a.page, "Pitch", "Pitch from A.");
      await synced(a.page);
      await refocus(b.page);
      await openScript(b.page, "Pitch");
      await body(b.page).fill("Pitch from A. B's line.");
      await b.page.getByRole("link", { name: "‹ Library" }).click();
      await synced(b.page);

      await openScript(a.page, "Pitch");
      // A types, and its window comes back into focus while the keys still come: the pull lands mid-typing.
      let pulled = false;
      const typed = await typeUntil(a.page, async () => {
        if (!pulled) {
          pulled = true;
          await refocus(a.page);
        }
        return (await bodies(a.page)).includes("Pitch from A. B's line.");
      });
      expect(await body(a.page).inputValue()).toBe("Pitch from A." + typed);
      await a.page.getByRole("alert").filter({ hasText: /“Pitch \(conflicted copy, \d\d:\d\d\)”/ }).waitFor();
      await a.page.getByRole("link", { name: "‹ Library" }).click();
      await synced(a.page);

      const want = ["Pitch from A." + typed, "Pitch from A. B's line."].sort();
      await refocus(b.page);
      await expect.poll(() => bodies(b.page)).toEqual(want);
      expect(await bodies(a.page)).toEqual(want);
      expect((await serverScripts(token)).map((s) => s.body).sort()).toEqual(want);
      await b.page.locator(".dk-card-title", { hasText: /^Pitch \(conflicted copy, \d\d:\d\d\)$/ }).waitFor();
    } finally {
      await a.ctx.close();
      await b.ctx.close();
    }
  });

  test("an editor whose offline words lost on the server follows the winner and names the copy of its own", async () => {
    const { a, b, token } = await twoDesks();
    try {
      await writeScript(a.page, "Outline", "Outline v1.");
      await synced(a.page);
      await openScript(a.page, "Outline");
      await a.ctx.setOffline(true);
      await body(a.page).press("End");
      await body(a.page).pressSequentially(" A offline.");
      await expect.poll(() => a.page.getByRole("status").innerText()).toBe("Saved · will sync when online");

      // B's later edit reaches the server first and wins there.
      await refocus(b.page);
      await openScript(b.page, "Outline");
      await body(b.page).fill("Outline v1. B online.");
      await b.page.getByRole("link", { name: "‹ Library" }).click();
      await synced(b.page);

      await a.ctx.setOffline(false);
      await expect.poll(() => body(a.page).inputValue()).toBe("Outline v1. B online.");
      await a.page.getByRole("alert").filter({ hasText: "yours is kept as “Outline (conflicted copy)”" }).waitFor();
      const want = ["Outline v1. A offline.", "Outline v1. B online."];
      await expect.poll(() => bodies(a.page)).toEqual(want);
      expect((await serverScripts(token)).map((s) => s.body).sort()).toEqual(want);
    } finally {
      await a.ctx.close();
      await b.ctx.close();
    }
  });
});

describe("two tabs of one profile", { timeout: 120_000 }, () => {
  test("each tab's editor follows the other's saves; typing over the other's unseen words keeps them", async () => {
    await inOneProfile(async (ctx, a) => {
      const b = await secondTabOn(ctx, a, "Two tabs", "Start.");

      // A types and is told it is saved; B, open on the same script, shows A's words before its user types.
      await body(a).press("End");
      await body(a).pressSequentially(" A1.");
      await expect.poll(() => a.getByRole("status").innerText()).toBe("Saved on this computer");
      await expect.poll(() => body(b).inputValue()).toBe("Start. A1.");
      await body(b).press("End");
      await body(b).pressSequentially(" B1.");
      await expect.poll(() => b.getByRole("status").innerText()).toBe("Saved on this computer");
      await expect.poll(() => body(a).inputValue()).toBe("Start. A1. B1.");
      expect(await bodies(a)).toEqual(["Start. A1. B1."]);

      // B is typing when A's next save arrives: B's words stay in B's editor and A's are kept beside them.
      await body(a).press("End");
      await body(a).pressSequentially(" A2.");
      const typed = await typeUntil(b, async () => (await bodies(b)).includes("Start. A1. B1. A2."));
      await b.getByRole("alert").filter({ hasText: /“Two tabs \(conflicted copy, \d\d:\d\d\)”/ }).waitFor();
      const want = ["Start. A1. B1." + typed, "Start. A1. B1. A2."].sort();
      await expect.poll(() => bodies(a)).toEqual(want);
      // A's editor, idle, follows B's save.
      await expect.poll(() => body(a).inputValue()).toBe("Start. A1. B1." + typed);
      await a.getByRole("link", { name: "‹ Library" }).click();
      await a.locator(".dk-card-title", { hasText: /^Two tabs \(conflicted copy, \d\d:\d\d\)$/ }).waitFor();
      expect(await bodies(a)).toEqual(want);
    });
  });
});

describe("two tabs of one profile typing at once", { timeout: 120_000 }, () => {
  test("words from the other tab land before the caret, whoever's words went to a copy is told its title, and each library holds both tabs' words", async () => {
    await inOneProfile(async (ctx, a) => {
      for (const title of ["Sentences", "Moved", "First", "Second"]) await writeScript(a, title, title + " one.");
      const b = await ctx.newPage();
      await b.goto(env.app.origin + "/app");
      await openScript(a, "Sentences");
      await openScript(b, "Sentences");

      // Both carets at the end: A's sentence arrives in B, and B's sentence follows it.
      await body(b).press("End");
      await body(a).press("End");
      await body(a).pressSequentially(" Gamma from A.");
      await expect.poll(() => body(b).inputValue()).toBe("Sentences one. Gamma from A.");
      await body(b).pressSequentially(" Delta from B.");
      await expect.poll(() => b.getByRole("status").innerText()).toBe("Saved on this computer");
      await expect.poll(() => body(a).inputValue()).toBe("Sentences one. Gamma from A. Delta from B.");
      expect((await bodies(a)).filter((t) => t.startsWith("Sentences"))).toEqual([
        "Sentences one. Gamma from A. Delta from B.",
      ]);

      // B types while A's save arrives: one tab's words go to a copy, and that tab is told which.
      await b.getByRole("link", { name: "‹ Library" }).click();
      await a.getByRole("link", { name: "‹ Library" }).click();
      await openScript(a, "Moved");
      await openScript(b, "Moved");
      await body(a).press("End");
      await body(a).pressSequentially(" From A.");
      const typed = await typeUntil(b, async () => (await bodies(b)).includes("Moved one. From A."));
      const copyBody = async () =>
        (await storedScripts(a, "desk")).find((s) => /^Moved \(conflicted copy, \d\d:\d\d\)$/.test(s.title))?.body;
      await expect.poll(copyBody).toBeDefined();
      // Whichever saved second kept the id; the other tab's words are in the copy, and that tab says so.
      const moved = (await copyBody()) === "Moved one. From A." ? a : b;
      expect([["Moved one. From A."], ["Moved one." + typed]]).toContainEqual([await copyBody()]);
      await moved.getByRole("alert").filter({ hasText: /yours is kept as “Moved \(conflicted copy, \d\d:\d\d\)”/ }).waitFor();

      // Each tab types in a script of its own at once, then goes back to its library.
      await b.getByRole("link", { name: "‹ Library" }).click();
      await a.getByRole("link", { name: "‹ Library" }).click();
      await openScript(a, "First");
      await openScript(b, "Second");
      await body(a).press("End");
      await body(b).press("End");
      await Promise.all([body(a).pressSequentially(" Typed in A."), body(b).pressSequentially(" Typed in B.")]);
      for (const tab of [a, b]) {
        await expect.poll(() => tab.getByRole("status").innerText()).toBe("Saved on this computer");
        await tab.getByRole("link", { name: "‹ Library" }).click();
      }
      for (const tab of [a, b]) {
        for (const words of ["First one. Typed in A.", "Second one. Typed in B."])
          await tab.locator(".dk-card-excerpt", { hasText: words }).waitFor();
      }

      // A third tab hears of two saves of one script in the opposite order: it shows the later words.
      const c = await ctx.newPage();
      await c.addInitScript(() => {
        const Channel = window.BroadcastChannel;
        window.BroadcastChannel = class extends Channel {
          constructor(name: string) {
            super(name);
            const held: unknown[] = [];
            let take: ((e: { data: unknown }) => void) | null = null;
            Object.defineProperty(this, "onmessage", { set: (fn) => (take = fn), get: () => take });
            super.addEventListener("message", (e) => {
              held.push(e.data);
              if (held.length === 2) for (const data of [held[1], held[0]]) take?.({ data });
              else if (held.length > 2) take?.({ data: e.data });
            });
          }
        };
      });
      await c.goto(env.app.origin + "/app");
      await c.locator(".dk-card-excerpt", { hasText: "First one. Typed in A." }).waitFor();
      for (const [tab, words] of [
        [a, " Again from A."],
        [b, " Again from B."],
      ] as const) {
        await openScript(tab, "First");
        await body(tab).press("End");
        await body(tab).pressSequentially(words);
        await expect.poll(() => tab.getByRole("status").innerText()).toBe("Saved on this computer");
        await tab.getByRole("link", { name: "‹ Library" }).click();
      }
      await c.locator(".dk-card-excerpt", { hasText: "Typed in A. Again from A. Again from B." }).waitFor();
      await expect.poll(() => c.locator(".dk-card-excerpt", { hasText: "First one." }).innerText()).toBe(
        "First one. Typed in A. Again from A. Again from B.",
      );
    });
  });
});

describe("three tabs of one profile typing into one paragraph at once", { timeout: 180_000 }, () => {
  test("three rounds keep every word, each text once, and every copy under a title of its own", async () => {
    await inOneProfile(async (ctx, a) => {
      await writeScript(a, "Tabs probe", "Start.");
      const id = (await storedScripts(a, "desk"))[0].id;
      await openScript(a, "Tabs probe");
      const tabs = [a, await ctx.newPage(), await ctx.newPage()];
      for (const tab of tabs.slice(1)) await tab.goto(a.url());
      const names = ["A", "B", "C"];
      const typed: string[] = [];
      for (let round = 1; round <= 3; round++) {
        // Every editor idle and showing what the device holds under the id before the round starts.
        await expect
          .poll(async () => {
            const held = (await storedScripts(a, "desk")).find((s) => s.id === id)?.body;
            const shown = await Promise.all(tabs.map((tab) => body(tab).inputValue()));
            const states = await Promise.all(tabs.map((tab) => tab.getByRole("status").innerText()));
            return shown.every((v) => v === held) && states.every((v) => v === "Saved on this computer");
          })
          .toBe(true);
        for (const tab of tabs) {
          await body(tab).focus();
          await body(tab).press("End");
        }
        const words = names.map((n) => ` ${n}${round}x${n.toLowerCase()}.`);
        typed.push(...words.map((w) => w.trim()));
        await Promise.all(tabs.map((tab, i) => body(tab).pressSequentially(words[i])));
      }
      await expect.poll(() => Promise.all(tabs.map((tab) => tab.getByRole("status").innerText()))).toEqual(
        tabs.map(() => "Saved on this computer"),
      );
      const held = async () => (await storedScripts(a, "desk")).filter((s) => s.title.startsWith("Tabs probe"));
      // Every word typed in any tab is kept somewhere.
      await expect
        .poll(async () => {
          const all = (await held()).map((s) => s.body).join("\n");
          return typed.filter((w) => !all.includes(w));
        })
        .toEqual([]);
      const scripts = await held();
      // No text is kept twice, and no two scripts share a title.
      expect(new Set(scripts.map((s) => s.body)).size).toBe(scripts.length);
      expect(new Set(scripts.map((s) => s.title)).size).toBe(scripts.length);
      for (const s of scripts) if (s.id !== id) expect(s.title).toMatch(/^Tabs probe \(conflicted copy, \d\d:\d\d(:\d\d)?(, \d+)?\)$/);
      // Each tab's library shows the same.
      for (const tab of tabs) {
        await tab.getByRole("link", { name: "‹ Library" }).click();
        await expect
          .poll(async () => (await tab.locator(".dk-card-title").allInnerTexts()).sort())
          .toEqual(scripts.map((s) => s.title).sort());
      }
    });
  });
});

describe("undo beside another tab's words", { timeout: 120_000 }, () => {
  test("Ctrl+Z after another tab's words arrive takes back only the user's own typing", async () => {
    await inOneProfile(async (ctx, a) => {
      const b = await secondTabOn(ctx, a, "Undo probe", "Start.");

      await body(b).focus();
      await body(b).press("End");
      await body(b).pressSequentially(" Mine.");
      await expect.poll(() => b.getByRole("status").innerText()).toBe("Saved on this computer");
      await expect.poll(() => body(a).inputValue()).toBe("Start. Mine.");
      await body(a).focus();
      await body(a).press("End");
      await body(a).pressSequentially(" From A.");
      await expect.poll(() => body(b).inputValue()).toBe("Start. Mine. From A.");

      await body(b).press("Control+z");
      await expect.poll(() => body(b).inputValue()).toBe("Start. From A.");
      await expect.poll(async () => (await bodies(a)).filter((t) => t.startsWith("Start."))).toEqual(["Start. From A."]);
      await expect.poll(() => body(a).inputValue()).toBe("Start. From A.");
      // Nothing more of the user's to take back; and it can be made again.
      await body(b).press("Control+z");
      expect(await body(b).inputValue()).toBe("Start. From A.");
      await body(b).press("Control+Shift+z");
      await expect.poll(() => body(b).inputValue()).toBe("Start. Mine. From A.");
      // The caret follows the words made again, as the browser's own redo leaves it.
      await body(b).pressSequentially(" More.");
      await expect.poll(() => body(b).inputValue()).toBe("Start. Mine. More. From A.");
    });
  });
});

describe("a script the server will not take", { timeout: 120_000 }, () => {
  test("is set aside and named on its card while the others sync both ways", async () => {
    const { a, b, token } = await twoDesks();
    const card = (page: Page, title: string) =>
      page.locator(".dk-card", { has: page.locator(".dk-card-title", { hasText: new RegExp("^" + title + "$") }) });
    try {
      await writeScript(a.page, "Plain one", "Plain words.");
      // A tag longer than the server keeps, given through the card's menu.
      await writeScript(a.page, "Tagged", "Tagged words.");
      await synced(a.page);
      await card(a.page, "Tagged").hover();
      await card(a.page, "Tagged").getByRole("button", { name: "Script actions" }).click();
      await a.page.getByRole("menuitem", { name: "Edit tags" }).click();
      await a.page.getByLabel("Tags").fill("t".repeat(250));
      await a.page.getByLabel("Tags").press("Enter");
      // A paste that cut an emoji in half.
      await a.page.getByRole("button", { name: "Import ▾" }).click();
      await a.page.getByRole("menuitem", { name: /Paste plain text/ }).click();
      await a.page.getByLabel("Title (optional)").fill("Cut paste");
      await a.page.getByLabel("Paste here").evaluate((el: HTMLTextAreaElement) => {
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
        set.call(el, "Half an emoji " + String.fromCharCode(0xd83d));
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await a.page.getByRole("button", { name: "Import script" }).click();
      await a.page.getByRole("link", { name: "‹ Library" }).click();
      // A text pasted past what sync carries: the editor says so at once.
      await a.page.getByRole("button", { name: "+ New script" }).click();
      await a.page.getByLabel("Script title").fill("Long one");
      await body(a.page).fill("word ".repeat(430_000));
      await a.page
        .getByRole("alert")
        .filter({ hasText: "longer than the 2 MiB of text that sync can carry" })
        .waitFor();
      await a.page.getByRole("link", { name: "‹ Library" }).click();

      await writeScript(b.page, "From B", "B's words.");
      await synced(b.page);

      await refocus(a.page);
      // The pull ran: B's script arrived.
      await card(a.page, "From B").waitFor();
      await expect
        .poll(() => card(a.page, "Tagged").locator(".dk-card-refused").innerText())
        .toBe('Not synced: "tags" must be a list of texts.');
      await expect
        .poll(() => card(a.page, "Long one").locator(".dk-card-refused").innerText())
        .toBe("Not synced: longer than the 2 MiB of text that sync can carry.");
      // The account's line says what doesn't sync.
      await expect.poll(() => statusLine(a.page)).toBe("Synced · 2 scripts not synced");
      expect(await a.page.locator(".dk-card-refused").count()).toBe(2);
      const held = new Map((await storedScripts(a.page, "desk")).map((s) => [s.title, s.id]));
      expect((await outboxIds(a.page)).sort()).toEqual([held.get("Long one"), held.get("Tagged")].sort());

      const server = await serverScripts(token);
      // "Long one" may have gone out while it was still short, even before its title was typed;
      // its long text never does.
      const long = server.find((s) => s.id === held.get("Long one"));
      expect(long === undefined || long.body.length < 100).toBe(true);
      expect(server.filter((s) => s !== long).map((s) => s.title).sort()).toEqual([
        "Cut paste",
        "From B",
        "Plain one",
        "Tagged",
      ]);
      expect(server.find((s) => s.title === "Cut paste")?.body).toBe("Half an emoji \ufffd");
      expect(server.find((s) => s.title === "Tagged")?.tags).toEqual([]);

      await refocus(b.page);
      await card(b.page, "Cut paste").waitFor();
      const onB = (await b.page.locator(".dk-card-title").allInnerTexts()).filter((t) => t !== long?.title);
      expect(onB.sort()).toEqual(["Cut paste", "From B", "Plain one", "Tagged"]);
    } finally {
      await a.ctx.close();
      await b.ctx.close();
    }
  });
});
