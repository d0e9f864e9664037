// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { newContentPack, type ContentPack } from "../packs/model";
import {
  closeMachineStore,
  getPack,
  loadChannel,
  machineChanges,
  putMachineFile,
  saveChannel,
  savePack,
  useChannel,
  useClaudeKey,
  usePack,
  usePacks,
  type ChannelRecord,
} from "./store";

function pack(id: string): ContentPack {
  return newContentPack({ id: "s-" + id, title: "Pack " + id, body: "One." }, 150, id, 1000);
}

beforeEach(async () => {
  await closeMachineStore();
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
});

describe("usePacks", () => {
  it("reads again after a pack save but not after a file write", async () => {
    const { result } = renderHook(() => usePacks());
    await waitFor(() => expect(result.current).toEqual([]));
    const list = vi.fn();
    const second = renderHook(() => {
      const packs = usePacks();
      list(packs.length);
      return packs;
    });
    await act(() => savePack(pack("a")));
    await waitFor(() => expect(result.current.map((p) => p.id)).toEqual(["a"]));
    await waitFor(() => expect(second.result.current.map((p) => p.id)).toEqual(["a"]));
    const renders = list.mock.calls.length;
    await act(() => putMachineFile({ id: "pic:1", name: "p.png", type: "image/png", blob: new Blob(["x"]) }));
    await new Promise((r) => setTimeout(r, 50));
    expect(list.mock.calls.length).toBe(renders);
  });
});

describe("usePack", () => {
  it("gives null at once without an id, and for an id not found", async () => {
    const none = renderHook(() => usePack(undefined));
    expect(none.result.current.pack).toBeNull();
    const missing = renderHook(() => usePack("nope"));
    expect(missing.result.current.pack).toBeUndefined();
    await waitFor(() => expect(missing.result.current.pack).toBeNull());
  });

  it("shows an update at once, saves it, and loads again when the id changes", async () => {
    await savePack(pack("a"));
    await savePack(pack("b"));
    const { result, rerender } = renderHook(({ id }) => usePack(id), { initialProps: { id: "a" } });
    await waitFor(() => expect(result.current.pack?.id).toBe("a"));
    act(() => result.current.update((p) => ({ ...p, query: "bike prices" })));
    expect(result.current.pack?.query).toBe("bike prices");
    await waitFor(async () => expect((await getPack("a"))?.query).toBe("bike prices"));
    rerender({ id: "b" });
    expect(result.current.pack).toBeUndefined();
    await waitFor(() => expect(result.current.pack?.id).toBe("b"));
    expect(result.current.pack?.query).toBe("");
  });

  it("a change made after its screen closed lands on the pack as it is now, not on the closed screen's copy", async () => {
    await savePack(pack("a"));
    const first = renderHook(() => usePack("a"));
    await waitFor(() => expect(first.result.current.pack?.id).toBe("a"));
    const late = first.result.current.update;
    first.unmount();

    // Nothing open: the change goes onto the stored pack.
    await savePack({ ...(await getPack("a"))!, query: "kept" });
    act(() => late((p) => ({ ...p, sourcesRead: 3 })));
    await waitFor(async () => expect(await getPack("a")).toMatchObject({ query: "kept", sourcesRead: 3 }));

    // Opened again: the change joins the open screen's pack, which keeps its own edits.
    const second = renderHook(() => usePack("a"));
    await waitFor(() => expect(second.result.current.pack?.sourcesRead).toBe(3));
    act(() => second.result.current.update((p) => ({ ...p, drafts: { blog: "Draft" } })));
    act(() => late((p) => ({ ...p, projectId: "edit-1" })));
    expect(second.result.current.pack).toMatchObject({ query: "kept", drafts: { blog: "Draft" }, projectId: "edit-1" });
    await waitFor(async () => expect(await getPack("a")).toMatchObject({ query: "kept", drafts: { blog: "Draft" }, projectId: "edit-1" }));
  });
});

describe("useChannel", () => {
  it("writes only a changed record, and two updates in a row build on each other", async () => {
    const { result } = renderHook(() => useChannel());
    expect(result.current.channel).toBeUndefined();
    await waitFor(() => expect(result.current.channel).toBeDefined());
    const start = machineChanges();
    act(() => result.current.update((c) => c));
    expect(machineChanges()).toBe(start);
    act(() => {
      result.current.update((c) => ({ ...c, brief: { ...c.brief, niche: "home coffee" } }));
      result.current.update((c) => ({ ...c, pagesRead: (c.pagesRead ?? 0) + 4 }));
    });
    expect(result.current.channel?.brief.niche).toBe("home coffee");
    await waitFor(async () => {
      const stored: ChannelRecord = await loadChannel();
      expect([stored.brief.niche, stored.pagesRead]).toEqual(["home coffee", 4]);
    });
    expect(machineChanges()).toBe(start + 2);
  });

  it("does nothing before the record has loaded, and loads a stored one", async () => {
    await saveChannel({ brief: { channel: "", niche: "tea", audience: "", tone: "", competitors: "", goals: "" }, lessons: [], trends: [], ideas: [], plan: [] });
    const start = machineChanges();
    const { result } = renderHook(() => useChannel());
    act(() => result.current.update((c) => ({ ...c, pagesRead: 1 })));
    expect(machineChanges()).toBe(start);
    await waitFor(() => expect(result.current.channel?.brief.niche).toBe("tea"));
    expect(result.current.channel?.pagesRead).toBeUndefined();
  });
});

describe("useClaudeKey", () => {
  it("holds the key as a JSON string in the local store, \"\" when there is none", () => {
    const { result } = renderHook(() => useClaudeKey());
    expect(result.current[0]).toBe("");
    act(() => void result.current[1]("sk-ant-test-123"));
    expect(result.current[0]).toBe("sk-ant-test-123");
    expect(localStorage.getItem("norvela.machine.key")).toBe('"sk-ant-test-123"');
  });
});
