// The content-pack screens in Chromium as a new user meets them: against the Messages API
// stand-in and the tiny fixture voice model, from a desk script through every step.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Frame, Page } from "playwright-core";
import { results, search, startStandIn, stream, text, toolCall, type Reply, type StandIn } from "../src/machine/claudeStandIn.testkit";
import { CLIENT_DIR, launchBrowser, serveDir, type Served } from "./harness";
import { HUB_PATH, hubRoute } from "./fixtures/voicesPage";
import { buildPackScreensPage } from "./fixtures/packScreensPage";

const KEY = "sk-ant-api03-packs-Zx8cVb2nM4";
let claude: StandIn;
let hubDir: string;
let pageDir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  claude = await startStandIn();
  hubDir = mkdtempSync(join(tmpdir(), "norvela-pack-hub-"));
  execFileSync("/usr/bin/python3", [join(CLIENT_DIR, "e2e", "fixtures", "voiceModel.py"), hubDir, "bm_george", "bf_emma"]);
  pageDir = mkdtempSync(join(tmpdir(), "norvela-pack-screens-"));
  served = await serveDir(pageDir, [hubRoute(hubDir).route]);
  await buildPackScreensPage(claude.base, served.origin + HUB_PATH, pageDir);
  browser = await launchBrowser();
}, 240_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  await claude?.close();
  for (const d of [hubDir, pageDir]) if (d) rmSync(d, { recursive: true, force: true });
});

const para = (topic: string) =>
  `${topic} matters more than most people think. ` +
  "We tested it for a month at home and at the shop, with friends who drink coffee every day and friends who never do, and wrote down every cup.";
const BODY = [para("Grind size"), para("Burr shape"), para("Price")].join("\n\n");
const PODCAST = "HOST: Welcome back to the show, today we talk grinders.\n\nGUEST: Thanks for having me, I brought three of them.\n\nHOST: Let us start with the cheapest.";

const script = (id: string, title: string, body: string) => ({ id, title, folder: "", tags: [], body, createdAt: 1, updatedAt: 1 });
const SEARCHED = ["a", "b", "c", "d"].map((h) => `https://${h}.example/page`);
const src = (h: string) => ({ url: `https://${h}.example/page`, title: `${h} report`, date: "Mar 2026" });

function facts(list: { stat: string; claim: string; hosts: string[]; section?: number }[]): Reply {
  return stream(
    [
      search("s1", "grinders"),
      results("s1", SEARCHED),
      toolCall("save_facts", { facts: list.map((f) => ({ stat: f.stat, claim: f.claim, kind: "SURVEY", section: f.section ?? 0, sources: f.hosts.map(src) })) }),
    ],
    "tool_use",
  );
}

async function open(path: string, key: string | null, init?: string): Promise<Page> {
  const ctx = await browser.newContext({ acceptDownloads: true });
  if (init) await ctx.addInitScript(init);
  const tab = await ctx.newPage();
  await tab.goto(served.origin + "/machine/packs");
  await tab.evaluate(
    ([scripts, k]) => {
      localStorage.setItem("norvela.desk.scripts", scripts as string);
      if (k) localStorage.setItem("norvela.machine.key", JSON.stringify(k));
    },
    [JSON.stringify([script("s1", "Grinders tested", BODY), script("s2", "Grinder chat", PODCAST)]), key] as const,
  );
  await tab.goto(served.origin + path);
  return tab;
}

// A folder picker that hands back an origin-private folder named "Docs".
const PICK_DOCS = `
  window.showDirectoryPicker = async () => (await navigator.storage.getDirectory()).getDirectoryHandle("Docs", { create: true });`;

interface SavedFile {
  size: number;
  sha: string;
  text: string;
}

// Every file under an origin-private folder path, with its size, SHA-256 and (for text files) its text.
function savedFolder(tab: Page, root: string[]): Promise<Record<string, SavedFile>> {
  return tab.evaluate(async (parts) => {
    const hex = async (b: ArrayBuffer) =>
      Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", b)), (x) => x.toString(16).padStart(2, "0")).join("");
    let dir = await navigator.storage.getDirectory();
    for (const p of parts) dir = await dir.getDirectoryHandle(p);
    const out: Record<string, SavedFile> = {};
    async function walk(d: FileSystemDirectoryHandle, prefix: string) {
      for await (const [name, h] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
        if (h.kind === "directory") {
          await walk(h as FileSystemDirectoryHandle, prefix + name + "/");
          continue;
        }
        const buf = await (await (h as FileSystemFileHandle).getFile()).arrayBuffer();
        out[prefix + name] = { size: buf.byteLength, sha: await hex(buf), text: /\.(md|txt)$/.test(name) ? new TextDecoder().decode(buf) : "" };
      }
    }
    await walk(dir, "");
    return out;
  }, root);
}

// SHA-256 of a file the pack keeps in the machine store.
function storedSha(tab: Page, id: string): Promise<string> {
  return tab.evaluate(async (fileId) => {
    const db = await new Promise<IDBDatabase>((ok, fail) => {
      const r = indexedDB.open("norvela-machine");
      // Only look: never make the database before the page does.
      r.onupgradeneeded = () => r.transaction!.abort();
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
    const rec = await new Promise<{ blob: Blob } | undefined>((ok, fail) => {
      const r = db.transaction("files").objectStore("files").get(fileId);
      r.onsuccess = () => ok(r.result as { blob: Blob } | undefined);
      r.onerror = () => fail(r.error);
    });
    db.close();
    if (!rec) return "missing";
    const d = await crypto.subtle.digest("SHA-256", await rec.blob.arrayBuffer());
    return Array.from(new Uint8Array(d), (x) => x.toString(16).padStart(2, "0")).join("");
  }, id);
}

const ffprobe = (file: string) =>
  JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", file], { encoding: "utf8" })) as {
    streams: { codec_type: string }[];
    format: { duration: string };
  };

const tabNamed = (tab: Page, n: number) => tab.getByRole("tablist", { name: "Steps" }).getByRole("tab").nth(n);

async function sceneFrame(tab: Page): Promise<Frame> {
  await tab.locator("iframe[title='Scene preview']").waitFor();
  const handle = await tab.locator("iframe[title='Scene preview']").elementHandle();
  return (await handle!.contentFrame())!;
}

test("a new user makes a pack from a desk script and takes it through research, motion, voice, formats and export", async () => {
  const tab = await open("/machine/packs", KEY, PICK_DOCS);
  const questions: string[] = [];
  let answer = false;
  tab.on("dialog", (d) => {
    questions.push(d.message());
    void (answer ? d.accept() : d.dismiss());
  });
  await tab.getByText("ZAZAVOV EZAZARE · 0 PACKS").waitFor();
  await tab.getByRole("article", { name: "Grinders tested" }).getByRole("button", { name: "Make a pack →" }).click();
  await tab.waitForURL(/\/machine\/pack\/[^/]+$/);
  const packPath = new URL(tab.url()).pathname;

  // Research: HIGH arrives ticked, digging deeper merges, an empty search says so.
  claude.reply(
    facts([
      { stat: "68%", claim: "of owners upgrade within a year", hosts: ["a", "b", "c"] },
      { stat: "£40", claim: "buys a decent burr set", hosts: ["a", "b"], section: 1 },
    ]),
  );
  await tab.getByRole("button", { name: "Find facts" }).click();
  const high = tab.getByRole("checkbox", { name: "68% of owners upgrade within a year" });
  await high.waitFor();
  expect(await high.getAttribute("aria-checked")).toBe("true");
  expect(await tab.getByRole("checkbox", { name: "£40 buys a decent burr set" }).getAttribute("aria-checked")).toBe("false");
  claude.reply(facts([{ stat: "£40", claim: "buys a decent burr set", hosts: ["c"], section: 1 }]));
  await tab.getByRole("button", { name: "Dig deeper" }).click();
  await tab.getByText("8 PAGES READ").waitFor();
  expect(await tab.getByText("2 FACTS FOUND").count()).toBe(1);
  expect(await tab.getByRole("checkbox", { name: "£40 buys a decent burr set" }).getByText("3 AGREE").count()).toBe(1);
  claude.reply(facts([]));
  await tab.getByRole("button", { name: "Dig deeper" }).click();
  await tab.getByText("Nothing came back that could be tied to a real source. Try describing what to look for more specifically.").waitFor();

  // Motion: the fact scene plays in its sealed frame, and the frame's ending holds its last moments.
  await tab.getByRole("button", { name: "Build 1 fact scene →" }).click();
  await tab.evaluate(() => {
    const w = window as unknown as { sceneDone: boolean };
    w.sceneDone = false;
    window.addEventListener("message", (e) => {
      if (e.data?.type === "scene-done") w.sceneDone = true;
    });
  });
  const frame = await sceneFrame(tab);
  const clock = tab.locator(".pk-controls .mono-label");
  const seconds = async () => Number((await clock.textContent())!.split("s /")[0]);
  const d = Number((await clock.textContent())!.split("/ ")[1].replace("s", ""));
  expect(d).toBeGreaterThan(2);
  await expect.poll(seconds, { timeout: 15_000 }).toBeGreaterThan(0.5);
  await tab.waitForFunction(() => (window as unknown as { sceneDone: boolean }).sceneDone, null, { timeout: 30_000 });
  await expect.poll(seconds, { timeout: 5_000 }).toBeCloseTo(Math.max(0, d - 0.6), 1);
  expect(await frame.evaluate(() => {
    try {
      return localStorage.getItem("norvela.machine.key") ?? "nothing";
    } catch {
      return "blocked";
    }
  })).toBe("blocked");
  // A message from any window but the frame's own is ignored.
  await tab.evaluate(() => window.postMessage({ type: "scene-time", t: 0.25 }, "*"));
  await tab.waitForTimeout(300);
  expect(await seconds()).toBeCloseTo(Math.max(0, d - 0.6), 1);
  await tab.getByLabel("Scrub the scene").fill("1.5");
  await expect.poll(seconds).toBeCloseTo(1.5, 1);
  await tab.getByRole("button", { name: "▶ Play" }).click();
  await expect.poll(seconds, { timeout: 10_000 }).not.toBeCloseTo(1.5, 1);

  // Voice: the narration in the test voice, then a video; narrating again drops the video.
  await tab.getByRole("button", { name: "Add the voice →" }).click();
  await tab.getByText("Have the script read for you").waitFor();
  await tab.getByRole("button", { name: "Make the narration" }).click();
  await tab.getByText(/^NARRATION · \d+:\d\d · AI VOICE$/).waitFor({ timeout: 120_000 });
  await tab.getByRole("button", { name: "Make the video" }).click();
  await tab.getByText(/ · SAVED WITH THE PACK$/).waitFor({ timeout: 240_000 });
  // Leaving mid-video keeps the earlier one.
  await tab.getByRole("button", { name: "Make it again" }).first().click();
  await tabNamed(tab, 3).click();
  await tabNamed(tab, 2).click();
  await tab.getByText(/ · SAVED WITH THE PACK$/).waitFor();
  // Leaving mid-narration and coming back finds the new narration stored, and the video gone.
  await tab.getByRole("button", { name: "Make it again" }).last().click();
  await tabNamed(tab, 3).click();
  await tabNamed(tab, 2).click();
  await tab.getByText(/^NARRATION · \d+:\d\d · AI VOICE$/).waitFor({ timeout: 120_000 });
  await tab.getByRole("button", { name: "Make the video" }).waitFor();
  expect(await tab.getByText(/ · SAVED WITH THE PACK$/).count()).toBe(0);
  await tab.getByRole("button", { name: "Make the video" }).click();
  await tab.getByText(/ · SAVED WITH THE PACK$/).waitFor({ timeout: 240_000 });

  // Formats: written in table order, stopping at the first failure with earlier drafts kept.
  await tab.getByRole("button", { name: "Choose formats →" }).click();
  claude.reply(stream([text("Three titles and a description.")]), stream([text("Three short scripts.")]), {
    kind: "error",
    status: 529,
    type: "overloaded_error",
    message: "Overloaded",
  });
  await tab.getByRole("button", { name: "Write 5 posts →" }).click();
  await tab.getByRole("alert").filter({ hasText: "Anthropic had a problem (529). Try again in a moment." }).waitFor({ timeout: 60_000 });
  await tab.getByRole("button", { name: "Write 3 posts →" }).waitFor();
  expect(claude.requests.slice(-3).map((r) => r.body.messages[0].content.split("\n")[0])).toHaveLength(3);
  await tab.getByRole("button", { name: "YouTube description" }).click();
  expect(await tab.getByRole("textbox", { name: "YouTube description draft" }).inputValue()).toBe("Three titles and a description.");

  // The list shows where the pack stands, and opens it again where it was left.
  await tab.goto(served.origin + "/machine/packs");
  const row = tab.getByRole("region", { name: "YOUR PACKS" }).getByRole("article", { name: "Grinders tested" });
  await row.getByText("STEP 4/5").waitFor();
  await row.getByText(/^1 facts · 2 posts written · edited /).waitFor();
  await row.getByRole("link", { name: "Open" }).click();
  await tab.getByText("What to make from this script").waitFor();

  // Export into a picked folder: the posts, the scene, the narration and the video land beside the script.
  await tabNamed(tab, 4).click();
  await tab.getByRole("cell", { name: "POSTING.md" }).waitFor();
  const name = (await tab.getByTestId("export-path").locator("b").innerText()).trim();
  expect(name).toMatch(/^\d{4}-\d\d-\d\d Grinders tested$/);
  expect(await tab.getByRole("cell", { name: "NOT WRITTEN" }).count()).toBe(3);
  await tab.getByRole("button", { name: "Choose a folder and save" }).click();
  await tab.getByText(`Last saved to Docs › Norvela › ${name}.`).waitFor({ timeout: 60_000 });
  expect(await tab.getByRole("alert").count()).toBe(0);
  await tab.getByText("SAVED", { exact: true }).first().waitFor();
  const saved = await savedFolder(tab, ["Docs", "Norvela", name]);
  const paths = Object.keys(saved);
  const video = paths.find((p) => p.startsWith("Video/"))!;
  expect(video).toMatch(/^Video\/video_16x9\.(mp4|webm)$/);
  expect(paths.sort()).toEqual(
    [
      "01 YouTube/description + chapters.md",
      "02 Shorts/shorts.md",
      "Motion scenes/01 fact 68 percent/index.html",
      "Motion scenes/01 fact 68 percent/hyperframes.json",
      "Motion scenes/01 fact 68 percent/meta.json",
      "Motion scenes/01 fact 68 percent/package.json",
      "Motion scenes/README.md",
      "Audio/narration.wav",
      video,
      "script.txt",
      "sources.md",
      "POSTING.md",
    ].sort(),
  );
  const packId = packPath.split("/").pop()!;
  expect(saved["Audio/narration.wav"].sha).toBe(await storedSha(tab, `narration:${packId}`));
  expect(saved[video].sha).toBe(await storedSha(tab, `video:${packId}:16:9`));
  expect(saved[video].size).toBeGreaterThan(10_000);
  expect(saved["01 YouTube/description + chapters.md"].text).toBe("Three titles and a description.\n");
  expect(saved["02 Shorts/shorts.md"].text).toBe("Three short scripts.\n");
  expect(saved["script.txt"].text).toBe(`Grinders tested\n\n${BODY}\n`);
  expect(saved["sources.md"].text).toContain("## 1. 68% of owners upgrade within a year");
  expect(saved["POSTING.md"].text.split("\n").slice(2, 6)).toEqual([
    "- [ ] **YouTube description** (01 YouTube/description + chapters.md). Upload the 16:9 video, pick a title, paste the description and chapters.",
    "- [ ] **Shorts / TikTok / Reels** (02 Shorts/shorts.md). One short a day. The caption for each is under its script.",
    "- [ ] **Motion scenes** (Motion scenes/). 1 animated scene to drop over your take in the editor.",
    "- [ ] **Sources** (sources.md). Link or credit them in your description.",
  ]);

  // The same files as a .zip, and the media in it plays.
  const [download] = await Promise.all([tab.waitForEvent("download"), tab.getByRole("button", { name: "Download as .zip instead" }).click()]);
  expect(download.suggestedFilename()).toBe(`${name}.zip`);
  const zipDir = mkdtempSync(join(tmpdir(), "norvela-pack-zip-"));
  try {
    const zip = join(zipDir, "pack.zip");
    await download.saveAs(zip);
    execFileSync("unzip", ["-tq", zip]);
    const listing = JSON.parse(
      execFileSync("python3", ["-c", "import sys,json,zipfile,hashlib;z=zipfile.ZipFile(sys.argv[1]);print(json.dumps({i.filename:hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}))", zip], {
        encoding: "utf8",
      }),
    ) as Record<string, string>;
    expect(listing).toEqual(Object.fromEntries(Object.entries(saved).map(([p, f]) => [`${name}/${p}`, f.sha])));
    execFileSync("unzip", ["-q", zip, "-d", zipDir]);
    const narration = ffprobe(join(zipDir, name, "Audio", "narration.wav"));
    const film = ffprobe(join(zipDir, name, video));
    expect(narration.streams.map((s) => s.codec_type)).toEqual(["audio"]);
    expect(film.streams.map((s) => s.codec_type).sort()).toEqual(["audio", "video"]);
    expect(Math.abs(Number(film.format.duration) - Number(narration.format.duration))).toBeLessThan(1);
  } finally {
    rmSync(zipDir, { recursive: true, force: true });
  }

  // Saved: the list says so; deleting asks first.
  await tab.goto(served.origin + "/machine/packs");
  await row.getByText("SAVED", { exact: true }).waitFor();
  expect(await row.getByText(/^STEP /).count()).toBe(0);
  await row.getByRole("button", { name: "Delete" }).click();
  expect(questions).toEqual(["Delete the pack “Grinders tested”? Files already saved to a folder are kept."]);
  expect(await row.count()).toBe(1);
  answer = true;
  await row.getByRole("button", { name: "Delete" }).click();
  await expect.poll(() => row.count()).toBe(0);
  await tab.goto(served.origin + packPath);
  await tab.getByText("That pack isn’t on this device.").waitFor();
}, 600_000);

test("a podcast script gets two default voices and an episode", async () => {
  const tab = await open("/machine/packs", KEY);
  await tab.getByRole("article", { name: "Grinder chat" }).getByRole("button", { name: "Make a pack →" }).click();
  await tab.waitForURL(/\/machine\/pack\/[^/]+$/);
  await tabNamed(tab, 2).click();
  await tab.getByText("A podcast episode for 2 voices").waitFor();
  expect(await tab.getByLabel("Voice for Host").inputValue()).toBe("bm_george");
  expect(await tab.getByLabel("Voice for Guest").inputValue()).toBe("bf_emma");
  await tab.getByRole("button", { name: "Make the episode" }).click();
  await tab.getByText(/^EPISODE · \d+:\d\d · AI VOICE$/).waitFor({ timeout: 120_000 });
}, 240_000);

test("without a key, research opens the key dialog and asks nothing of the API", async () => {
  const tab = await open("/machine/packs", null);
  await tab.getByRole("article", { name: "Grinders tested" }).getByRole("button", { name: "Make a pack →" }).click();
  const before = claude.requests.length;
  await tab.getByRole("button", { name: "Find facts" }).click();
  await tab.getByRole("dialog", { name: "Your Claude key" }).waitFor();
  expect(claude.requests.length).toBe(before);
  await tab.goto(served.origin + "/machine/pack/not-here");
  await tab.getByText("That pack isn’t on this device.").waitFor();
}, 120_000);
