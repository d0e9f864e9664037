// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Script } from "../desk/store";
import type { ServerScript, SyncStatus } from "./sync";
import { refuseWrites } from "../library/refusingDb.testkit";

type SyncModule = typeof import("./sync");
type StoredModule = typeof import("../lib/stored");
type LibraryModule = typeof import("../library/scripts");

let m: SyncModule;
let stored: StoredModule;
let lib: LibraryModule;

interface Call {
  path: string;
  url: URL;
  body: any;
}

type Answer = unknown | Response | Promise<unknown | Response>;

let calls: Call[];
let seq: number;
let onPush: (body: any) => Answer;
let onPull: (url: URL) => Answer;

const okFor = (body: any) => ({
  results: body.changes.map((c: { id: string }) => ({ id: c.id, status: "ok", version: ++seq })),
});

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

const pushes = () => calls.filter((c) => c.path === "/api/sync/push");
const pulls = () => calls.filter((c) => c.path === "/api/sync/pull");

/** A push that stays open until released. */
function holdPush(): { release: () => void; sent: Promise<void> } {
  let release!: () => void;
  let sent!: () => void;
  const sentP = new Promise<void>((ok) => (sent = ok));
  onPush = (body) => {
    sent();
    return new Promise((ok) => (release = () => ok(okFor(body))));
  };
  return { release: () => release(), sent: sentP };
}

function script(id: string, fields: Partial<Script> = {}): Script {
  return {
    id,
    title: "T " + id,
    folder: "",
    tags: [],
    body: "Body " + id,
    createdAt: 1000,
    updatedAt: 2000,
    ...fields,
  };
}

function server(id: string, version: number, fields: Partial<ServerScript> = {}): ServerScript {
  return {
    id,
    title: "S " + id,
    folder: "",
    tags: [],
    body: "Server " + id,
    createdAt: 1000,
    updatedAt: 3000,
    version,
    deletedAt: null,
    ...fields,
  };
}

const desk = () => lib.readScripts("desk");
const tab = () => lib.readScripts("reader");
const outbox = () =>
  stored.readStored<Record<string, { deleted: boolean; baseVersion: number }>>("norvela.cloud.outbox", {});

function signIn(userId = "u1", synced = true) {
  stored.writeStored("norvela.auth", { token: "tok", user: { id: userId, email: "a@b.c", name: "A" } });
  if (synced) stored.writeStored("norvela.cloud.meta", { userId, cursor: 0 });
}

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  globalThis.indexedDB = new IDBFactory();
  // The database runs on its own immediate tasks; only the sync's clocks are faked.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  calls = [];
  seq = 0;
  onPush = okFor;
  onPull = () => ({ scripts: [], cursor: 5, more: false });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: string, init?: RequestInit) => {
      const url = new URL(input);
      const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
      calls.push({ path: url.pathname, url, body });
      const out = await (url.pathname === "/api/sync/push" ? onPush(body) : onPull(url));
      return out instanceof Response ? out : json(200, out);
    }),
  );
  stored = await import("../lib/stored");
  lib = await import("../library/scripts");
  m = await import("./sync");
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("scheduling and single flight", () => {
  test("three saves within 1.5 s make one run", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a"), script("b"), script("c")]);
    m.queueScriptSave("a");
    await vi.advanceTimersByTimeAsync(700);
    m.queueScriptSave("b");
    await vi.advanceTimersByTimeAsync(700);
    m.queueScriptSave("c");
    await vi.advanceTimersByTimeAsync(1499);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(m.getSyncStatus().lastSyncedAt).not.toBeNull());
    expect(pushes()).toHaveLength(1);
    expect(pushes()[0].body.changes.map((c: { id: string }) => c.id)).toEqual(["a", "b", "c"]);
    expect(pulls()).toHaveLength(1);
    expect(outbox()).toEqual({});
    expect(desk().map((s) => s.version)).toEqual([1, 2, 3]);
  });

  test("calls during a run make exactly one more run after it", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a")]);
    stored.writeStored("norvela.cloud.outbox", { a: { deleted: false, baseVersion: 0 } });
    const held = holdPush();
    const first = m.syncNow();
    await held.sent;
    expect(m.getSyncStatus().state).toBe("syncing");
    const again = [m.syncNow(), m.syncNow(), m.syncNow()];
    expect(again.every((p) => p === first)).toBe(true);
    onPush = okFor;
    held.release();
    await first;
    await vi.waitFor(() => expect(pulls()).toHaveLength(2));
    await vi.waitFor(() => expect(m.getSyncStatus().state).toBe("idle"));
    await m.syncNow();
    // One run from the first call, one more for the three during it, one from the last line.
    expect(pulls()).toHaveLength(3);
    expect(pushes()).toHaveLength(1);
  });

  test("a run with nobody signed in does nothing and leaves the status", async () => {
    stored.writeStored("norvela.desk.scripts", [script("a")]);
    m.queueScriptSave("a");
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toEqual([]);
    expect(m.getSyncStatus()).toEqual({ state: "idle", lastSyncedAt: null, error: null });
    expect(outbox()).toEqual({ a: { deleted: false, baseVersion: 0 } });
  });
});

describe("push", () => {
  test("an edit made while its push is on the way stays queued with the returned version", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a", { version: 4 })]);
    stored.writeStored("norvela.cloud.outbox", { a: { deleted: false, baseVersion: 0 } });
    seq = 8;
    const held = holdPush();
    const run = m.syncNow();
    await held.sent;
    expect(pushes()[0].body.changes[0]).toMatchObject({ id: "a", baseVersion: 4, deleted: false, body: "Body a" });
    // The editor saves a new text while the request is out.
    stored.writeStored("norvela.desk.scripts", [script("a", { version: 4, body: "Edited", updatedAt: 5000 })]);
    m.queueScriptSave("a");
    held.release();
    await run;
    expect(outbox()).toEqual({ a: { deleted: false, baseVersion: 9 } });
    expect(desk()[0]).toMatchObject({ body: "Edited", version: 9, updatedAt: 5000 });
    expect(m.syncStatusText(m.getSyncStatus(), 1)).toBe("Waiting to sync");
    // The next run sends the edit against the version the server gave.
    onPush = okFor;
    await m.syncNow();
    expect(pushes()[1].body.changes[0]).toMatchObject({ id: "a", baseVersion: 9, body: "Edited" });
    expect(outbox()).toEqual({});
  });

  test("a script deleted while its save is on the way is deleted on the server next", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a")]);
    stored.writeStored("norvela.cloud.outbox", { a: { deleted: false, baseVersion: 0 } });
    const held = holdPush();
    const run = m.syncNow();
    await held.sent;
    stored.writeStored("norvela.desk.scripts", []);
    m.queueScriptDelete(script("a")); // never synced yet: leaves the outbox
    expect(outbox()).toEqual({});
    held.release();
    await run;
    expect(outbox()).toEqual({ a: { deleted: true, baseVersion: 1 } });
  });

  test("450 queued changes go in rounds of 200, 200 and 50 within one run", async () => {
    signIn();
    const scripts = Array.from({ length: 450 }, (_, i) => script("s" + i));
    stored.writeStored("norvela.desk.scripts", scripts);
    stored.writeStored(
      "norvela.cloud.outbox",
      Object.fromEntries(scripts.map((s) => [s.id, { deleted: false, baseVersion: 0 }])),
    );
    await m.syncNow();
    expect(pushes().map((c) => c.body.changes.length)).toEqual([200, 200, 50]);
    expect(pushes()[1].body.changes[0].id).toBe("s200");
    expect(pulls()).toHaveLength(1);
    expect(outbox()).toEqual({});
  });

  test("the push body carries the desk's name and a deletion's fixed fields", async () => {
    signIn();
    stored.writeStored("norvela.desk.self", { id: "d1", name: "Studio Mac" });
    // The desk's own name, whatever its profile's reader goes by.
    stored.writeStored("norvela.tab.device", { id: "r1", name: "Chrome on Linux", kind: "tablet" });
    stored.writeStored("norvela.desk.scripts", []);
    stored.writeStored("norvela.cloud.outbox", { gone: { deleted: true, baseVersion: 7 } });
    vi.setSystemTime(123_456);
    await m.syncNow();
    expect(pushes()[0].body).toEqual({
      deviceName: "Studio Mac",
      changes: [
        {
          id: "gone",
          baseVersion: 7,
          deleted: true,
          title: "",
          body: "",
          folder: "",
          tags: [],
          createdAt: 0,
          updatedAt: 123_456,
        },
      ],
    });
    expect(pushes()[0].url.href).toBe("http://127.0.0.1:8787/api/sync/push");
    expect(outbox()).toEqual({});
  });

  test("a deletion of a never-synced script sends nothing", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a")]);
    m.queueScriptSave("a");
    m.queueScriptDelete(script("a"));
    expect(outbox()).toEqual({});
    m.queueScriptDelete(script("b", { version: 3 }));
    expect(outbox()).toEqual({ b: { deleted: true, baseVersion: 3 } });
    m.queueScriptSave("b");
    expect(outbox()).toEqual({ b: { deleted: false, baseVersion: 3 } });
    stored.writeStored("norvela.cloud.outbox", {});
    await m.syncNow();
    expect(pushes()).toHaveLength(0);
    expect(pulls()).toHaveLength(1);
  });

  test("a refused change leaves its script at version 0 and out of the outbox", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a", { version: 2 }), script("b", { version: 2 })]);
    stored.writeStored("norvela.cloud.outbox", {
      a: { deleted: false, baseVersion: 0 },
      b: { deleted: false, baseVersion: 0 },
    });
    onPush = () => ({ results: [{ id: "a", status: "conflict", version: 6 }] });
    await m.syncNow();
    expect(desk().map((s) => [s.id, s.version])).toEqual([
      ["a", 0],
      ["b", 2],
    ]);
    // Unanswered ids stay queued.
    expect(outbox()).toEqual({ b: { deleted: false, baseVersion: 0 } });
    // The server kept the refused text as a copy: an open editor of it says so, once.
    expect(m.takeKeptCopy("a")).toBe("T a (conflicted copy)");
    expect(m.takeKeptCopy("a")).toBeNull();
    expect(m.takeKeptCopy("b")).toBeNull();
  });

  test.each([
    ["none of the first 200 can be sent", 250, 0],
    ["only one of 251 can be sent", 250, 1],
  ])("a push never loops without progress: %s", async (_name, orphans, present) => {
    signIn();
    const live = Array.from({ length: present }, (_, i) => script("live" + i));
    stored.writeStored("norvela.desk.scripts", live);
    const entries: Record<string, { deleted: boolean; baseVersion: number }> = {};
    for (let i = 0; i < orphans; i++) entries["gone" + i] = { deleted: false, baseVersion: 0 };
    for (const s of live) entries[s.id] = { deleted: false, baseVersion: 0 };
    stored.writeStored("norvela.cloud.outbox", entries);
    await m.syncNow();
    expect(pushes().map((c) => c.body.changes.map((x: { id: string }) => x.id))).toEqual(present ? [["live0"]] : []);
    expect(Object.keys(outbox())).toHaveLength(orphans);
    expect(m.getSyncStatus().state).toBe("idle");
  });

  test("a server that answers nothing does not make the push repeat", async () => {
    signIn();
    const scripts = Array.from({ length: 300 }, (_, i) => script("s" + i));
    stored.writeStored("norvela.desk.scripts", scripts);
    stored.writeStored(
      "norvela.cloud.outbox",
      Object.fromEntries(scripts.map((s) => [s.id, { deleted: false, baseVersion: 0 }])),
    );
    onPush = () => ({ results: [] });
    await m.syncNow();
    expect(pushes()).toHaveLength(1);
    expect(Object.keys(outbox())).toHaveLength(300);
  });
});

describe("a script the server can't take", () => {
  const queue = (ids: string[]) =>
    stored.writeStored(
      "norvela.cloud.outbox",
      Object.fromEntries(ids.map((id) => [id, { deleted: false, baseVersion: 0 }])),
    );
  const refusals = () => m.readRefusals();
  const sentIds = () => pushes().flatMap((c) => c.body.changes.map((x: { id: string }) => x.id));

  test.each([
    ["a whole request refused for one change", 400, "The request body is not valid JSON."],
    ["a request too large", 413, "That request is too large."],
  ])("%s: the change is set aside with its reason, the rest sync and the pull runs", async (_n, status, message) => {
    signIn();
    const ids = ["a", "b", "bad", "c", "d"];
    stored.writeStored("norvela.desk.scripts", ids.map((id) => script(id)));
    queue(ids);
    onPush = (body) =>
      body.changes.some((c: { id: string }) => c.id === "bad") ? json(status, { message }) : okFor(body);
    onPull = () => ({ scripts: [server("new", 40)], cursor: 40, more: false });
    await m.syncNow();
    expect(m.getSyncStatus().state).toBe("idle");
    expect(desk().filter((s) => s.id !== "new" && s.id !== "bad").every((s) => (s.version ?? 0) > 0)).toBe(true);
    expect(desk().find((s) => s.id === "bad")?.version).toBeUndefined();
    expect(Object.keys(outbox())).toEqual(["bad"]);
    expect(refusals()).toEqual({ bad: { reason: message, updatedAt: 2000 } });
    // The pull ran: another device's script arrived.
    expect(desk().some((s) => s.id === "new")).toBe(true);
    expect(pulls()).toHaveLength(1);

    // Set aside: not sent again while it is as it was.
    const before = pushes().length;
    await m.syncNow();
    expect(pushes()).toHaveLength(before);
    expect(m.getSyncStatus().state).toBe("idle");

    // Changed, it is tried again; once taken, its reason goes.
    lib.saveScript("desk", script("bad", { body: "Mended", updatedAt: 3000 }), "user");
    m.queueScriptSave("bad");
    onPush = okFor;
    await m.syncNow();
    expect(pushes().at(-1)!.body.changes.map((c: { id: string }) => c.id)).toEqual(["bad"]);
    expect(outbox()).toEqual({});
    expect(refusals()).toEqual({});
  });

  test("text is sent without lone surrogates; an over-long one is kept back with its reason, never sent", async () => {
    signIn();
    const big = "x".repeat(m.SYNC_BODY_LIMIT - 1) + "é"; // one byte past the limit
    stored.writeStored("norvela.desk.scripts", [
      script("half", { title: "Cut \ud83d", body: "A \ud83d\ude00 and a half \ude00", tags: ["t\ud800"] }),
      script("big", { body: big }),
      script("fits", { body: "x".repeat(m.SYNC_BODY_LIMIT) }),
    ]);
    queue(["half", "big", "fits"]);
    await m.syncNow();
    expect(sentIds()).toEqual(["half", "fits"]);
    expect(pushes()[0].body.changes[0]).toMatchObject({
      title: "Cut \ufffd",
      body: "A \ud83d\ude00 and a half \ufffd",
      tags: ["t\ufffd"],
    });
    expect(Object.keys(outbox())).toEqual(["big"]);
    expect(refusals().big.reason).toMatch(/2 MiB/);
    expect(m.getSyncStatus().state).toBe("idle");
  });

  test("a push carries at most 8 MiB: large scripts go in more rounds of one run", async () => {
    signIn();
    const ids = ["a", "b", "c", "d", "e"];
    // Through the library: 9.5 MB is more than local storage holds.
    lib.writeScripts("desk", ids.map((id) => script(id, { body: id.repeat(1_900_000) })), "user");
    queue(ids);
    await m.syncNow();
    expect(pushes().map((c) => c.body.changes.length)).toEqual([4, 1]);
    expect(outbox()).toEqual({});
  });
});

describe("first sync for an account", () => {
  test("offers the whole desk library to a new account and pulls from the start", async () => {
    signIn("u2", false);
    stored.writeStored("norvela.cloud.meta", { userId: "u1", cursor: 40 });
    stored.writeStored("norvela.desk.scripts", [script("a", { version: 12 }), script("b")]);
    stored.writeStored("norvela.cloud.outbox", { old: { deleted: true, baseVersion: 3 } });
    onPush = (body) => {
      expect(outbox()).toEqual({ a: { deleted: false, baseVersion: 0 }, b: { deleted: false, baseVersion: 0 } });
      return okFor(body);
    };
    await m.syncNow();
    expect(pushes()[0].body.changes.map((c: { id: string; baseVersion: number }) => [c.id, c.baseVersion])).toEqual([
      ["a", 0],
      ["b", 0],
    ]);
    expect(pulls()[0].url.search).toBe("?since=0");
    expect(stored.readStored("norvela.cloud.meta", null)).toEqual({ userId: "u2", cursor: 5 });
  });
});

describe("scripts written before the page followed the library", () => {
  test("new ones go out once it follows; synced, queued and refused ones are left as they are", async () => {
    signIn();
    stored.writeStored("norvela.cloud.refused", { r: { updatedAt: 2000, reason: "Too long." } });
    stored.writeStored("norvela.cloud.outbox", { q: { deleted: true, baseVersion: 4 } });
    // Written while the sync's code hadn't come: no one heard them.
    lib.writeScripts("desk", [script("new"), script("old", { version: 3 }), script("q"), script("r")], "user");
    await lib.whenScriptsSaved();
    expect(outbox()).not.toHaveProperty("new");
    m.followLibrary();
    await vi.waitFor(() => expect(outbox()).toHaveProperty("new"));
    expect(outbox()).toEqual({ new: { deleted: false, baseVersion: 0 }, q: { deleted: true, baseVersion: 4 } });
    await vi.advanceTimersByTimeAsync(1500);
    await vi.waitFor(() => expect(pushes()).toHaveLength(1));
    expect(pushes()[0].body.changes.map((c: { id: string }) => c.id)).toEqual(expect.arrayContaining(["new"]));
  });

  test("a synced script changed since the server had it is owed, whichever came first; a pull leaves its words", async () => {
    signIn();
    // Edited while the sync's code hadn't come: its version is the one it was changed over.
    const edited = script("edited", { version: 2, serverUpdatedAt: 2000, updatedAt: 4000, body: "Mine" });
    const kept = script("kept", { version: 3, serverUpdatedAt: 2000 });
    lib.writeScripts("desk", [edited, kept, script("old", { version: 4 })], "user");
    await lib.whenScriptsSaved();
    m.followLibrary();
    await vi.waitFor(() => expect(outbox()).toEqual({ edited: { deleted: false, baseVersion: 0 } }));

    // Another device changed it meanwhile: the server keeps this text as a copy, and the pull
    // brings the other text under the id.
    onPush = (body) => ({
      results: body.changes.map((c: { id: string }) => ({ id: c.id, status: "conflict", version: 0 })),
    });
    onPull = () => ({
      scripts: [
        server("edited", 3, { body: "Theirs" }),
        server("copy1", 1, { title: "T edited (conflicted copy)", body: "Mine" }),
      ],
      cursor: 9,
      more: false,
    });
    await m.syncNow();
    expect(pushes()[0].body.changes).toEqual([expect.objectContaining({ id: "edited", baseVersion: 2, body: "Mine" })]);
    expect(desk().map((s) => [s.id, s.body, s.version, s.serverUpdatedAt])).toEqual([
      ["edited", "Theirs", 3, 3000],
      ["kept", "Body kept", 3, 2000],
      ["old", "Body old", 4, undefined],
      ["copy1", "Mine", 1, 3000],
    ]);
    expect(outbox()).toEqual({});
  });

  test("a pull never lays the server's copy over words it hasn't had, even with nothing queued", async () => {
    signIn();
    lib.writeScripts("desk", [script("a", { version: 2, serverUpdatedAt: 1500, body: "Mine" })], "sync");
    await lib.whenScriptsSaved();
    onPull = () => ({ scripts: [server("a", 3, { body: "Theirs" }), server("b", 1)], cursor: 9, more: false });
    await m.pullChanges();
    expect(desk().map((s) => [s.id, s.body])).toEqual([
      ["a", "Mine"],
      ["b", "Server b"],
    ]);
    expect(tab().map((s) => [s.id, s.body])).toEqual([
      ["a", "Theirs"],
      ["b", "Server b"],
    ]);
  });

  test("a pushed script records the text the server took, so it is owed again only once it changes", async () => {
    signIn();
    lib.writeScripts("desk", [script("a", { updatedAt: 2500 })], "user");
    stored.writeStored("norvela.cloud.outbox", { a: { deleted: false, baseVersion: 0 } });
    await m.syncNow();
    expect(desk()[0]).toMatchObject({ version: 1, serverUpdatedAt: 2500 });
    expect(m.owedToServer(desk()[0])).toBe(false);
    expect(m.owedToServer({ ...desk()[0], updatedAt: 2600 })).toBe(true);
  });

  test("a library last synced with another account queues nothing here: its first sync offers it whole", async () => {
    lib.writeScripts("desk", [script("new")], "user");
    await lib.whenScriptsSaved();
    m.followLibrary();
    signIn("u2", false);
    stored.writeStored("norvela.cloud.meta", { userId: "u1", cursor: 0 });
    await lib.whenLibraryLoaded();
    await vi.advanceTimersByTimeAsync(0);
    expect(outbox()).toEqual({});
  });
});

describe("pull", () => {
  test("mergePulled keeps order, skips waiting ids, removes deletions and keeps equal or newer local copies", () => {
    const local = [script("a", { version: 3 }), script("b", { version: 5 }), script("c"), script("d", { version: 1 })];
    const pulled = [
      server("a", 4),
      server("b", 5),
      server("c", 2),
      server("d", 9, { deletedAt: 77 }),
      server("e", 1),
      server("b", 4),
    ];
    const out = m.mergePulled(local, pulled, ["c"]);
    expect(out.map((s) => [s.id, s.version, s.body])).toEqual([
      ["a", 4, "Server a"],
      ["b", 5, "Body b"],
      ["c", undefined, "Body c"],
      ["e", 1, "Server e"],
    ]);
    expect(out[1]).toBe(local[1]);
    expect(Object.keys(out[0]).sort()).toEqual([
      "body",
      "createdAt",
      "folder",
      "id",
      "serverUpdatedAt",
      "tags",
      "title",
      "updatedAt",
      "version",
    ]);
    // With no skip ids a local script without a version takes the server's copy.
    expect(m.mergePulled([script("c")], [server("c", 1)])[0].body).toBe("Server c");
  });

  test("a pull merges into both lists, adds folders and follows the cursor until done", async () => {
    signIn();
    stored.writeStored("norvela.cloud.meta", { userId: "u1", cursor: "7&8" });
    stored.writeStored("norvela.desk.scripts", [script("w", { version: 1 }), script("x", { version: 1 })]);
    stored.writeStored("norvela.tab.scripts", [script("w", { version: 1 }), script("tablet-sample")]);
    stored.writeStored("norvela.desk.folders", ["Shop"]);
    // "w" has a change waiting (made after the push round, so it stays queued).
    onPush = () => ({ results: [] });
    stored.writeStored("norvela.cloud.outbox", { w: { deleted: false, baseVersion: 1 } });
    const pages = [
      {
        scripts: [
          server("w", 4, { deletedAt: 99 }),
          server("n1", 2, { folder: "Course" }),
          { ...server("bad", 3), tags: "oops" },
          { ...server("bad2", 3), version: "3" },
          server("n2", 3, { folder: "Shop" }),
        ],
        cursor: 3,
        more: true,
      },
      {
        scripts: [server("x", 5, { folder: "Course" }), server("n3", 6, { folder: "Channel", deletedAt: 60 })],
        cursor: 6,
        more: false,
      },
    ];
    onPull = () => pages.shift();
    await m.syncNow();
    expect(pulls().map((c) => c.url.search)).toEqual(["?since=7%268", "?since=3"]);
    expect(desk().map((s) => [s.id, s.version])).toEqual([
      ["w", 1],
      ["x", 5],
      ["n1", 2],
      ["n2", 3],
    ]);
    expect(tab().map((s) => s.id)).toEqual(["tablet-sample", "n1", "n2", "x"]);
    expect(stored.readStored("norvela.desk.folders", [])).toEqual(["Shop", "Course"]);
    expect(stored.readStored("norvela.cloud.meta", null)).toEqual({ userId: "u1", cursor: 6 });
    expect(m.getSyncStatus()).toMatchObject({ state: "idle", error: null });
  });

  test("a pull the device refuses to store keeps the cursor, says so, and is stored on a later run", async () => {
    signIn();
    stored.writeStored("norvela.cloud.meta", { userId: "u1", cursor: 2 });
    onPull = (url) =>
      url.search === "?since=2"
        ? { scripts: [server("n1", 3), server("n2", 4)], cursor: 4, more: false }
        : { scripts: [], cursor: 4, more: false };
    const refusing = refuseWrites();
    await m.syncNow();
    expect(m.getSyncStatus()).toMatchObject({
      state: "error",
      error: expect.stringMatching(/^Could not save scripts on this device/),
    });
    expect(m.syncStatusText(m.getSyncStatus(), 0)).toBe("Sync problem · retrying");
    expect(stored.readStored("norvela.cloud.meta", null)).toEqual({ userId: "u1", cursor: 2 });
    expect(desk().map((s) => s.id)).toEqual(["n1", "n2"]);

    refusing.mockRestore();
    await m.syncNow();
    expect(m.getSyncStatus()).toMatchObject({ state: "idle", error: null });
    expect(stored.readStored("norvela.cloud.meta", null)).toEqual({ userId: "u1", cursor: 4 });
    expect(lib.isScriptStored("desk", "n1") && lib.isScriptStored("reader", "n2")).toBe(true);
  });

  test("a pushed script the device refuses to store stays in the outbox with its new version", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a"), script("b")]);
    await lib.whenScriptsSaved();
    stored.writeStored("norvela.cloud.outbox", {
      a: { deleted: false, baseVersion: 0 },
      b: { deleted: false, baseVersion: 0 },
    });
    const refusing = refuseWrites();
    await m.syncNow();
    expect(m.getSyncStatus().state).toBe("error");
    expect(outbox()).toEqual({ a: { deleted: false, baseVersion: 1 }, b: { deleted: false, baseVersion: 2 } });
    expect(pulls()).toHaveLength(0);

    refusing.mockRestore();
    await m.syncNow();
    expect(m.getSyncStatus()).toMatchObject({ state: "idle", error: null });
    expect(outbox()).toEqual({});
    // Sent again on the version it was given: the server's copy moves on, nothing is duplicated.
    expect(pushes()[1].body.changes.map((c: { id: string; baseVersion: number }) => [c.id, c.baseVersion])).toEqual([
      ["a", 1],
      ["b", 2],
    ]);
    expect(desk().map((s) => s.version)).toEqual([3, 4]);
  });

  test("a page that says more but does not move the cursor ends the pull", async () => {
    signIn();
    onPull = () => ({ scripts: [], cursor: 0, more: true });
    await m.syncNow();
    expect(pulls()).toHaveLength(1);
  });
});

describe("a pull stored page by page", () => {
  /** The first page (cursor 3, more to come) at once; the second (cursor 6) once released. */
  function twoPages(first: ServerScript[], second: () => Answer) {
    let release!: () => void;
    let asked!: () => void;
    const released = new Promise<void>((ok) => (release = ok));
    const secondAsked = new Promise<void>((ok) => (asked = ok));
    onPull = (url) => {
      if (url.search === "?since=0") return { scripts: first, cursor: 3, more: true };
      asked();
      return released.then(second);
    };
    return { release, secondAsked };
  }
  const lastPage = (scripts: ServerScript[]) => () => ({ scripts, cursor: 6, more: false });
  const storedLists = async () => (await import("../library/scriptDb")).loadLists();
  const storedIds = async (list: "desk" | "reader") => (await storedLists())[list].map((r) => r.id);
  const cursor = () => stored.readStored<{ cursor: number }>("norvela.cloud.meta", { cursor: -1 }).cursor;

  test("a page is on the device while the next is fetched; the cursor waits for the last", async () => {
    signIn();
    const pull = twoPages([server("p1", 1), server("p2", 2)], lastPage([server("p3", 3)]));
    const run = m.syncNow();
    await pull.secondAsked;
    await lib.whenScriptsSaved();
    expect(await storedIds("desk")).toEqual(["p1", "p2"]);
    expect(await storedIds("reader")).toEqual(["p1", "p2"]);
    expect(cursor()).toBe(0);

    pull.release();
    await run;
    expect(desk().map((s) => s.id)).toEqual(["p1", "p2", "p3"]);
    expect(tab().map((s) => s.id)).toEqual(["p1", "p2", "p3"]);
    expect(await storedIds("desk")).toEqual(["p1", "p2", "p3"]);
    expect(cursor()).toBe(6);
  });

  test.each(["before", "after"])(
    "an edit made during the pull keeps over a pulled copy that comes %s it, on screen and on the device",
    async (when) => {
      signIn();
      lib.writeScripts("desk", [script("a", { version: 1 })], "sync");
      await lib.whenScriptsSaved();
      m.followLibrary();
      const pulled = server("a", 2, { body: "Pulled a" });
      const pull = twoPages(
        when === "before" ? [pulled, server("p1", 1)] : [server("p1", 1)],
        lastPage(when === "after" ? [pulled] : []),
      );
      const run = m.syncNow();
      await pull.secondAsked;
      await lib.whenScriptsSaved();
      lib.saveScript("desk", script("a", { version: 1, body: "Mine", updatedAt: 5000 }), "user");
      pull.release();
      await run;
      expect(desk().map((s) => [s.id, s.body])).toEqual([
        ["a", "Mine"],
        ["p1", "Server p1"],
      ]);
      expect((await storedLists()).desk.map((r) => [r.id, r.script.body])).toEqual([
        ["a", "Mine"],
        ["p1", "Server p1"],
      ]);
      expect(outbox()).toHaveProperty("a");
    },
  );

  test("a page the device refused while the next came is stored before the cursor moves", async () => {
    signIn();
    const pull = twoPages([server("p1", 1)], lastPage([server("p2", 2)]));
    const refusing = refuseWrites();
    const run = m.syncNow();
    await pull.secondAsked;
    // The first page's write has ended, refused.
    await lib.whenScriptsSaved();
    refusing.mockRestore();
    pull.release();
    await run;
    expect(m.getSyncStatus()).toMatchObject({ state: "idle", error: null });
    expect(await storedIds("desk")).toEqual(["p1", "p2"]);
    expect(await storedIds("reader")).toEqual(["p1", "p2"]);
    expect(cursor()).toBe(6);
  });

  test("a page that cannot be fetched leaves the pages before it shown, stored and passed by the cursor", async () => {
    signIn();
    const pull = twoPages([server("p1", 1)], () => Promise.reject(new TypeError("Failed to fetch")));
    pull.release();
    await m.syncNow();
    expect(m.getSyncStatus().state).toBe("offline");
    expect(desk().map((s) => s.id)).toEqual(["p1"]);
    expect(await storedIds("desk")).toEqual(["p1"]);
    expect(cursor()).toBe(3);
  });
});

describe("run outcomes", () => {
  test("offline at the start: state offline, no request, and the waiting text", async () => {
    signIn();
    stored.writeStored("norvela.desk.scripts", [script("a")]);
    stored.writeStored("norvela.cloud.outbox", { a: { deleted: false, baseVersion: 0 } });
    const online = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    await m.syncNow();
    online.mockRestore();
    expect(calls).toEqual([]);
    expect(m.getSyncStatus().state).toBe("offline");
    expect(m.syncStatusText(m.getSyncStatus(), 1)).toBe("Offline · changes saved here");
  });

  test("a refused token on the pull signs out and leaves the state idle without an error", async () => {
    signIn();
    onPull = () => json(401, { message: "Your session has ended." });
    await m.syncNow();
    expect(stored.readStored("norvela.auth", "x")).toBeNull();
    expect(m.getSyncStatus()).toMatchObject({ state: "idle", error: null, lastSyncedAt: null });
  });

  test.each([
    [
      "a request that cannot be made",
      () => Promise.reject(new TypeError("Failed to fetch")),
      "offline",
      "Failed to fetch",
    ],
    ["a server failure", () => json(500, { message: "Database is busy" }), "error", "Database is busy"],
  ])("%s", async (_name, answer, state, error) => {
    signIn();
    onPull = answer;
    await m.syncNow();
    expect(m.getSyncStatus()).toMatchObject({ state, error });
    expect(stored.readStored("norvela.auth", null)).not.toBeNull();
  });

  test("success records the time", async () => {
    signIn();
    vi.setSystemTime(5_000_000);
    await m.syncNow();
    expect(m.getSyncStatus()).toEqual({ state: "idle", lastSyncedAt: 5_000_000, error: null });
  });
});

describe("syncStatusText", () => {
  const now = 10_000_000;
  const st = (state: SyncStatus["state"], lastSyncedAt: number | null = null): SyncStatus => ({
    state,
    lastSyncedAt,
    error: null,
  });
  test.each([
    [st("syncing"), 3, "Syncing…"],
    [st("offline"), 2, "Offline · changes saved here"],
    [st("offline"), 0, "Offline"],
    [st("error", now), 0, "Sync problem · retrying"],
    [st("idle", now), 1, "Waiting to sync"],
    [st("idle"), 0, "Not synced yet"],
    [st("idle", now - 59_999), 0, "Synced · just now"],
    [st("idle", now - 60_000), 0, "Synced · 1m ago"],
    [st("idle", now - 47 * 60_000 - 59_000), 0, "Synced · 47m ago"],
  ])("%o with %i pending → %s", (status, pending, text) => {
    expect(m.syncStatusText(status, pending, now)).toBe(text);
  });

  test.each([
    [st("offline"), 1, 1, "Offline · changes not saved on this device yet"],
    [st("offline"), 0, 2, "Offline · changes not saved on this device yet"],
    [st("offline"), 1, 0, "Offline · changes saved here"],
    [st("idle", now), 1, 1, "Waiting to sync"],
  ])("%o with %i pending and %i held in memory only → %s", (status, pending, unstored, text) => {
    expect(m.syncStatusText(status, pending, now, 0, unstored)).toBe(text);
  });

  test.each([
    [st("idle", now), 0, 1, "Synced · 1 script not synced"],
    [st("idle", now - 5 * 60_000), 0, 2, "Synced · 2 scripts not synced"],
    [st("idle", now), 1, 2, "Waiting to sync"],
    [st("idle"), 0, 1, "Not synced yet"],
    [st("syncing", now), 0, 1, "Syncing…"],
  ])("%o with %i pending and %i set aside → %s", (status, pending, notSynced, text) => {
    expect(m.syncStatusText(status, pending, now, notSynced)).toBe(text);
  });
});

describe("startCloudSync", () => {
  test("runs at once, every 30 s while visible, on focus and online; offline sets the state", async () => {
    signIn();
    let visible: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visible);
    m.startCloudSync();
    m.startCloudSync();
    await vi.waitFor(() => expect(pulls()).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(30_000);
    await vi.waitFor(() => expect(pulls()).toHaveLength(2));
    visible = "hidden";
    await vi.advanceTimersByTimeAsync(30_000);
    expect(pulls()).toHaveLength(2);
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(pulls()).toHaveLength(3));
    await vi.waitFor(() => expect(m.getSyncStatus().state).toBe("idle"));
    window.dispatchEvent(new Event("online"));
    await vi.waitFor(() => expect(pulls()).toHaveLength(4));
    window.dispatchEvent(new Event("offline"));
    expect(m.getSyncStatus().state).toBe("offline");
  });
});
