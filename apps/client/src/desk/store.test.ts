// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { afterAll, beforeEach, describe, expect, it, vi } from "vitest";

import { queueLibraryChange } from "../account/sync";
import { deleteScript, onScriptChange, saveScript } from "../library/scripts";
import { countScript, splitParagraphs } from "../lib/script";
import { writeStored } from "../lib/stored";
import { LinkBus } from "../link/bus";
import { getDeskLink } from "./link";
import type { LinkMessage } from "../link/messages";
import { DEMO_FOLDERS, demoLibrary, loadDemoLibrary } from "./demoLibrary";
import {
  DESK_KEYS,
  addDeskFolder,
  createDeskScript,
  deleteDeskScript,
  getDeskScript,
  readDeskDeleted,
  readDeskFolders,
  readDeskScripts,
  sampleScript,
  saveDeskScript,
  type Script,
} from "./store";

// The cloud outbox's own reaction to the library, with its two calls recorded.
const queueScriptSave = vi.fn();
const queueScriptDelete = vi.fn();
onScriptChange((change) => queueLibraryChange(change, { save: queueScriptSave, remove: queueScriptDelete }));

beforeEach(() => {
  writeStored(DESK_KEYS.scripts, []);
  writeStored(DESK_KEYS.folders, []);
  writeStored(DESK_KEYS.deleted, []);
  writeStored(DESK_KEYS.devices, []);
  vi.mocked(queueScriptSave).mockClear();
  vi.mocked(queueScriptDelete).mockClear();
});

const directions = (body: string) => splitParagraphs(body).map((p) => (p.match(/\[[^\]]+\]/g) ?? []).join(" "));

describe("save, create, delete", () => {
  it("puts a new script at the front and keeps an old one in its place with a new updatedAt", async () => {
    const a = createDeskScript({ title: "A" });
    const b = createDeskScript({ title: "B" });
    expect(readDeskScripts().map((s) => s.title)).toEqual(["B", "A"]);
    await new Promise((r) => setTimeout(r, 5));
    const again = saveDeskScript({ ...a, body: "changed" });
    expect(readDeskScripts().map((s) => s.id)).toEqual([b.id, a.id]);
    expect(again.updatedAt).toBeGreaterThan(a.updatedAt);
    expect(getDeskScript(a.id)).toEqual(again);
    expect(vi.mocked(queueScriptSave).mock.calls.map((c) => c[0])).toEqual([a.id, b.id, a.id]);
  });

  it("creates an untitled, empty, unfiled script by default", () => {
    const s = createDeskScript();
    expect(s).toMatchObject({ title: "Untitled script", body: "", folder: "", tags: [] });
    expect(s.createdAt).toBeLessThanOrEqual(s.updatedAt);
    expect(s.version).toBeUndefined();
    expect(readDeskScripts()[0]).toEqual(s);
  });

  it("adds a script's folder once, trimmed, and never a blank one", () => {
    createDeskScript({ folder: "Course" });
    createDeskScript({ folder: "Course" });
    createDeskScript({ folder: "   " });
    addDeskFolder("  Shop ");
    addDeskFolder("course");
    expect(readDeskFolders()).toEqual(["Course", "Shop", "course"]);
  });

  it("queues a deletion for a stored script and records every deleted id", () => {
    const s = createDeskScript({ title: "Gone" });
    deleteDeskScript(s.id);
    deleteDeskScript("never-here");
    expect(readDeskScripts()).toEqual([]);
    expect(readDeskDeleted()).toEqual([s.id, "never-here"]);
    expect(vi.mocked(queueScriptDelete).mock.calls).toEqual([[s]]);
  });
});

describe("sample and demo library", () => {
  it("has the sample script's shape", () => {
    const s = sampleScript(1000);
    expect(s).toMatchObject({
      title: "Three cheap upgrades that fixed my 3D printer",
      folder: "3D Printing",
      tags: [],
      createdAt: 1000,
      updatedAt: 1000,
    });
    const paragraphs = splitParagraphs(s.body);
    expect(paragraphs).toHaveLength(5);
    expect(
      paragraphs[2].startsWith("Upgrade one: a glass bed. [hold up the part] This sheet cost me eight pounds."),
    ).toBe(true);
    expect(directions(s.body)).toEqual([
      "[smile, look to camera]",
      "[pause]",
      "[hold up the part]",
      "[hold up the part]",
      "[pause] [lean in]",
    ]);
    expect(sampleScript().id).not.toBe(s.id);
  });

  it("builds six demo scripts, newest first, with their folders, tags and times", () => {
    const now = 1_800_000_000_000;
    const H = 3_600_000;
    const D = 24 * H;
    const demo = demoLibrary(now);
    expect(demo.map((s) => [s.folder, s.tags, splitParagraphs(s.body).length, now - s.updatedAt])).toEqual([
      ["3D Printing", ["short"], 5, 2 * H],
      ["3D Printing", ["review"], 4, D + 3 * H],
      ["Course", [], 3, 4 * D],
      ["Shop", ["short"], 2, 5 * D],
      ["Sponsors", ["sponsor"], 2, 19 * D],
      ["Channel", ["short"], 3, 28 * D],
    ]);
    expect(demo[0].createdAt).toBe(demo[0].updatedAt);
    for (const s of demo.slice(1)) {
      expect(s.createdAt).toBe(s.updatedAt - D);
      expect(countScript(s.body).directions).toBeGreaterThanOrEqual(1);
      expect(countScript(s.body).directions).toBeLessThanOrEqual(3);
    }
    expect(new Set(demo.map((s) => s.id)).size).toBe(6);
  });

  it("replaces the library twice over with new ids, queueing the old ones as deletions", () => {
    const mine = createDeskScript({ title: "Mine" });
    writeStored(DESK_KEYS.deleted, ["x"]);
    loadDemoLibrary();
    const first = readDeskScripts();
    expect(first).toHaveLength(6);
    expect(vi.mocked(queueScriptDelete).mock.calls).toEqual([[mine]]);
    expect(readDeskFolders()).toEqual(DEMO_FOLDERS);
    loadDemoLibrary();
    const second = readDeskScripts();
    expect(second).toHaveLength(6);
    expect(second.some((s) => first.some((f) => f.id === s.id))).toBe(false);
    expect(
      vi
        .mocked(queueScriptDelete)
        .mock.calls.slice(1)
        .map((c) => c[0].id),
    ).toEqual(first.map((s) => s.id));
    expect(
      vi
        .mocked(queueScriptSave)
        .mock.calls.slice(1)
        .map((c) => c[0]),
    ).toEqual([...first, ...second].map((s) => s.id));
    expect(readDeskDeleted()).toEqual(["x"]);
  });
});

describe("fan-out to paired readers", () => {
  const reader = new LinkBus("tab", "reader-on", "Kitchen iPad", () => []);
  const got: LinkMessage[] = [];
  reader.on((m) => got.push(m));
  afterAll(() => reader.destroy());

  const pair = () =>
    writeStored(DESK_KEYS.devices, [
      {
        id: "reader-on",
        name: "Kitchen iPad",
        kind: "tablet",
        model: "iPad",
        appVersion: "1.0.0",
        pairedAt: 1,
        lastSeen: 1,
      },
      { id: "reader-off", name: "Phone", kind: "phone", model: "Phone", appVersion: "1.0.0", pairedAt: 1, lastSeen: 1 },
    ]);

  it("sends upsert and remove to the connected reader only, and nothing while muted", async () => {
    pair();
    const desk = getDeskLink();
    await vi.waitFor(() => expect(desk.isConnected("reader-on")).toBe(true), { timeout: 3000 });
    // The library the desk sends on connecting must land before counting.
    await vi.waitFor(() => expect(got.some((m) => m.type === "sync")).toBe(true));
    got.length = 0;
    const s = createDeskScript({ title: "Hello" });
    deleteDeskScript(s.id);
    await vi.waitFor(() => expect(got.map((m) => m.type)).toEqual(["upsert", "remove"]));
    expect(got[0]).toMatchObject({ to: "reader-on", script: { id: s.id, title: "Hello" } });
    expect(got[1]).toMatchObject({ to: "reader-on", id: s.id });

    // What the cloud sync or a reader's own new script writes is not sent on.
    got.length = 0;
    saveScript("desk", { ...s, id: "from-cloud" }, "sync");
    saveScript("desk", { ...s, id: "from-reader" }, "reader");
    deleteScript("desk", "from-cloud", "sync");
    createDeskScript({ title: "After" });
    await vi.waitFor(() => expect(got.map((m) => m.type)).toEqual(["upsert"]));
    expect(got[0]).toMatchObject({ script: { title: "After" } });

    got.length = 0;
    desk.simulateDrop(60_000);
    createDeskScript({ title: "Quiet" });
    await new Promise((r) => setTimeout(r, 100));
    expect(got.filter((m) => m.type === "upsert")).toEqual([]);
  });
});
