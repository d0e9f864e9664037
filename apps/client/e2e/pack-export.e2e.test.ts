// The Export step in Chromium: a picked folder (origin-private stand-ins), the .zip download,
// and the desktop road against a stand-in bridge that refuses, then saves and reveals.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { newContentPack, packFolderName, type ContentPack } from "../src/packs/model";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";

let page: Served;
let browser: Browser;
let outDir: string;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-pack-export-"));
  await buildFixturePage("pack-export-page", outDir);
  page = await serveDir(outDir);
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await page?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const CREATED = new Date(2026, 10, 3, 9, 0).getTime();
const BODY = Array.from({ length: 80 }, (_, i) => `word${i}`).join(" ") + ".\n\nThanks for watching.";

function testPack(id: string): ContentPack {
  const pack = newContentPack({ id: "s-" + id, title: "Printing · 40% faster", body: BODY }, 150, id, CREATED);
  return {
    ...pack,
    step: "formats",
    extras: [{ id: "o1", type: "orbit", section: 0, headline: "Nozzles", images: ["pic-1"] }],
    drafts: { youtube: "Three titles\nDescription", x: "1/ a thread" },
  };
}
const NAME = packFolderName("Printing · 40% faster", CREATED);

// Paths of the ready files of testPack, in list order.
const READY = [
  "01 YouTube/description + chapters.md",
  "06 X thread/thread.txt",
  "Motion scenes/01 orbit Nozzles/assets/picture-1.png",
  "Motion scenes/01 orbit Nozzles/index.html",
  "Motion scenes/01 orbit Nozzles/hyperframes.json",
  "Motion scenes/01 orbit Nozzles/meta.json",
  "Motion scenes/01 orbit Nozzles/package.json",
  "Motion scenes/README.md",
  "script.txt",
  "sources.md",
  "POSTING.md",
];
const PICTURE = Array.from({ length: 700 }, (_, i) => (i * 7) & 255);

async function openPack(ctx: BrowserContext, id: string): Promise<Page> {
  const tab = await ctx.newPage();
  tab.on("pageerror", (e) => console.error("page error:", e.message));
  await tab.goto(page.origin + "/");
  await tab.waitForFunction(() => "exportTest" in window);
  await tab.evaluate(
    async ({ pack, picture }) => {
      const t = (window as unknown as { exportTest: { savePack(p: unknown): Promise<unknown>; putFile(...a: unknown[]): Promise<void> } }).exportTest;
      await t.putFile("pic-1", "nozzle.png", "image/png", picture);
      await t.savePack(pack);
    },
    { pack: testPack(id), picture: PICTURE },
  );
  await tab.goto(`${page.origin}/?pack=${id}`);
  await tab.getByRole("cell", { name: "script.txt" }).waitFor();
  return tab;
}

const storedPack = (tab: Page, id: string) =>
  tab.evaluate((i) => (window as unknown as { exportTest: { getPack(id: string): Promise<ContentPack> } }).exportTest.getPack(i), id);

// Reads every file under the origin-private folder path, as path → bytes.
async function readPrivate(tab: Page, root: string[]): Promise<Record<string, number[]>> {
  return tab.evaluate(async (parts) => {
    let dir = await navigator.storage.getDirectory();
    for (const p of parts) dir = await dir.getDirectoryHandle(p);
    const out: Record<string, number[]> = {};
    async function walk(d: FileSystemDirectoryHandle, prefix: string) {
      for await (const [name, h] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
        if (h.kind === "directory") await walk(h as FileSystemDirectoryHandle, prefix + name + "/");
        else out[prefix + name] = Array.from(new Uint8Array(await (await (h as FileSystemFileHandle).getFile()).arrayBuffer()));
      }
    }
    await walk(dir, "");
    return out;
  }, root);
}

// A picker that hands back an origin-private folder of the given name, or is dismissed.
function pickerScript(folder: string | null) {
  return `
    window.__picks = 0;
    window.showDirectoryPicker = async (options) => {
      window.__picks++;
      window.__pickOptions = options;
      if (${JSON.stringify(folder)} === null) throw new DOMException("The user aborted a request.", "AbortError");
      const root = await navigator.storage.getDirectory();
      return root.getDirectoryHandle(${JSON.stringify(folder)}, { create: true });
    };`;
}

test.each([
  ["NORVELA", ["NORVELA", NAME], `Norvela › ${NAME}`],
  ["Docs", ["Docs", "Norvela", NAME], `Docs › Norvela › ${NAME}`],
])("the picker road into a folder named %s", async (folder, where, placeText) => {
  const ctx = await browser.newContext();
  await ctx.addInitScript(pickerScript(folder));
  const tab = await openPack(ctx, "pick-" + folder);
  expect(await tab.getByTestId("export-path").innerText()).toMatch(new RegExp(`^Your folder\\s*›\\s*Norvela\\s*›\\s*${NAME}$`));
  await tab.getByText("Pick your Documents folder once. Packs go in a “Norvela” folder inside it, and it’s remembered after that.").waitFor();
  expect(await tab.getByRole("cell", { name: "NOT WRITTEN" }).count()).toBe(3);
  await tab.getByText("11 of 14 files ready. 3 not written yet:").waitFor();

  // A file already in the pack folder that the pack doesn't list stays.
  await tab.evaluate(async (parts) => {
    let dir = await navigator.storage.getDirectory();
    for (const p of parts) dir = await dir.getDirectoryHandle(p, { create: true });
    const w = await (await dir.getFileHandle("my notes.txt", { create: true })).createWritable();
    await w.write("keep me");
    await w.close();
  }, where);

  await tab.getByRole("button", { name: "Choose a folder and save" }).click();
  await tab.getByText(`Last saved to ${placeText}.`).waitFor();
  expect(await tab.evaluate(() => (window as unknown as { __pickOptions: unknown }).__pickOptions)).toEqual({
    id: "norvela-packs",
    mode: "readwrite",
    startIn: "documents",
  });
  await tab.getByText("SAVED", { exact: true }).first().waitFor();
  expect(await tab.getByRole("cell", { name: "SAVED", exact: true }).count()).toBe(11);

  const files = await readPrivate(tab, where);
  expect(Object.keys(files).sort()).toEqual([...READY, "my notes.txt"].sort());
  expect(files["Motion scenes/01 orbit Nozzles/assets/picture-1.png"]).toEqual(PICTURE);
  expect(Buffer.from(files["script.txt"]).toString()).toBe(`Printing · 40% faster\n\n${BODY}\n`);
  expect(Buffer.from(files["my notes.txt"]).toString()).toBe("keep me");
  const saved = await storedPack(tab, "pick-" + folder);
  expect(saved).toMatchObject({ folder: placeText, step: "export" });
  expect(saved.exportedAt).toBeGreaterThan(CREATED);

  // The folder is remembered: saving again doesn't ask, a different folder does.
  await tab.getByRole("button", { name: "Save again" }).click();
  await expect.poll(async () => (await storedPack(tab, "pick-" + folder)).exportedAt).toBeGreaterThan(saved.exportedAt!);
  expect(await tab.evaluate(() => (window as unknown as { __picks: number }).__picks)).toBe(1);
  await tab.getByRole("button", { name: "Save to a different folder" }).click();
  await expect.poll(() => tab.evaluate(() => (window as unknown as { __picks: number }).__picks)).toBe(2);
  await ctx.close();
});

test("a dismissed picker ends the save silently and changes nothing", async () => {
  const ctx = await browser.newContext();
  await ctx.addInitScript(pickerScript(null));
  const tab = await openPack(ctx, "cancel");
  await tab.getByRole("button", { name: "Choose a folder and save" }).click();
  await expect.poll(() => tab.evaluate(() => (window as unknown as { __picks: number }).__picks)).toBe(1);
  await expect.poll(() => tab.getByRole("button", { name: "Choose a folder and save" }).isEnabled()).toBe(true);
  expect(await tab.getByRole("alert").count()).toBe(0);
  const after = await storedPack(tab, "cancel");
  expect(after.folder).toBeUndefined();
  expect(after.exportedAt).toBeUndefined();
  await ctx.close();
});

test("without a bridge or a picker the pack downloads as a .zip of its ready files", async () => {
  const ctx = await browser.newContext({ acceptDownloads: true });
  await ctx.addInitScript("delete Window.prototype.showDirectoryPicker; delete window.showDirectoryPicker;");
  const tab = await openPack(ctx, "zip");
  expect(await tab.getByTestId("export-path").innerText()).toMatch(new RegExp(`^Downloads\\s*›\\s*${NAME}\\.zip$`));
  expect(await tab.getByRole("button", { name: "Download as .zip instead" }).count()).toBe(0);
  const [download] = await Promise.all([tab.waitForEvent("download"), tab.getByRole("button", { name: "Download as .zip" }).click()]);
  expect(download.suggestedFilename()).toBe(`${NAME}.zip`);
  const file = join(outDir, "download.zip");
  await download.saveAs(file);
  execFileSync("unzip", ["-tq", file]);
  const listing = execFileSync("python3", [
    "-c",
    "import sys,json,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(json.dumps([[i.filename,list(z.read(i))[:800]] for i in z.infolist()]))",
    file,
  ]);
  const entries = JSON.parse(listing.toString()) as [string, number[]][];
  expect(entries.map((e) => e[0])).toEqual(READY.map((p) => `${NAME}/${p}`));
  expect(entries[2][1]).toEqual(PICTURE);
  await tab.getByText(`Last saved to ${NAME}.zip in your downloads.`).waitFor();
  // The archive was built in its worker, off the page's main thread.
  expect(page.requests.some((p) => /zipWorker/.test(p))).toBe(true);
  await ctx.close();
});

// A bridge stand-in: refuses while window.__refuse is set, records every call.
const BRIDGE = `
  window.__calls = [];
  window.__refuse = true;
  window.__NORVELA__ = {
    platform: "linux",
    invoke: async (cmd, args) => {
      window.__calls.push({ cmd, folder: args.folder, path: args.path,
        files: args.files && args.files.map((f) => ({ path: f.path, binary: f.bytes instanceof Uint8Array, size: f.bytes.length })) });
      if (cmd === "save_pack" && window.__refuse) throw "Couldn’t save script.txt: Permission denied";
      return cmd === "save_pack" ? "/home/reader/Documents/Norvela/" + args.folder : null;
    },
  };`;

test("in the desktop window a refusal shows the general line and a save can be revealed", async () => {
  const ctx = await browser.newContext({ acceptDownloads: true });
  await ctx.addInitScript(BRIDGE);
  const tab = await openPack(ctx, "desk");
  expect(await tab.getByTestId("export-path").innerText()).toMatch(new RegExp(`^Documents\\s*›\\s*Norvela\\s*›\\s*${NAME}$`));
  // The secondary .zip download leaves the pack as it was.
  const [download] = await Promise.all([tab.waitForEvent("download"), tab.getByRole("button", { name: "Download as .zip instead" }).click()]);
  expect(download.suggestedFilename()).toBe(`${NAME}.zip`);
  await expect.poll(() => tab.getByRole("button", { name: "Save to Documents" }).isEnabled()).toBe(true);
  expect((await storedPack(tab, "desk")).exportedAt).toBeUndefined();

  await tab.getByRole("button", { name: "Save to Documents" }).click();
  await tab.getByRole("alert").filter({ hasText: "The pack couldn’t be saved." }).waitFor();
  const refused = await storedPack(tab, "desk");
  expect(refused.folder).toBeUndefined();
  expect(refused.exportedAt).toBeUndefined();
  expect(await tab.getByRole("button", { name: "Show in folder" }).count()).toBe(0);

  await tab.evaluate(() => ((window as unknown as { __refuse: boolean }).__refuse = false));
  await tab.getByRole("button", { name: "Save to Documents" }).click();
  await tab.getByText(`Last saved to Documents › Norvela › ${NAME}.`).waitFor();
  expect(await tab.getByRole("alert").count()).toBe(0);
  await tab.getByRole("button", { name: "Show in folder" }).click();
  const calls = await tab.evaluate(() => (window as unknown as { __calls: { cmd: string; folder?: string; path?: string; files?: { path: string; binary: boolean; size: number }[] }[] }).__calls);
  expect(calls.map((c) => c.cmd)).toEqual(["save_pack", "save_pack", "reveal_pack"]);
  expect(calls[1].folder).toBe(NAME);
  expect(calls[1].files!.map((f) => f.path)).toEqual(READY);
  expect(calls[1].files!.every((f) => f.binary)).toBe(true);
  expect(calls[2].path).toBe(`/home/reader/Documents/Norvela/${NAME}`);
  expect(await storedPack(tab, "desk")).toMatchObject({ folder: `Documents › Norvela › ${NAME}` });
  await ctx.close();
});
