// The pack's file list, the file table, the saved-state rule and the desktop road of a save.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeMachineStore, putMachineFile } from "../machine/store";
import { newContentPack, packFolderName, type ContentPack, type Fact, type SceneExtra } from "./model";
import {
  exportPack,
  fileTableRows,
  isPackSaved,
  PACK_SAVE_FAILED,
  packFiles,
  packSaveMode,
  pictureExtension,
  saveErrorText,
  sizeText,
  type PackFileEntry,
} from "./packExport";
import { sceneProjectFiles } from "./scenes";

const CREATED = new Date(2026, 11, 12, 9, 30).getTime();
const decode = (b: Uint8Array) => new TextDecoder().decode(b);
const LONG = Array.from({ length: 80 }, (_, i) => `word${i}`).join(" ") + ".";

function basePack(over: Partial<ContentPack> = {}): ContentPack {
  return { ...newContentPack({ id: "s1", title: "Café: why 40%?", body: `${LONG}\n\nShort close.` }, 150, "p1", CREATED), ...over };
}

const fact: Fact = {
  id: "f1",
  stat: "40%",
  claim: "of readers skim",
  kind: "stat",
  sources: [{ url: "https://example.org/a", title: "Study", date: "2025" }],
  selected: true,
  section: 0,
};
const orbit: SceneExtra = { id: "o1", type: "orbit", section: 0, headline: "Faces", images: ["img-a", "img-gone", "img-c"] };

async function put(id: string, name: string, type: string, bytes: Uint8Array) {
  await putMachineFile({ id, name, type, blob: new Blob([bytes as Uint8Array<ArrayBuffer>], { type }) });
}

const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 255);

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});
afterEach(async () => {
  await closeMachineStore();
  delete (globalThis as { window?: unknown }).window;
});

describe("packFiles", () => {
  it("a bare pack lists its switched-on posts as not written and always has its three text files", async () => {
    const pack = basePack();
    const files = await packFiles(pack);
    expect(files.map((f) => [f.path, f.kind, f.ready])).toEqual([
      ["01 YouTube/description + chapters.md", "Markdown", false],
      ["02 Shorts/shorts.md", "Markdown", false],
      ["03 Instagram/caption + carousel.md", "Markdown", false],
      ["04 Blog/post.md", "Markdown", false],
      ["06 X thread/thread.txt", "Text", false],
      ["script.txt", "Text", true],
      ["sources.md", "Markdown", true],
      ["POSTING.md", "Markdown", true],
    ]);
    expect(files.filter((f) => !f.ready).every((f) => f.data.length === 0)).toBe(true);
    expect(decode(files[5].data)).toBe(`Café: why 40%?\n\n${LONG}\n\nShort close.\n`);
    const posting = decode(files[7].data);
    expect(posting).not.toContain("YouTube description");
    expect(posting).not.toContain("Motion scenes");
    const rows = fileTableRows(files, false);
    expect(rows.filter((r) => r.status === "NOT WRITTEN").map((r) => r.size)).toEqual(["—", "—", "—", "—", "—"]);
  });

  it("lays a full pack out in order, with pictures, scene pages, renderer files, narration and videos", async () => {
    await put("img-a", "a.png", "image/png", bytes(300, 1));
    await put("img-c", "c.jpg", "image/jpeg", bytes(200, 2));
    await put("narr", "episode.wav", "audio/wav", bytes(4000, 3));
    await put("v-wide", "Café talk.mp4", "video/mp4", bytes(5000, 4));
    await put("v-tall", "Café talk vertical.mp4", "video/mp4", bytes(2500, 5));
    const pack = basePack({
      facts: [fact],
      extras: [orbit],
      drafts: { youtube: "Title one\nDescription", x: "1/ thread", linkedin: "not switched on" },
      outputs: { ...basePack().outputs, shorts: false, instagram: false, blog: false },
      narration: { fileId: "narr", seconds: 40, speakers: 1, at: CREATED + 10 },
      // The tall video was made first; the gone one is left out quietly.
      videos: {
        "16:9": { fileId: "v-wide", name: "wide", seconds: 40, at: CREATED + 30 },
        "9:16": { fileId: "v-tall", name: "tall", seconds: 40, at: CREATED + 20 },
      },
    });
    const files = await packFiles(pack);
    const orbitDir = "Motion scenes/01 orbit Faces/";
    const factDir = "Motion scenes/02 fact 40 percent/";
    expect(files.map((f) => [f.path, f.kind, f.ready])).toEqual([
      ["01 YouTube/description + chapters.md", "Markdown", true],
      ["06 X thread/thread.txt", "Text", true],
      [orbitDir + "assets/picture-1.png", "Picture", true],
      [orbitDir + "assets/picture-3.jpg", "Picture", true],
      [orbitDir + "index.html", "Scene", true],
      [orbitDir + "hyperframes.json", "Settings", true],
      [orbitDir + "meta.json", "Settings", true],
      [orbitDir + "package.json", "Settings", true],
      [factDir + "index.html", "Scene", true],
      [factDir + "hyperframes.json", "Settings", true],
      [factDir + "meta.json", "Settings", true],
      [factDir + "package.json", "Settings", true],
      ["Motion scenes/README.md", "Markdown", true],
      ["Audio/episode.wav", "Audio (AI voice)", true],
      ["Video/Cafe talk vertical.mp4", "Video", true],
      ["Video/Cafe talk.mp4", "Video", true],
      ["script.txt", "Text", true],
      ["sources.md", "Markdown", true],
      ["POSTING.md", "Markdown", true],
    ]);
    const byPath = new Map(files.map((f) => [f.path, f]));
    expect(decode(byPath.get("01 YouTube/description + chapters.md")!.data)).toBe("Title one\nDescription\n");
    expect(byPath.get(orbitDir + "assets/picture-3.jpg")!.data).toEqual(bytes(200, 2));
    expect(byPath.get("Video/Cafe talk.mp4")!.data).toEqual(bytes(5000, 4));
    expect(byPath.get("Audio/episode.wav")!.data).toEqual(bytes(4000, 3));

    const orbitPage = decode(byPath.get(orbitDir + "index.html")!.data);
    expect(orbitPage).toContain('src="assets/picture-1.png"');
    expect(orbitPage).toContain('src="assets/picture-3.jpg"');
    expect(orbitPage).toContain('data-width="1920" data-height="1080"');
    // Export pages load the public animation library and fonts, never an inlined copy.
    expect(orbitPage).toMatch(/<script src="https:\/\/cdn\.jsdelivr\.net\/npm\/gsap@[\d.]+\/dist\/gsap\.min\.js"><\/script>/);
    expect(orbitPage).toContain('<link rel="stylesheet" href="https://fonts.googleapis.com/');
    expect(orbitPage).not.toContain("scene-ready");
    // The fact number counts fact scenes only: the second scene is the first fact.
    const factPage = decode(byPath.get(factDir + "index.html")!.data);
    expect(factPage).toContain("FACT 01");
    expect(factPage).not.toContain("FACT 02");

    const project = sceneProjectFiles("02 fact 40 percent", CREATED);
    for (const p of project) expect(decode(byPath.get(factDir + p.path)!.data)).toBe(p.text);

    const readme = decode(byPath.get("Motion scenes/README.md")!.data);
    expect(readme).toMatch(/^- 01 orbit Faces {2}· {2}goes at 0:00 for 6s$/m);
    expect(readme).toMatch(/^- 02 fact 40 percent {2}· {2}goes at 0:06 for 6s$/m);

    const posting = decode(byPath.get("POSTING.md")!.data);
    expect(posting).toContain("**YouTube description**");
    expect(posting).toContain("**X / Threads**");
    expect(posting).not.toContain("LinkedIn");
    expect(posting).toContain("2 animated scenes");
  });

  it.each([
    ["image/png", "png"],
    ["image/jpeg", "jpg"],
    ["image/webp", "webp"],
    ["image/gif", "gif"],
    ["image/svg+xml", "svg"],
    ["image/avif", "png"],
    ["", "png"],
  ])("a picture of type %j is saved as .%s", (type, ext) => {
    expect(pictureExtension(type)).toBe(ext);
  });
});

describe("file table", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1499, "1 KB"],
    [1500, "2 KB"],
    [999_499, "999 KB"],
    [1_000_000, "1000 KB"],
    [1_000_001, "1.0 MB"],
    [52_450_000, "52.5 MB"],
  ])("%d bytes show as %s", (n, text) => {
    expect(sizeText(n)).toBe(text);
  });

  it("adds each folder once before its first file, indented by level", () => {
    const entry = (path: string, ready = true): PackFileEntry => ({ path, data: new Uint8Array(1500), kind: "Text", ready });
    const files = [entry("01 YouTube/a.md", false), entry("Motion scenes/01 x/index.html"), entry("Motion scenes/01 x/assets/p.png"), entry("Motion scenes/README.md"), entry("script.txt")];
    const rows = fileTableRows(files, true).map((r) => [r.name, r.depth, r.size, r.kind, r.status]);
    expect(rows).toEqual([
      ["01 YouTube", 0, "", "Folder", ""],
      ["a.md", 1, "—", "Text", "NOT WRITTEN"],
      ["Motion scenes", 0, "", "Folder", ""],
      ["01 x", 1, "", "Folder", ""],
      ["index.html", 2, "2 KB", "Text", "SAVED"],
      ["assets", 2, "", "Folder", ""],
      ["p.png", 3, "2 KB", "Text", "SAVED"],
      ["README.md", 1, "2 KB", "Text", "SAVED"],
      ["script.txt", 0, "2 KB", "Text", "SAVED"],
    ]);
    expect(fileTableRows(files, false).filter((r) => !r.folder).map((r) => r.status)).toEqual(["NOT WRITTEN", "READY", "READY", "READY", "READY"]);
  });

  it.each([
    [undefined, 5000, false],
    [5000, 5000, true],
    [5000, 6999, true],
    [5000, 7000, false],
    [5000, 9000, false],
  ])("exported at %j, changed at %d: saved %j", (exportedAt, updatedAt, saved) => {
    expect(isPackSaved({ exportedAt, updatedAt })).toBe(saved);
  });
});

describe("saving", () => {
  const setWindow = (w: object) => ((globalThis as { window?: unknown }).window = w);

  it.each<[string, object, string]>([
    ["bridge and picker", { __NORVELA__: { invoke: () => Promise.resolve("") }, showDirectoryPicker: () => 0 }, "desktop"],
    ["picker only", { showDirectoryPicker: () => 0 }, "picker"],
    ["a bridge without invoke", { __NORVELA__: {} }, "zip"],
    ["neither", {}, "zip"],
  ])("with %s the mode is %s", (_label, w, mode) => {
    setWindow(w);
    expect(packSaveMode()).toBe(mode);
  });

  it("hands the ready files to the host in order as binary arrays", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    setWindow({ __NORVELA__: { invoke: async (cmd: string, args: Record<string, unknown>) => (calls.push([cmd, args]), "/home/u/Documents/Norvela/x") } });
    const pack = basePack({ drafts: { x: "thread" } });
    const files = await packFiles(pack);
    const result = await exportPack(pack, files);
    const name = packFolderName(pack.title, pack.createdAt);
    expect(result).toEqual({ where: `Documents › Norvela › ${name}`, path: "/home/u/Documents/Norvela/x" });
    expect(calls.map((c) => c[0])).toEqual(["save_pack"]);
    const sent = calls[0][1] as { folder: string; files: { path: string; bytes: Uint8Array }[] };
    expect(sent.folder).toBe(name);
    expect(sent.files.map((f) => f.path)).toEqual(["06 X thread/thread.txt", "script.txt", "sources.md", "POSTING.md"]);
    expect(sent.files.every((f) => f.bytes instanceof Uint8Array)).toBe(true);
    expect(decode(sent.files[0].bytes)).toBe("thread\n");
  });

  it.each([
    ["Couldn’t save script.txt: Permission denied", PACK_SAVE_FAILED],
    [new Error("The folder permission was refused."), "The folder permission was refused."],
    [undefined, PACK_SAVE_FAILED],
  ])("a failure %j shows %j", async (failure, text) => {
    setWindow({ __NORVELA__: { invoke: () => Promise.reject(failure) } });
    const pack = basePack();
    const err = await exportPack(pack, await packFiles(pack)).then(
      () => null,
      (e: unknown) => e,
    );
    expect(saveErrorText(err)).toBe(text);
  });
});
