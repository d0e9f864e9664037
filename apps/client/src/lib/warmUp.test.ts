// @vitest-environment jsdom
import { afterEach, expect, test, vi } from "vitest";
import { REFETCH_FIRST_MS, REFETCH_MOST_MS, refetchPause, warmUp } from "./warmUp";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function stubFrames() {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
  return () => {
    for (const cb of frames.splice(0)) cb(performance.now());
  };
}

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

  // Back online: only the one that failed loads again, at once.
  offline = false;
  window.dispatchEvent(new Event("online"));
  window.dispatchEvent(new Event("online"));
  await vi.waitFor(
    () => {
      paint();
      expect(order).toEqual(["first", "second", "second"]);
    },
    { timeout: REFETCH_FIRST_MS / 2 },
  );
  warmUp(screens);
  paint();
  paint();
  await new Promise((ok) => setTimeout(ok, 150));
  expect(first).toHaveBeenCalledTimes(1);
  expect(second).toHaveBeenCalledTimes(2);
});

test.each([
  [1, REFETCH_FIRST_MS],
  [2, 2 * REFETCH_FIRST_MS],
  [3, 4 * REFETCH_FIRST_MS],
  [30, REFETCH_MOST_MS],
])("the pause after %i failures in a row is %i ms", (failures, ms) => {
  expect(refetchPause(failures)).toBe(ms);
});

test("a module that fails while the browser stays online is fetched again by itself, after a growing pause", async () => {
  vi.useFakeTimers();
  const paint = stubFrames();
  const tries: number[] = [];
  const flaky = vi.fn(async () => {
    tries.push(Date.now());
    if (tries.length < 4) throw new TypeError("Failed to fetch dynamically imported module");
  });
  const passes = async (ms: number) => {
    for (let t = 0; t < ms; t += 50) {
      paint();
      await vi.advanceTimersByTimeAsync(50);
    }
  };
  warmUp([flaky]);
  await passes(3 * REFETCH_FIRST_MS);
  expect(tries.length).toBe(2);
  await passes(REFETCH_FIRST_MS + 4 * REFETCH_FIRST_MS);
  expect(tries.length).toBe(4);
  const gaps = tries.slice(1).map((t, i) => t - tries[i]);
  expect(gaps[0]).toBeGreaterThanOrEqual(REFETCH_FIRST_MS);
  expect(gaps[1]).toBeGreaterThanOrEqual(2 * REFETCH_FIRST_MS);
  expect(gaps[2]).toBeGreaterThanOrEqual(4 * REFETCH_FIRST_MS);
  // Come once, it is never fetched again.
  await passes(REFETCH_MOST_MS * 2);
  expect(tries.length).toBe(4);
});
