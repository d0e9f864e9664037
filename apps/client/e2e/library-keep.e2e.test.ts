// A library never loses or hides a user's scripts to what an older or newer version left in
// the profile: an old page's list write, a database a newer version made, a damaged old list.
import { expect, test } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { browserTest } from "./harness";
import { storedScripts, writtenScript, type StoredScript } from "./storedScripts";

const t = browserTest({ context: { viewport: { width: 1280, height: 860 } } });

const script = writtenScript;

/** A page of the profile that runs none of the app: it plays an older or a newer version. */
async function otherVersion(ctx: BrowserContext): Promise<Page> {
  const page = await ctx.newPage();
  await page.goto(t.served.origin + "/manifest.webmanifest");
  return page;
}

const cardTitles = (desk: Page) => desk.locator(".dk-card-title").allInnerTexts();

test("an older page writing its whole list under the old key removes no script made in this version", async () => {
  await t.withContext(async (ctx) => {
    const older = await otherVersion(ctx);
    const desk = await ctx.newPage();
    await desk.goto(t.served.origin + "/app");
    await desk.getByRole("button", { name: "Start writing" }).click();
    await desk.getByRole("textbox", { name: "Script title" }).fill("Made in the new version");
    await expect
      .poll(async () => (await storedScripts(desk, "desk")).map((s) => s.title))
      .toEqual(["Made in the new version"]);
    await desk.getByRole("link", { name: "‹ Library" }).click();
    await desk.getByText("Made in the new version").first().waitFor();

    // The older page knows only its own list, and writes all of it.
    await older.evaluate(
      (list) => localStorage.setItem("norvela.desk.scripts", JSON.stringify(list)),
      [script("old-1", "Made in the old version", 1000)],
    );
    await desk.getByText("Made in the old version").first().waitFor();
    expect((await cardTitles(desk)).sort()).toEqual(["Made in the new version", "Made in the old version"]);
    await expect
      .poll(async () => (await storedScripts(desk, "desk")).map((s) => s.title).sort())
      .toEqual(["Made in the new version", "Made in the old version"]);
    await expect.poll(() => desk.evaluate(() => localStorage.getItem("norvela.desk.scripts"))).toBeNull();
    await desk.reload();
    await desk.getByText("Made in the old version").first().waitFor();
    expect((await cardTitles(desk)).sort()).toEqual(["Made in the new version", "Made in the old version"]);
  });
});

test("an older page's edit of a script this version changed since keeps both words: the other as a conflicted copy", async () => {
  await t.withContext(async (ctx) => {
    const older = await otherVersion(ctx);
    const shared = script("shared", "Shared", 1000);
    await older.evaluate(
      (list) => localStorage.setItem("norvela.desk.scripts", JSON.stringify(list)),
      [shared, script("other", "Other", 900)],
    );
    const desk = await ctx.newPage();
    await desk.goto(t.served.origin + "/app");
    await desk.locator(".dk-card-title", { hasText: "Shared" }).click();
    const body = desk.getByLabel("Script", { exact: true });
    await body.press("End");
    await body.pressSequentially(" NEWPAGEWORDS");
    await expect.poll(() => desk.getByRole("status").innerText()).toBe("Saved on this computer");
    await expect.poll(() => desk.evaluate(() => localStorage.getItem("norvela.desk.scripts"))).toBeNull();

    // The older page, which never saw those words, types in the same script and writes its whole list.
    const oldWords = { ...shared, body: shared.body + " OLDPAGEWORDS", updatedAt: Date.now() + 60_000 };
    await older.evaluate(
      (list) => localStorage.setItem("norvela.desk.scripts", JSON.stringify(list)),
      [oldWords, script("other", "Other", 900)],
    );
    const copyTitle = /^Shared \(conflicted copy, \d\d:\d\d\)$/;
    const want = [
      ["Shared", shared.body + " NEWPAGEWORDS"],
      ["copy", shared.body + " OLDPAGEWORDS"],
      ["Other", "Other. [smile] Words to read."],
    ];
    await expect
      .poll(async () => (await storedScripts(desk, "desk")).map((s) => [copyTitle.test(s.title) ? "copy" : s.title, s.body]))
      .toEqual(want);
    // The open editor keeps its own words, which kept the id.
    expect(await body.inputValue()).toBe(shared.body + " NEWPAGEWORDS");
    await desk.getByRole("link", { name: "‹ Library" }).click();
    await desk.locator(".dk-card-title", { hasText: copyTitle }).waitFor();
  });
});

test("words an older page types into a script deleted here are kept, as a copy of their own, also after a restart", async () => {
  await t.withContext(async (ctx) => {
    const older = await otherVersion(ctx);
    const doomed = script("doomed", "Doomed", 1000);
    const gone = script("gone", "Gone", 950);
    const other = script("other", "Other", 900);
    const writeOld = (list: StoredScript[]) =>
      older.evaluate((l) => localStorage.setItem("norvela.desk.scripts", JSON.stringify(l)), list);
    await writeOld([doomed, gone, other]);
    const desk = await ctx.newPage();
    await desk.goto(t.served.origin + "/app");
    await desk.locator(".dk-card-title", { hasText: "Doomed" }).waitFor();
    await expect.poll(() => desk.evaluate(() => localStorage.getItem("norvela.desk.scripts"))).toBeNull();
    const held = async () => (await storedScripts(desk, "desk")).map((s) => [s.title.replace(copyMark, " (copy)"), s.body]);
    const copyMark = / \(conflicted copy, \d\d:\d\d\)$/;

    // Both deleted here, through their cards' menus.
    for (const title of ["Doomed", "Gone"]) {
      desk.once("dialog", (d) => void d.accept());
      const card = desk.locator(".dk-card", { has: desk.locator(".dk-card-title", { hasText: new RegExp(`^${title}$`) }) });
      await card.hover();
      await card.getByRole("button", { name: "Script actions" }).click();
      await desk.getByRole("menuitem", { name: "Delete" }).click();
    }
    await expect.poll(held).toEqual([["Other", other.body]]);

    // The older page never heard of the deletes: its user types in one, and it writes its whole list.
    const typed = { ...doomed, body: doomed.body + " TYPEDAFTERDELETE", updatedAt: Date.now() };
    await writeOld([typed, gone, other]);
    await expect.poll(held).toEqual([
      ["Doomed (copy)", typed.body],
      ["Other", other.body],
    ]);
    await desk.locator(".dk-card-title", { hasText: copyMark }).waitFor();

    // After a restart the library no longer knows what the older page last wrote: the words deleted tell.
    await desk.reload();
    await desk.locator(".dk-card-title", { hasText: copyMark }).waitFor();
    const typedToo = { ...gone, body: gone.body + " TYPEDLATER", updatedAt: Date.now() };
    await writeOld([typed, typedToo, other]);
    await expect.poll(async () => (await held()).sort()).toEqual(
      [
        ["Doomed (copy)", typed.body],
        ["Gone (copy)", typedToo.body],
        ["Other", other.body],
      ].sort(),
    );
    // The deleted ids stay deleted.
    expect((await storedScripts(desk, "desk")).filter((s) => s.id === "doomed" || s.id === "gone")).toEqual([]);
    await expect.poll(async () => (await cardTitles(desk)).length).toBe(3);
  });
});

test("a library database a newer version made is said to be, on the desk and the reader, and stays as it was", async () => {
  await t.withContext(async (ctx) => {
    const newer = await otherVersion(ctx);
    await newer.evaluate(
      (kept) =>
        new Promise<void>((resolve, reject) => {
          const req = indexedDB.open("norvela-library", 40);
          req.onupgradeneeded = () =>
            req.result.createObjectStore("scripts", { keyPath: "id" }).put({ id: kept.id, desk: 0, reader: 0, script: kept });
          req.onsuccess = () => {
            req.result.close();
            resolve();
          };
          req.onerror = () => reject(req.error);
        }),
      script("kept", "Kept by the newer version", 1000),
    );
    const notice = /^Your scripts on this device were saved by a newer version of Norvela, which this version can’t read\. Nothing has been removed/;

    const desk = await ctx.newPage();
    await desk.goto(t.served.origin + "/app");
    await desk.getByRole("alert").filter({ hasText: notice }).waitFor();
    expect(await desk.getByText("Your first script goes here.").count()).toBe(0);

    const reader = await ctx.newPage();
    await reader.goto(t.served.origin + "/prompter");
    await reader.getByRole("alert").filter({ hasText: notice }).waitFor();
    expect(await reader.locator(".tb-row-title").count()).toBe(0);
    expect(await reader.getByText(/^No scripts on this device yet/).count()).toBe(0);

    // Nothing was written over it: the newer version finds its database as it left it.
    const held = await newer.evaluate(
      () =>
        new Promise<[number, unknown[]]>((resolve, reject) => {
          const req = indexedDB.open("norvela-library");
          req.onsuccess = () => {
            const db = req.result;
            const all = db.transaction("scripts").objectStore("scripts").getAll();
            all.onsuccess = () => {
              db.close();
              resolve([db.version, all.result]);
            };
          };
          req.onerror = () => reject(req.error);
        }),
    );
    expect(held[0]).toBe(40);
    expect(held[1]).toEqual([{ id: "kept", desk: 0, reader: 0, script: script("kept", "Kept by the newer version", 1000) }]);
  });
});

test("a damaged old list keeps its readable scripts, says how many it couldn't read, and stays in place", async () => {
  await t.withContext(async (ctx) => {
    const older = await otherVersion(ctx);
    const whole = JSON.stringify([
      script("a", "First readable", 3000),
      { title: "Written before ids", body: "Words kept all the same.", updatedAt: 2000 },
      script("c", "Cut off here", 1000),
    ]);
    const damaged = whole.slice(0, whole.length - 25);
    await older.evaluate((text) => localStorage.setItem("norvela.desk.scripts", text), damaged);

    const desk = await ctx.newPage();
    await desk.goto(t.served.origin + "/app");
    await desk
      .getByRole("alert")
      .filter({ hasText: /^1 script kept by an earlier version of Norvela couldn’t be read\. The rest are in your library/ })
      .waitFor();
    expect(await cardTitles(desk)).toEqual(["First readable", "Written before ids"]);
    await expect
      .poll(async () => (await storedScripts(desk, "desk")).map((s) => s.title))
      .toEqual(["First readable", "Written before ids"]);
    expect(await desk.evaluate(() => localStorage.getItem("norvela.desk.scripts"))).toBe(damaged);

    // Read again on the next start: nothing twice, the notice still there, the old list still kept.
    await desk.reload();
    await desk.getByRole("alert").filter({ hasText: /^1 script kept by an earlier version/ }).waitFor();
    expect(await cardTitles(desk)).toEqual(["First readable", "Written before ids"]);
    expect(await desk.evaluate(() => localStorage.getItem("norvela.desk.scripts"))).toBe(damaged);
  });
});
