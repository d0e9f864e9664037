// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { readStored, writeStored } from "../lib/stored";
import { DEVICE_KEY, getThisDevice } from "../link/device";
import type { LinkMessage, PrompterState, Script } from "../link/messages";
import { countScript } from "../lib/script";
import {
  DEFAULT_BUTTON_MAP,
  DEFAULT_TABLET_SETTINGS,
  TABLET_KEYS,
  TABLET_SAMPLE_ID,
  createTabletScript,
  keyAction,
  mergeTabletSettings,
  readTabletPairing,
  readTabletScripts,
  readTabletSettings,
  seedSampleScript,
  setTabletPairing,
  upsertTabletScript,
  useResumeRecord,
  useTabletSettings,
  RESUME_KEY,
  RESUME_MAX_AGE_MS,
} from "./store";
import {
  getTabletLink,
  sendPrompterState,
  setPrompterCommandHandler,
  setShellCommandHandler,
  useTabletLinkState,
} from "./link";
import { act, cleanup, render } from "@testing-library/react";
import { queueLibraryChange } from "../account/sync";
import { onScriptChange, readScripts } from "../library/scripts";

// The cloud outbox's own reaction to the library, with the ids it queues recorded.
const queued: string[] = [];
onScriptChange((change) => queueLibraryChange(change, { save: (id) => queued.push(id), remove: () => {} }));

/** A reader page as it starts: fresh modules over the same database and local storage. */
async function readerPage() {
  vi.resetModules();
  return { store: await import("./store"), lib: await import("../library/scripts") };
}

function script(id: string, updatedAt: number, title = id): Script {
  return { id, title, folder: "", tags: [], body: `${title} body`, createdAt: 1, updatedAt };
}

let mid = 0;
function deliver(fields: Record<string, unknown>) {
  getTabletLink().receive({ from: "desk1", mid: `t${++mid}`, ...fields } as unknown as LinkMessage);
}

const state = (body: string, cursor = 0) => ({ scriptId: "s1", title: "S", body, cursor }) as unknown as PrompterState;

beforeEach(() => {
  localStorage.clear();
  writeStored(TABLET_KEYS.scripts, []);
  writeStored(TABLET_KEYS.seeded, false);
  writeStored(TABLET_KEYS.settings, null);
  writeStored(TABLET_KEYS.pairing, null);
  writeStored("norvela.desk.scripts", []);
  localStorage.clear();
  queued.length = 0;
  setPrompterCommandHandler(null);
  setShellCommandHandler(null);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("settings", () => {
  test("nothing stored reads as the defaults; a merge stores every field", () => {
    expect(readTabletSettings()).toEqual(DEFAULT_TABLET_SETTINGS);
    expect(Object.keys(DEFAULT_TABLET_SETTINGS)).toEqual([
      "language",
      "accent",
      "waitOnPause",
      "defaultWpm",
      "defaultFont",
      "defaultSize",
      "phoneSize",
      "widthPct",
      "mirror",
      "flip",
      "mode",
      "buttonMap",
      "remoteName",
    ]);
    mergeTabletSettings({ defaultWpm: 170 });
    expect(JSON.parse(localStorage.getItem(TABLET_KEYS.settings)!)).toEqual({
      ...DEFAULT_TABLET_SETTINGS,
      defaultWpm: 170,
    });
    mergeTabletSettings({ mirror: true });
    expect(readTabletSettings()).toEqual({ ...DEFAULT_TABLET_SETTINGS, defaultWpm: 170, mirror: true });
  });

  test("an older record without remoteName reads back with null", () => {
    const { remoteName: _, ...old } = { ...DEFAULT_TABLET_SETTINGS, defaultSize: 60 };
    writeStored(TABLET_KEYS.settings, old);
    expect(readTabletSettings()).toMatchObject({ remoteName: null, defaultSize: 60 });
  });

  test("keys map to the first action that holds them, also in lower case", () => {
    expect(keyAction(DEFAULT_BUTTON_MAP, " ")).toBe("toggle");
    expect(keyAction(DEFAULT_BUTTON_MAP, "A")).toBe("toggle");
    expect(keyAction(DEFAULT_BUTTON_MAP, "ArrowUp")).toBe("faster");
    expect(keyAction(DEFAULT_BUTTON_MAP, "b")).toBe("top");
    expect(keyAction(DEFAULT_BUTTON_MAP, "x")).toBeNull();
    expect(keyAction({ ...DEFAULT_BUTTON_MAP, next: ["a"] }, "a")).toBe("toggle");
  });
});

describe("scripts", () => {
  test.each([
    ["  My take  ", "anything", "My take"],
    ["", "[smile, look up] Hello there\nmore", "Hello there"],
    ["", "x".repeat(60), "x".repeat(60)],
    ["", "y".repeat(61), "y".repeat(57) + "…"],
    ["", "", "Untitled script"],
    ["", "[only a direction]", "Untitled script"],
  ])("title %j with body %j gives %j", (title, body, want) => {
    expect(createTabletScript(title, body).title).toBe(want);
  });

  test("a new script goes to the front of both lists and into the cloud queue", () => {
    writeStored("norvela.desk.scripts", [script("d1", 5)]);
    upsertTabletScript(script("t1", 5));
    const s = createTabletScript("Hi", "  Body text \n\n more  ");
    expect(s).toMatchObject({ folder: "", tags: [], body: "Body text \n\n more" });
    expect(s.createdAt).toBe(s.updatedAt);
    expect(s.version).toBeUndefined();
    expect(readTabletScripts().map((x) => x.id)).toEqual([s.id, "t1"]);
    expect(readScripts("desk").map((x) => x.id)).toEqual([s.id, "d1"]);
    expect(queued).toEqual([s.id]);
  });

  test("the sample is seeded once, and only into an empty list", async () => {
    await seedSampleScript();
    const list = readTabletScripts();
    expect(list.map((s) => s.id)).toEqual([TABLET_SAMPLE_ID]);
    expect(list[0]).toMatchObject({
      title: "Three cheap upgrades that fixed my 3D printer",
      folder: "3D Printing",
      tags: [],
    });
    expect(countScript(list[0].body)).toMatchObject({ paragraphs: 5, directions: 6 });
    writeStored(TABLET_KEYS.scripts, []);
    await seedSampleScript();
    expect(readTabletScripts()).toEqual([]);

    localStorage.clear();
    writeStored(TABLET_KEYS.seeded, false);
    writeStored(TABLET_KEYS.scripts, [script("mine", 1)]);
    await seedSampleScript();
    expect(readTabletScripts().map((s) => s.id)).toEqual(["mine"]);
    expect(readStored(TABLET_KEYS.seeded, false)).toBe(true);
  });

  test("the sample never lands on a stored list that is still being read", async () => {
    globalThis.indexedDB = new IDBFactory();
    await readerPage().then(async (page) => {
      page.lib.writeScripts("reader", [script("stored-one", 1)], "link");
      await page.lib.whenScriptsSaved();
    });
    localStorage.clear();
    const next = await readerPage();
    await next.store.seedSampleScript();
    expect(next.store.readTabletScripts().map((s) => s.id)).toEqual(["stored-one"]);
  });

  test("upsert: new ids in front, an equal or older copy ignored, a newer one replaced in place", () => {
    upsertTabletScript(script("a", 10));
    upsertTabletScript(script("b", 10));
    upsertTabletScript(script("a", 10, "same time"));
    upsertTabletScript(script("a", 9, "older"));
    expect(readTabletScripts().map((s) => [s.id, s.title])).toEqual([
      ["b", "b"],
      ["a", "a"],
    ]);
    upsertTabletScript(script("a", 11, "newer"));
    expect(readTabletScripts().map((s) => [s.id, s.title])).toEqual([
      ["b", "b"],
      ["a", "newer"],
    ]);
  });
});

describe("reader link", () => {
  test("sync removes deleted ids and the sample (only with scripts), merges, keeps reader-only scripts and stamps the pairing", async () => {
    setTabletPairing({ deskId: "desk1", deskName: "Mac", lastSync: 0 });
    await seedSampleScript();
    upsertTabletScript(script("own", 1));
    upsertTabletScript(script("gone", 1));
    upsertTabletScript(script("shared", 5, "old"));

    deliver({ type: "sync", scripts: [], deleted: [] });
    expect(readTabletScripts().map((s) => s.id)).toContain(TABLET_SAMPLE_ID);
    expect(readTabletPairing()!.lastSync).toBeGreaterThan(0);

    deliver({ type: "sync", scripts: [script("shared", 6, "new"), script("fresh", 3)], deleted: ["gone"] });
    expect(readTabletScripts().map((s) => [s.id, s.title])).toEqual([
      ["fresh", "fresh"],
      ["shared", "new"],
      ["own", "own"],
    ]);
  });

  test("upsert, remove, rename and unpair from the desk", () => {
    setTabletPairing({ deskId: "desk1", deskName: "Mac", lastSync: 0 });
    deliver({ type: "upsert", script: script("x", 2) });
    expect(readTabletScripts().map((s) => s.id)).toEqual(["x"]);
    const stamped = readTabletPairing()!.lastSync;
    expect(stamped).toBeGreaterThan(0);
    deliver({ type: "remove", id: "x" });
    expect(readTabletScripts()).toEqual([]);

    deliver({ type: "rename", name: "Kitchen iPad" });
    expect(readStored<{ name: string }>(DEVICE_KEY, { name: "" }).name).toBe("Kitchen iPad");
    expect(getThisDevice().name).toBe("Kitchen iPad");
    expect(getTabletLink().selfName).toBe("Kitchen iPad");

    deliver({ type: "unpair" });
    expect(readTabletPairing()).toBeNull();
  });

  test("commands go to the prompter, else to the frame, else nowhere; bad pace and size are refused", () => {
    const prompter: unknown[] = [];
    const shell: unknown[] = [];
    deliver({ type: "cmd", cmd: { action: "jump", paragraph: 2 } }); // nobody listens: dropped
    setShellCommandHandler((c) => shell.push(c));
    deliver({ type: "cmd", cmd: { action: "golive", scriptId: "s1" } });
    setPrompterCommandHandler((c) => prompter.push(c));
    deliver({ type: "cmd", cmd: { action: "wpm", wpm: 180 } });
    deliver({ type: "cmd", cmd: { action: "wpm", wpm: 5000 } });
    deliver({ type: "cmd", cmd: { action: "size", fontSize: null } });
    deliver({ type: "cmd", cmd: { action: "size", fontSize: 48 } });
    expect(shell).toEqual([{ action: "golive", scriptId: "s1" }]);
    expect(prompter).toEqual([
      { action: "wpm", wpm: 180 },
      { action: "size", fontSize: 48 },
    ]);
  });

  test("an unpaired reader takes the first desk heard over the relay and keeps it", () => {
    const bus = getTabletLink();
    bus.receive({ type: "ping", role: "desk", name: "Mac", from: "deskA", mid: "r1" } as LinkMessage, true);
    expect(readTabletPairing()).toMatchObject({ deskId: "deskA", deskName: "Mac" });
    expect(readTabletPairing()!.lastSync).toBeGreaterThan(0);
    expect(bus.isConnected("deskA")).toBe(true);
    bus.receive({ type: "ping", role: "desk", name: "PC", from: "deskB", mid: "r2" } as LinkMessage, true);
    expect(readTabletPairing()!.deskId).toBe("deskA");
    // The same ping on the broadcast channel pairs nobody.
    setTabletPairing(null);
    bus.receive({ type: "ping", role: "desk", name: "PC", from: "deskB", mid: "r3" } as LinkMessage);
    expect(readTabletPairing()).toBeNull();
  });

  test("state: nothing without a pairing, the body only when it changed or after 15 s, null as null", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(5_000_000);
    const send = vi.spyOn(getTabletLink(), "send").mockImplementation(() => {});
    sendPrompterState(state("one"));
    expect(send).not.toHaveBeenCalled();

    setTabletPairing({ deskId: "desk1", deskName: "Mac", lastSync: 0 });
    sendPrompterState(state("one"));
    vi.setSystemTime(5_001_000);
    sendPrompterState(state("one", 3));
    sendPrompterState(state("two"));
    vi.setSystemTime(5_017_000);
    sendPrompterState(state("two"));
    sendPrompterState(null);
    const sent = send.mock.calls.map(([m]) => m as { type: string; to: string; state: { body: string } | null });
    expect(sent.every((m) => m.type === "state" && m.to === "desk1")).toBe(true);
    expect(sent.map((m) => m.state && m.state.body)).toEqual(["one", "", "two", "two", null]);
  });
});

describe("hooks", () => {
  test("settings, resume record and link state follow the store", () => {
    const seen: { wpm: number; resume: string | null; deskH: string | null }[] = [];
    let merge: ((p: Partial<typeof DEFAULT_TABLET_SETTINGS>) => unknown) | undefined;
    function Probe() {
      const [settings, m] = useTabletSettings();
      merge = m;
      const resume = useResumeRecord();
      const link = useTabletLinkState();
      seen.push({ wpm: settings.defaultWpm, resume: resume?.scriptId ?? null, deskH: link.peers.deskH?.state ?? null });
      return null;
    }
    render(<Probe />);
    expect(seen.at(-1)).toEqual({ wpm: 150, resume: null, deskH: null });
    act(() => {
      merge!({ defaultWpm: 130 });
    });
    expect(seen.at(-1)!.wpm).toBe(130);

    const now = Date.now();
    act(() =>
      writeStored(RESUME_KEY, {
        scriptId: "old",
        title: "",
        cursor: 3,
        elapsedMs: 1,
        savedAt: now - RESUME_MAX_AGE_MS,
      }),
    );
    expect(seen.at(-1)!.resume).toBeNull();
    act(() => writeStored(RESUME_KEY, { scriptId: "s9", title: "", cursor: 3, elapsedMs: 1, savedAt: now - 1000 }));
    expect(seen.at(-1)!.resume).toBe("s9");

    setTabletPairing({ deskId: "deskH", deskName: "Mac", lastSync: 0 });
    act(() =>
      getTabletLink().receive({ type: "ping", role: "desk", name: "Mac", from: "deskH", mid: "h1" } as LinkMessage),
    );
    expect(seen.at(-1)!.deskH).toBe("connected");
    cleanup();
  });
});
