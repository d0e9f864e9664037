import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  angleFileId,
  assembleChunks,
  deleteChunks,
  deleteFileWithChunks,
  joinBytes,
  closeStudioDb,
  DEFAULT_AUDIO_SETTINGS,
  deleteProject,
  deleteStudioFile,
  deleteTake,
  estimateStorage,
  getProject,
  getStudioFile,
  getTake,
  listProjects,
  listTakes,
  newProjectFromTake,
  newVoiceOverProject,
  persistStorage,
  projectAudio,
  projectBubble,
  projectScreen,
  putChunk,
  putProject,
  putStudioFile,
  putTake,
  screenFileId,
  studioVersion,
  subscribeStudio,
  type Project,
  type Take,
} from "./studioDb";

function take(over: Partial<Take> = {}): Take {
  return {
    id: crypto.randomUUID(),
    scriptId: "s1",
    title: "Morning news",
    scriptBody: "Hello [camera 2] world",
    createdAt: 1_700_000_000_000,
    duration: 12.5,
    mime: "video/webm",
    width: 1280,
    height: 720,
    size: 1000,
    status: "ready",
    timeline: {
      duration: 12.5,
      words: [{ w: "hello", t: 0.4 }],
      levels: { step: 0.1, rms: [0, 0.2] },
      cursor: [[0, 0]],
    },
    ...over,
  };
}

const text = (b: Blob | undefined) => (b ? b.text() : Promise.resolve("<none>"));

async function allChunks(): Promise<unknown[]> {
  const db = await new Promise<IDBDatabase>((res, rej) => {
    const r = indexedDB.open("norvela-studio", 1);
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error);
  });
  const rows = await new Promise<unknown[]>((res) => {
    const r = db.transaction("chunks").objectStore("chunks").getAllKeys();
    r.onsuccess = () => res(r.result);
  });
  db.close();
  return rows;
}

beforeEach(async () => {
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("ids and readers", () => {
  it("names screen and angle files after the take", () => {
    expect(screenFileId("t1")).toBe("t1:screen");
    expect(angleFileId("t1", "a9")).toBe("t1:angle:a9");
  });

  it("reads missing settings of an older project as the defaults", () => {
    const old = { ...newProjectFromTake(take()) } as Project;
    delete old.audio;
    expect(projectAudio(old)).toEqual({ preset: "natural", denoise: false, normalize: true });
    expect(projectBubble(old)).toEqual({ show: true, corner: "bl", size: "m", shape: "circle" });
    expect(projectScreen(old)).toEqual({ fit: "fit", sound: true });
    // Changing what a reader returned never changes the defaults.
    projectAudio(old).preset = "warm";
    expect(DEFAULT_AUDIO_SETTINGS.preset).toBe("natural");
  });
});

describe("new projects", () => {
  const screen = (width: number, height: number) => ({ mime: "video/webm", width, height, size: 5, sound: true });
  it.each([
    { name: "landscape camera", t: take(), aspect: "16:9", screen: false },
    { name: "portrait camera", t: take({ width: 720, height: 1280 }), aspect: "9:16", screen: false },
    { name: "square camera", t: take({ width: 720, height: 720 }), aspect: "16:9", screen: false },
    {
      name: "landscape screen, portrait camera",
      t: take({ width: 720, height: 1280, screen: screen(1920, 1080), camera: true }),
      aspect: "16:9",
      screen: true,
    },
    {
      name: "portrait screen, landscape camera",
      t: take({ screen: screen(1080, 1920), camera: true }),
      aspect: "9:16",
      screen: true,
    },
  ])("from a take with a $name", ({ t, aspect, screen: hasScreen }) => {
    const p = newProjectFromTake(t);
    expect(p.aspect).toBe(aspect);
    expect(p.title).toBe(t.title);
    expect(p.clips).toEqual([{ id: p.clips[0].id, takeId: t.id, manualCuts: [], restored: [] }]);
    expect(p.clips[0].id).toMatch(/^[0-9a-f-]{36}$/);
    expect(p).toMatchObject({
      overlays: [],
      music: null,
      captions: { on: true, style: "bar" },
      cleanup: { fillers: true, pauses: true, retakes: true },
      audio: { preset: "natural", denoise: false, normalize: true },
      voiceovers: [],
    });
    expect(p.createdAt).toBe(p.updatedAt);
    if (hasScreen) {
      expect(p.bubble).toEqual({ show: true, corner: "bl", size: "m", shape: "circle" });
      expect(p.screen).toEqual({ fit: "fit", sound: true });
    } else {
      expect("bubble" in p).toBe(false);
      expect("screen" in p).toBe(false);
    }
  });

  it("for voice-overs", () => {
    const vo = [{ id: "v1", fileId: "f1", text: "Hi", voice: "me", speed: 1, start: 0, length: 2 }];
    const p = newVoiceOverProject("Narration", vo);
    expect(p).toMatchObject({ title: "Narration", aspect: "16:9", clips: [], voiceovers: vo, music: null });
    expect("bubble" in p || "screen" in p).toBe(false);
    const a = newVoiceOverProject("x", []);
    const b = newVoiceOverProject("x", []);
    expect(a.id).not.toBe(b.id);
    a.captions.on = false;
    expect(b.captions.on).toBe(true);
  });
});

describe("takes", () => {
  it("lists none on an empty database and the newest first", async () => {
    expect(await listTakes()).toEqual([]);
    const older = take({ createdAt: 1000, title: "older" });
    const newer = take({ createdAt: 2000, title: "newer" });
    const middle = take({ createdAt: 1500, title: "middle" });
    await putTake(older);
    await putTake(newer);
    await putTake(middle);
    expect((await listTakes()).map((t) => t.title)).toEqual(["newer", "middle", "older"]);
    expect(await getTake(older.id)).toEqual(older);
    expect(await getTake("missing")).toBeUndefined();
  });

  it("lists a library of hundreds of takes", async () => {
    const many = Array.from({ length: 400 }, (_, k) => take({ createdAt: 1_000_000 + ((k * 7919) % 400) }));
    for (const t of many) await putTake(t);
    const listed = await listTakes();
    expect(listed.length).toBe(400);
    for (let k = 1; k < listed.length; k++) expect(listed[k - 1].createdAt).toBeGreaterThan(listed[k].createdAt);
  });

  it("joins chunks in order, leaves none behind, and keeps other files' chunks", async () => {
    const id = "take-a";
    await putChunk(id, 2, new Blob(["cc"]));
    await putChunk(id, 0, new Blob(["aa"]));
    await putChunk(id, 10, new Blob(["kk"]));
    await putChunk(id, 1, new Blob(["bb"]));
    await putChunk(screenFileId(id), 0, new Blob(["screen"]));
    const blob = await assembleChunks(id, "video/webm");
    expect(await blob.text()).toBe("aabbcckk");
    expect(blob.type).toBe("video/webm");
    const file = await getStudioFile(id);
    expect(file).toMatchObject({ id, name: "take", type: "video/webm" });
    expect(await text(file?.blob)).toBe("aabbcckk");
    expect(await allChunks()).toEqual([[screenFileId(id), 0]]);
  });

  it("a join that keeps its chunks writes the file; deleting them then drops only those it joined", async () => {
    const id = "crew:cam:t";
    for (const [n, t] of ["aa", "bb", "cc"].entries()) await putChunk(id, n, new Blob([t]));
    await putChunk("other", 0, new Blob(["o"]));
    const held = new Map([[2, new Blob(["cc"])]]);
    expect(await (await assembleChunks(id, "video/webm", held, true)).text()).toBe("aabbcc");
    expect(await text((await getStudioFile(id))?.blob)).toBe("aabbcc");
    expect(await allChunks()).toEqual([
      [id, 0],
      [id, 1],
      [id, 2],
      ["other", 0],
    ]);
    // A chunk written after the join stays.
    await putChunk(id, 3, new Blob(["dd"]));
    await deleteChunks(id, 2);
    expect(await allChunks()).toEqual([
      [id, 3],
      ["other", 0],
    ]);
    await deleteFileWithChunks(id);
    expect(await getStudioFile(id)).toBeUndefined();
    expect(await allChunks()).toEqual([["other", 0]]);
  });

  it("stores an empty take file when there are no chunks, and never replaces a finished file", async () => {
    const empty = await assembleChunks("no-chunks", "audio/webm");
    expect(empty.size).toBe(0);
    expect(await getStudioFile("no-chunks")).toMatchObject({ name: "take", type: "audio/webm" });

    // Joined earlier, but the page closed before the take was marked ready.
    await putChunk("done", 0, new Blob(["first"]));
    await putChunk("done", 1, new Blob([" second"]));
    await assembleChunks("done", "video/webm");
    const again = await assembleChunks("done", "video/webm");
    expect(await again.text()).toBe("first second");
    expect(await text((await getStudioFile("done"))?.blob)).toBe("first second");

    // Joined while the recording still ran: its later slices follow what was joined.
    await putChunk("done", 2, new Blob([" third"]));
    expect(await (await assembleChunks("done", "video/webm")).text()).toBe("first second third");
    expect(await text((await getStudioFile("done"))?.blob)).toBe("first second third");
  });

  it("joins files larger than what is read or held at a time byte for byte", async () => {
    // 9-byte slices against 4-byte reads and a 16-byte hand-off; a slice that can't be read joins as it is.
    const slices = Array.from({ length: 9 }, (_, k) => new Blob([`slice-${k}!!`]));
    const unreadable = new Blob(["raw"]);
    unreadable.slice = () => ({ arrayBuffer: () => Promise.reject(new Error("other realm")) }) as unknown as Blob;
    const joined = await joinBytes([...slices, unreadable], "video/webm", 4, 16);
    expect(joined.type).toBe("video/webm");
    expect(await joined.text()).toBe(slices.map((_, k) => `slice-${k}!!`).join("") + "raw");
  });

  it("joins the chunks whose bytes the caller holds from those, and reads the others back", async () => {
    const id = "held";
    for (const [n, text] of [
      [0, "aa"],
      [1, "bb"],
      [2, "cc"],
      [3, "dd"],
    ] as const)
      await putChunk(id, n, new Blob([text]));
    // Held bytes are told apart by case; a held blob of another size than the stored chunk is not trusted.
    const inPage = new Map([
      [1, new Blob(["BB"])],
      [3, new Blob(["DDD"])],
      [9, new Blob(["ZZ"])],
    ]);
    const joined = await assembleChunks(id, "video/webm", inPage);
    expect(await joined.text()).toBe("aaBBccdd");
    expect(await text((await getStudioFile(id))?.blob)).toBe("aaBBccdd");
    expect(await allChunks()).toEqual([]);
  });

  it.each([
    // [what is stored beside the held chunks, the joined text, whether stored blobs are read back]
    ["nothing else", null, [], "AABBCC", false],
    ["a file joined earlier", "early ", [], "early AABBCC", true],
    ["a chunk the page doesn't hold", null, [[3, "dd"]], "AABBCCdd", true],
  ] as const)(
    "joins the chunks the page holds without reading a stored blob back, unless more is stored: %s",
    async (_, earlier, extra, joinedText, readsBack) => {
      const id = "all-held";
      const held = new Map<number, Blob>();
      for (const [n, text] of [
        [0, "aa"],
        [1, "bb"],
        [2, "cc"],
      ] as const) {
        await putChunk(id, n, new Blob([text]));
        // Told apart by case: what the page holds is what joins.
        held.set(n, new Blob([text.toUpperCase()]));
      }
      for (const [n, text] of extra) await putChunk(id, n, new Blob([text]));
      if (earlier !== null) await putStudioFile({ id, name: "take", type: "video/webm", blob: new Blob([earlier]) });
      const getAll = vi.spyOn(IDBObjectStore.prototype, "getAll");
      const get = vi.spyOn(IDBObjectStore.prototype, "get");
      try {
        const joined = await assembleChunks(id, "video/webm", held);
        expect(await joined.text()).toBe(joinedText);
        expect(getAll.mock.calls.length + get.mock.calls.length > 0).toBe(readsBack);
      } finally {
        getAll.mockRestore();
        get.mockRestore();
      }
      expect(await text((await getStudioFile(id))?.blob)).toBe(joinedText);
      expect(await allChunks()).toEqual([]);
    },
  );

  it("keeps every chunk and no file when the write of a file joined from the page is refused", async () => {
    const id = "held-refused";
    const held = new Map<number, Blob>();
    for (const [n, text] of [
      [0, "one "],
      [1, "two"],
    ] as const) {
      await putChunk(id, n, new Blob([text]));
      held.set(n, new Blob([text]));
    }
    const commit = vi.spyOn(IDBTransaction.prototype, "commit").mockImplementationOnce(function (this: IDBTransaction) {
      this.abort();
    });
    await expect(assembleChunks(id, "video/webm", held)).rejects.toThrow();
    commit.mockRestore();
    expect(await getStudioFile(id)).toBeUndefined();
    expect(await allChunks()).toEqual([
      [id, 0],
      [id, 1],
    ]);
    // Tried again, from the page or from storage alike.
    expect(await (await assembleChunks(id, "video/webm", held)).text()).toBe("one two");
    expect(await allChunks()).toEqual([]);
  });

  it("leaves the chunks and no file when the joined file's write is refused, and joins them next time", async () => {
    const id = "refused";
    await putChunk(id, 0, new Blob(["one "]));
    await putChunk(id, 1, new Blob(["two"]));
    const commit = vi.spyOn(IDBTransaction.prototype, "commit").mockImplementationOnce(function (this: IDBTransaction) {
      this.abort();
    });
    await expect(assembleChunks(id, "video/webm", new Map([[1, new Blob(["two"])]]))).rejects.toThrow();
    commit.mockRestore();
    expect(await getStudioFile(id)).toBeUndefined();
    expect(await allChunks()).toEqual([
      [id, 0],
      [id, 1],
    ]);
    expect(await (await assembleChunks(id, "video/webm")).text()).toBe("one two");
  });

  it("deletes a take with its main, screen and angle files and their chunks", async () => {
    const t = take({ angles: [angle("a1"), angle("a2")] });
    const keep = take();
    await putTake(t);
    await putTake(keep);
    const ids = [t.id, screenFileId(t.id), angleFileId(t.id, "a1"), angleFileId(t.id, "a2")];
    for (const id of [...ids, keep.id])
      await putStudioFile({ id, name: "take", type: "video/webm", blob: new Blob([id]) });
    await putChunk(t.id, 0, new Blob(["left over"]));
    await putChunk(angleFileId(t.id, "a2"), 3, new Blob(["left over"]));
    await putChunk(keep.id, 0, new Blob(["other take"]));

    await deleteTake(t.id);
    expect(await getTake(t.id)).toBeUndefined();
    for (const id of ids) expect(await getStudioFile(id)).toBeUndefined();
    expect(await getTake(keep.id)).toEqual(keep);
    expect(await text((await getStudioFile(keep.id))?.blob)).toBe(keep.id);
    expect(await allChunks()).toEqual([[keep.id, 0]]);
  });
});

function angle(id: string) {
  return {
    id,
    name: "Phone",
    mime: "video/mp4",
    width: 1080,
    height: 1920,
    size: 9,
    duration: 10,
    offset: 0.25,
    synced: "sound" as const,
    camera: 2,
  };
}

describe("projects and files", () => {
  it("stamps updatedAt on every write and lists the latest first", async () => {
    const now = vi.spyOn(Date, "now");
    now.mockReturnValue(1000);
    const a = newProjectFromTake(take({ title: "a" }));
    const b = newProjectFromTake(take({ title: "b" }));
    now.mockReturnValue(2000);
    await putProject(a);
    now.mockReturnValue(3000);
    await putProject(b);
    now.mockReturnValue(4000);
    await putProject({ ...a, title: "a2" });
    expect((await listProjects()).map((p) => [p.title, p.updatedAt])).toEqual([
      ["a2", 4000],
      ["b", 3000],
    ]);
    expect(a.updatedAt).toBe(1000);
  });

  it("deletes a project with its overlay, music and voice-over files, ignoring missing ones", async () => {
    const p: Project = {
      ...newVoiceOverProject("vo", [
        { id: "v", fileId: "vo-file", text: "x", voice: "me", speed: 1, start: 0, length: 1 },
      ]),
      overlays: [{ id: "o", fileId: "ov-file", kind: "image", name: "a.png", start: 0, length: 3, layout: "full" }],
      music: { fileId: "missing-music", name: "m.mp3", volume: 0.25 },
    };
    await putProject(p);
    for (const id of ["vo-file", "ov-file", "unrelated"])
      await putStudioFile({ id, name: id, type: "x/y", blob: new Blob([id]) });
    await deleteProject(p.id);
    expect(await getProject(p.id)).toBeUndefined();
    expect(await getStudioFile("vo-file")).toBeUndefined();
    expect(await getStudioFile("ov-file")).toBeUndefined();
    expect(await getStudioFile("unrelated")).toBeDefined();
    await deleteStudioFile("unrelated");
    expect(await getStudioFile("unrelated")).toBeUndefined();
  });
});

describe("change counter", () => {
  it.each<[string, () => Promise<unknown>, boolean]>([
    ["putTake", () => putTake(take()), true],
    ["deleteTake", () => deleteTake("x"), true],
    ["putProject", () => putProject(newVoiceOverProject("p", [])), true],
    ["deleteProject", () => deleteProject("x"), true],
    ["putChunk", () => putChunk("x", 0, new Blob(["a"])), false],
    ["assembleChunks", () => assembleChunks("x", "video/webm"), false],
    ["putStudioFile", () => putStudioFile({ id: "f", name: "f", type: "t", blob: new Blob([]) }), false],
    ["deleteStudioFile", () => deleteStudioFile("f"), false],
    ["getTake", () => getTake("x"), false],
    ["listTakes", () => listTakes(), false],
    ["listProjects", () => listProjects(), false],
  ])("%s bumps: %s", async (_name, op, bumps) => {
    await listTakes();
    const seen = vi.fn();
    const off = subscribeStudio(seen);
    const before = studioVersion();
    await op();
    off();
    expect(studioVersion() - before).toBe(bumps ? 1 : 0);
    expect(seen).toHaveBeenCalledTimes(bumps ? 1 : 0);
  });
});

describe("opening", () => {
  it("fails with the storage message and opens on the next call", async () => {
    const real = globalThis.indexedDB;
    const open = vi.spyOn(real, "open").mockImplementationOnce(() => {
      throw undefined;
    });
    await expect(listTakes()).rejects.toThrow("Couldn’t open Studio storage on this device.");
    expect(await listTakes()).toEqual([]);
    expect(open).toHaveBeenCalledTimes(2);
  });

  it("passes on the browser's own open error", async () => {
    const real = globalThis.indexedDB;
    vi.spyOn(real, "open").mockImplementationOnce(() => {
      throw new DOMException("The user denied storage", "SecurityError");
    });
    await expect(listTakes()).rejects.toThrow("The user denied storage");
    expect(await listTakes()).toEqual([]);
  });

  it("rejects with the error the open request reports", async () => {
    // A newer database on disk than this page knows.
    await new Promise<void>((ok) => {
      const r = indexedDB.open("norvela-studio", 2);
      r.onsuccess = () => {
        r.result.close();
        ok();
      };
    });
    await expect(listTakes()).rejects.toMatchObject({ name: "VersionError" });
    await expect(getTake("x")).rejects.toMatchObject({ name: "VersionError" });
  });

  it("fails with the storage message where there is no IndexedDB", async () => {
    vi.stubGlobal("indexedDB", undefined);
    await expect(getTake("x")).rejects.toThrow("Couldn’t open Studio storage on this device.");
  });
});

describe("storage", () => {
  it.each<[string, unknown, unknown]>([
    ["usage and quota", { estimate: async () => ({ usage: 500, quota: 1000 }) }, { used: 500, quota: 1000 }],
    ["no usage", { estimate: async () => ({ quota: 1000 }) }, { used: 0, quota: 1000 }],
    ["quota 0", { estimate: async () => ({ usage: 5, quota: 0 }) }, null],
    ["no quota", { estimate: async () => ({ usage: 5 }) }, null],
    ["estimate fails", { estimate: async () => Promise.reject(new Error("no")) }, null],
    ["no estimate", {}, null],
    ["no storage", undefined, null],
  ])("estimate with %s", async (_name, storage, want) => {
    vi.stubGlobal("navigator", { storage });
    expect(await estimateStorage()).toEqual(want);
  });

  it.each<[string, (() => Promise<boolean>) | null]>([
    ["granted", async () => true],
    ["refused", async () => false],
    ["failing", async () => Promise.reject(new Error("no"))],
    ["missing", null],
  ])("asks to persist (%s) without failing", async (_name, answer) => {
    const persist = answer ? vi.fn(answer) : null;
    vi.stubGlobal("navigator", { storage: persist ? { persist } : undefined });
    await expect(persistStorage()).resolves.toBeUndefined();
    if (persist) expect(persist).toHaveBeenCalledOnce();
  });
});
