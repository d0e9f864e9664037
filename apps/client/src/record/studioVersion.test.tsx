// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { putChunk, putTake, useStudioVersion, type Take } from "./studioDb";

it("re-renders views on a take write but not on a chunk write", async () => {
  const { result } = renderHook(() => useStudioVersion());
  const start = result.current;
  await act(() => putChunk("t", 0, new Blob(["x"])));
  expect(result.current).toBe(start);
  const take = { id: "t", createdAt: 1, timeline: { duration: 0, words: [], levels: { step: 0.1, rms: [] }, cursor: [] } };
  await act(() => putTake(take as unknown as Take));
  expect(result.current).toBe(start + 1);
});
