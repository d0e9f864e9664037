// @vitest-environment jsdom
import { afterEach, expect, test, vi } from "vitest";
import { warmUp } from "./warmUp";

afterEach(() => {
  vi.unstubAllGlobals();
});

test("loads each module once and in turn, only after a frame has painted; a failed one again once back online", async () => {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
  const paint = () => {
    for (const cb of frames.splice(0)) cb(performance.now());
  };
  const order: string[] = [];
  let offline = true;
  const first = vi.fn(async () => {
    order.push("first");
  });
  const second = vi.fn(async () => {
    order.push("second");
    if (offline) throw new TypeError("Failed to fetch dynamically imported module");
  });
  const screens = [first, second];

  warmUp(screens);
  await new Promise((ok) => setTimeout(ok, 100));
  expect(order).toEqual([]);
  paint();
  await new Promise((ok) => setTimeout(ok, 100));
  // One painted frame is not yet the screen showing it.
  expect(order).toEqual([]);
  paint();
  await vi.waitFor(() => expect(order).toEqual(["first", "second"]));

  // Back online: only the one that failed loads again.
  offline = false;
  window.dispatchEvent(new Event("online"));
  window.dispatchEvent(new Event("online"));
  paint();
  paint();
  await vi.waitFor(() => expect(order).toEqual(["first", "second", "second"]));
  warmUp(screens);
  paint();
  paint();
  await new Promise((ok) => setTimeout(ok, 150));
  expect(first).toHaveBeenCalledTimes(1);
  expect(second).toHaveBeenCalledTimes(2);
});
