// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { act, renderHook, waitFor } from "@testing-library/react";
import { expect, it } from "vitest";
import { putChunk, putTake, STUDIO_CHANGE_CHANNEL, useStudioVersion, type Take } from "./studioDb";

it("re-renders views on a take write but not on a chunk write", async () => {
  const { result } = renderHook(() => useStudioVersion());
  const start = result.current;
  await act(() => putChunk("t", 0, new Blob(["x"])));
  expect(result.current).toBe(start);
  const take = { id: "t", createdAt: 1, timeline: { duration: 0, words: [], levels: { step: 0.1, rms: [] }, cursor: [] } };
  await act(() => putTake(take as unknown as Take));
  expect(result.current).toBe(start + 1);
});

it("follows writes made in the profile's other pages, and tells them of its own", async () => {
  const { result } = renderHook(() => useStudioVersion());
  const start = result.current;
  // Another page of the profile: its own end of the channel.
  const other = new BroadcastChannel(STUDIO_CHANGE_CHANNEL);
  const heard: unknown[] = [];
  other.onmessage = (e) => heard.push(e.data);
  try {
    other.postMessage("changed");
    await waitFor(() => expect(result.current).toBe(start + 1));
    const timeline = { duration: 0, words: [], levels: { step: 0.1, rms: [] }, cursor: [] };
    await act(() => putTake({ id: "u", createdAt: 2, timeline } as unknown as Take));
    await waitFor(() => expect(heard).toHaveLength(1));
    // What it heard isn't sent on again: one count each.
    expect(result.current).toBe(start + 2);
  } finally {
    other.close();
  }
});
