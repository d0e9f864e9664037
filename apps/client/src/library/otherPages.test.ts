// @vitest-environment jsdom
// Two pages' writes of one script reach the device in one order, and their news reaches a
// third page, or one of the writers, in any order and at any time: no page's list ever goes
// back to an older copy than the device holds.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { Script } from "./scriptRecord";

const script = (id: string, words: string): Script => ({
  id,
  title: "Title " + id,
  folder: "",
  tags: [],
  body: words,
  createdAt: 1,
  updatedAt: 1,
});

/** A channel that holds every message until the test hands it to the other pages. */
class HeldChannel {
  static held: { from: HeldChannel; data: unknown }[] = [];
  static open: HeldChannel[] = [];
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly name: string) {
    HeldChannel.open.push(this);
  }
  postMessage(data: unknown): void {
    HeldChannel.held.push({ from: this, data: structuredClone(data) });
  }
  close(): void {}
}

type Library = typeof import("./scripts");

/** Hands every message held so far to every page but its sender. */
function tellEveryPage(): void {
  for (const m of HeldChannel.held)
    for (const ch of HeldChannel.open) if (ch !== m.from) ch.onmessage?.({ data: m.data });
}

async function openPage(): Promise<Library> {
  vi.resetModules();
  const lib = await import("./scripts");
  await lib.whenLibraryLoaded();
  return lib;
}

/** Every order of the events in which each one comes after those it needs. */
function orders<T extends string>(needs: Record<T, T[]>): T[][] {
  const out: T[][] = [];
  const walk = (done: T[]) => {
    const left = (Object.keys(needs) as T[]).filter((e) => !done.includes(e));
    if (left.length === 0) out.push(done);
    for (const e of left) if (needs[e].every((n) => done.includes(n))) walk([...done, e]);
  };
  walk([]);
  return out;
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  HeldChannel.held = [];
  HeldChannel.open = [];
  vi.stubGlobal("BroadcastChannel", HeldChannel);
});
afterEach(() => vi.unstubAllGlobals());

// "one" and "two" write the script in that order on the device (the second write waits for
// the first); "tell one" and "tell two" hand each write's news to the pages that did not make it.
type Event = "one" | "two" | "tell one" | "tell two";
const events = orders<Event>({ one: [], two: ["one"], "tell one": ["one"], "tell two": ["two"] });

test.each([
  ["a third page hears two other pages' writes", "b", "c"],
  ["a page hears of another page's write made after its own", "a", "b"],
  ["a page hears of another page's write made before its own, at any time", "b", "a"],
] as const)("%s, in every order", async (_name, firstWriter, secondWriter) => {
  expect(events).toHaveLength(3);
  for (const order of events) {
    globalThis.indexedDB = new IDBFactory();
    HeldChannel.held = [];
    HeldChannel.open = [];
    const pages: Record<"a" | "b" | "c", Library> = { a: await openPage(), b: await openPage(), c: await openPage() };
    const words = { one: "Words one.", two: "Words one. Words two." };
    const writer = { one: firstWriter, two: secondWriter };
    const news: Partial<Record<"one" | "two", { from: HeldChannel; data: unknown }>> = {};
    const seen: string[] = [];
    const look = async () => {
      for (const lib of Object.values(pages)) await lib.whenOtherPagesFollowed();
      seen.push(pages.a.getScript("desk", "s")?.body ?? "");
    };
    for (const e of order) {
      if (e === "one" || e === "two") {
        const lib = pages[writer[e]];
        const before = HeldChannel.held.length;
        lib.saveScript("desk", script("s", words[e]), "user");
        await lib.whenScriptsSaved();
        news[e] = HeldChannel.held[before];
      } else {
        const item = news[e === "tell one" ? "one" : "two"]!;
        for (const ch of HeldChannel.open) if (ch !== item.from) ch.onmessage?.({ data: item.data });
      }
      await look();
    }
    // Page "a" never went back to fewer words than it had, and ends with what the device holds.
    const rank = (body: string) => ["", words.one, words.two].indexOf(body);
    const ranks = seen.map(rank);
    expect(ranks, `${order.join(", ")}: ${seen.join(" | ")}`).toEqual([...ranks].sort());
    expect(seen[seen.length - 1], order.join(", ")).toBe(words.two);
    for (const name of ["a", "b", "c"] as const)
      expect(pages[name].getScript("desk", "s")?.body, `${name} after ${order.join(", ")}`).toBe(words.two);
  }
});

// A page writes over a copy that another page has since replaced on the device, before it
// hears of it: the two meet in the write by the rule of two copies.
test.each([
  ["both changed the words: mine keep the id, theirs a copy", "Mine.", 1, ["Mine.", "Theirs."], 1],
  ["mine only moved the version: their words stay, with my version", "Start.", 2, ["Theirs."], 2],
  ["mine deleted it: their newer words stay", null, 1, ["Theirs."], 1],
] as const)("%s", async (_name, mine, version, want, wantVersion) => {
  const a = await openPage();
  const b = await openPage();
  a.saveScript("desk", { ...script("s", "Start."), version: 1 }, "sync");
  await a.whenScriptsSaved();
  tellEveryPage();
  await b.whenOtherPagesFollowed();
  expect(b.getScript("desk", "s")?.body).toBe("Start.");
  HeldChannel.held = [];

  b.saveScript("desk", { ...script("s", "Theirs."), version: 1, updatedAt: 5 }, "user");
  await b.whenScriptsSaved();
  // A has not heard of it yet.
  if (mine === null) a.deleteScript("desk", "s", "user");
  else a.saveScript("desk", { ...script("s", mine), version, updatedAt: 9 }, "sync");
  await a.whenScriptsSaved();

  const held = a.readScripts("desk");
  const copyTitle = `Title s (conflicted copy, ${new Date(5).toTimeString().slice(0, 5)})`;
  expect(held.find((s) => s.id === "s")).toMatchObject({ body: want[0], version: wantVersion });
  expect(held.filter((s) => s.id !== "s").map((s) => [s.title, s.body])).toEqual(
    want.length > 1 ? [[copyTitle, want[1]]] : [],
  );
  // What A holds is what the device holds, and B follows it there.
  const next = await openPage();
  expect(next.readScripts("desk").map((s) => [s.id, s.body]).sort()).toEqual(held.map((s) => [s.id, s.body]).sort());
  tellEveryPage();
  await b.whenOtherPagesFollowed();
  expect(b.readScripts("desk").map((s) => [s.id, s.body]).sort()).toEqual(held.map((s) => [s.id, s.body]).sort());
});

test("copies two pages make of one script's texts in the same minute get titles of their own; a copy of one text is kept once", async () => {
  const { conflictCopy } = await import("./twoCopies");
  const a = await openPage();
  const b = await openPage();
  const at = new Date(2026, 11, 17, 14, 32, 5).getTime();
  const fromB = { ...script("s", "From B."), updatedAt: at };
  const fromC = { ...script("s", "From C."), updatedAt: at + 400 };
  // Neither page has heard of the other's copy.
  a.saveScript("desk", conflictCopy(fromB), "user");
  b.saveScript("desk", conflictCopy(fromC), "user");
  b.saveScript("desk", conflictCopy(fromB), "user");
  await a.whenScriptsSaved();
  await b.whenScriptsSaved();
  const held = (await openPage()).readScripts("desk");
  expect(held.map((s) => s.body).sort()).toEqual(["From B.", "From C."]);
  expect(held.map((s) => s.title).sort()).toEqual([
    "Title s (conflicted copy, 14:32)",
    "Title s (conflicted copy, 14:32:05)",
  ]);
  // Each page follows what the device holds.
  tellEveryPage();
  await a.whenOtherPagesFollowed();
  await b.whenOtherPagesFollowed();
  for (const page of [a, b]) expect(page.readScripts("desk").map((s) => s.title).sort()).toEqual(held.map((s) => s.title).sort());
});
