import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newContentPack, type ContentPack } from "../packs/model";
import {
  closeMachineStore,
  deleteMachineFile,
  deletePack,
  getMachineFile,
  getPack,
  listPacks,
  loadChannel,
  loadExportFolder,
  machineChanges,
  notifyMachineChange,
  openMachineStore,
  putMachineFile,
  saveChannel,
  saveExportFolder,
  savePack,
  subscribeMachine,
  type ChannelRecord,
} from "./store";

const EMPTY_CHANNEL = {
  brief: { channel: "", niche: "", audience: "", tone: "", competitors: "", goals: "" },
  lessons: [],
  trends: [],
  ideas: [],
  plan: [],
};

function pack(id: string, over: Partial<ContentPack> = {}): ContentPack {
  return { ...newContentPack({ id: "s-" + id, title: "Pack " + id, body: "One.\n\nTwo." }, 150, id, 1000), ...over };
}

function rawOpen(): Promise<IDBDatabase> {
  return new Promise((res, rej) => {
    const r = indexedDB.open("norvela-machine");
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error);
  });
}

async function rawPut(store: string, value: unknown, key?: IDBValidKey): Promise<void> {
  await openMachineStore();
  const db = await rawOpen();
  await new Promise<void>((res, rej) => {
    const tx = db.transaction(store, "readwrite");
    tx.objectStore(store).put(value, key);
    tx.oncomplete = () => res();
    tx.onerror = () => rej(tx.error);
  });
  db.close();
}

async function fileIds(): Promise<IDBValidKey[]> {
  const db = await rawOpen();
  const keys = await new Promise<IDBValidKey[]>((res) => {
    const r = db.transaction("files").objectStore("files").getAllKeys();
    r.onsuccess = () => res(r.result);
  });
  db.close();
  return keys;
}

const file = (id: string, text = id) => ({ id, name: id + ".bin", type: "application/octet-stream", blob: new Blob([text]) });

beforeEach(async () => {
  await closeMachineStore();
  globalThis.indexedDB = new IDBFactory();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("a fresh device", () => {
  it("has the empty channel, no packs, and all four stores", async () => {
    expect(await loadChannel()).toEqual(EMPTY_CHANNEL);
    expect(await listPacks()).toEqual([]);
    const db = await openMachineStore();
    expect(db.version).toBe(1);
    expect([...db.objectStoreNames].sort()).toEqual(["files", "handles", "kv", "packs"]);
    expect(await loadExportFolder()).toBeUndefined();
  });
});

describe("channel", () => {
  it.each([
    {
      name: "a record from before trends existed",
      stored: { brief: { niche: "bikes" }, lessons: [{ id: "l", text: "short intros", at: 1 }], ideas: [], plan: [] },
      want: {
        ...EMPTY_CHANNEL,
        brief: { ...EMPTY_CHANNEL.brief, niche: "bikes" },
        lessons: [{ id: "l", text: "short intros", at: 1 }],
      },
    },
    {
      name: "a brief without goals, with research figures kept",
      stored: { ...EMPTY_CHANNEL, brief: { channel: "C", niche: "N", audience: "A", tone: "T", competitors: "X" }, discoveredAt: 5, pagesRead: 9 },
      want: {
        ...EMPTY_CHANNEL,
        brief: { channel: "C", niche: "N", audience: "A", tone: "T", competitors: "X", goals: "" },
        discoveredAt: 5,
        pagesRead: 9,
      },
    },
    { name: "a record without a brief", stored: { lessons: [] }, want: EMPTY_CHANNEL },
  ])("reads $name with the defaults laid under it", async ({ stored, want }) => {
    await rawPut("kv", stored, "channel");
    expect(await loadChannel()).toEqual(want);
  });

  it("saves under one key and moves the counter", async () => {
    const before = machineChanges();
    const record: ChannelRecord = { ...EMPTY_CHANNEL, brief: { ...EMPTY_CHANNEL.brief, niche: "guitars" }, pagesRead: 3 };
    await saveChannel(record);
    expect(machineChanges()).toBe(before + 1);
    expect(await loadChannel()).toEqual(record);
  });
});

describe("packs", () => {
  it("saves with the time of saving, lists newest first, and deletes", async () => {
    const now = vi.spyOn(Date, "now");
    now.mockReturnValue(5_000);
    const a = await savePack(pack("a"));
    now.mockReturnValue(9_000);
    await savePack(pack("b"));
    now.mockReturnValue(7_000);
    await savePack(pack("c"));
    expect(a.updatedAt).toBe(5_000);
    expect((await getPack("a"))?.updatedAt).toBe(5_000);
    expect((await listPacks()).map((p) => p.id)).toEqual(["b", "c", "a"]);
    // Saving again replaces the record with the same id.
    now.mockReturnValue(10_000);
    await savePack({ ...pack("a"), title: "Renamed" });
    expect((await listPacks()).map((p) => [p.id, p.title])).toEqual([
      ["a", "Renamed"],
      ["b", "Pack b"],
      ["c", "Pack c"],
    ]);
    await deletePack("b");
    expect(await getPack("b")).toBeUndefined();
    expect((await listPacks()).map((p) => p.id)).toEqual(["a", "c"]);
  });

  it("deletes a pack with its pictures, narration and videos, even when one file is already gone", async () => {
    const p = pack("p", {
      extras: [
        { id: "x1", type: "title", section: 0, headline: "H", images: ["pic:1", "pic:2"] },
        { id: "x2", type: "orbit", section: 1, headline: "O", images: ["pic:3"] },
      ],
      narration: { fileId: "narration:p", seconds: 3, speakers: 1, at: 1 },
      videos: { "16:9": { fileId: "video:p:16:9", name: "v.mp4", seconds: 3, at: 1 }, "9:16": { fileId: "video:p:9:16", name: "s.mp4", seconds: 3, at: 1 } },
    });
    await savePack(p);
    for (const id of ["pic:1", "pic:2", "pic:3", "video:p:16:9", "video:p:9:16", "other:keep"]) await putMachineFile(file(id));
    // The narration file was never written.
    const before = machineChanges();
    await deletePack("p");
    expect(machineChanges()).toBe(before + 1);
    expect(await getPack("p")).toBeUndefined();
    expect(await fileIds()).toEqual(["other:keep"]);
  });

  it("counts pack saves, deletions and channel saves, never file or folder writes", async () => {
    const calls: string[] = [];
    const stopA = subscribeMachine(() => calls.push("a"));
    const stopB = subscribeMachine(() => calls.push("b"));
    const start = machineChanges();
    await putMachineFile(file("f"));
    await deleteMachineFile("f");
    await saveExportFolder({ name: "Exports" });
    expect(machineChanges()).toBe(start);
    await savePack(pack("q"));
    await deletePack("q");
    await saveChannel(EMPTY_CHANNEL);
    notifyMachineChange();
    expect(machineChanges()).toBe(start + 4);
    expect(calls).toEqual(["a", "b", "a", "b", "a", "b", "a", "b"]);
    stopA();
    notifyMachineChange();
    expect(calls.slice(-1)).toEqual(["b"]);
    stopB();
  });
});

describe("files and the export folder", () => {
  it("keeps real blobs and the remembered folder", async () => {
    const bytes = new Uint8Array(32 * 1024).map((_, i) => i % 251);
    await putMachineFile({ id: "narration:p", name: "narration.wav", type: "audio/wav", blob: new Blob([bytes], { type: "audio/wav" }) });
    const back = await getMachineFile("narration:p");
    expect(back?.name).toBe("narration.wav");
    expect(new Uint8Array(await back!.blob.arrayBuffer())).toEqual(bytes);
    await deleteMachineFile("narration:p");
    expect(await getMachineFile("narration:p")).toBeUndefined();
    await saveExportFolder({ kind: "directory", name: "Packs" });
    expect(await loadExportFolder()).toEqual({ kind: "directory", name: "Packs" });
  });
});

describe("opening", () => {
  it("fails with the storage sentence when the browser gives no error, and opens again on the next call", async () => {
    const real = globalThis.indexedDB;
    const open = vi.spyOn(real, "open").mockImplementationOnce(() => {
      throw null;
    });
    await expect(loadChannel()).rejects.toThrow("Couldn’t open Zazavov Ezazare storage on this device.");
    expect(await loadChannel()).toEqual(EMPTY_CHANNEL);
    expect(open).toHaveBeenCalledTimes(2);
  });

  it("passes on the browser's own error", async () => {
    vi.spyOn(globalThis.indexedDB, "open").mockImplementationOnce(() => {
      throw new DOMException("The user denied permission", "SecurityError");
    });
    await expect(listPacks()).rejects.toThrow("The user denied permission");
  });

  it("fails with the storage sentence where there is no IndexedDB", async () => {
    vi.stubGlobal("indexedDB", undefined);
    await expect(getPack("x")).rejects.toThrow("Couldn’t open Zazavov Ezazare storage on this device.");
  });

  it("opens once and shares the connection", async () => {
    const open = vi.spyOn(globalThis.indexedDB, "open");
    await Promise.all([listPacks(), loadChannel(), getMachineFile("x"), loadExportFolder()]);
    expect(open).toHaveBeenCalledTimes(1);
  });
});
