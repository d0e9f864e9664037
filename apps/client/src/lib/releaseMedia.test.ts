// @vitest-environment jsdom
// Letting go of a file player: at once once it has started, and only after its start otherwise.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { releaseMedia, START_WAIT_MS } from "./releaseMedia";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** A file player in the given state, counting its loads (a load with no source is the reset). */
function player(readyState: number, networkState: number) {
  const el = document.createElement("video");
  el.setAttribute("src", "blob:http://x/1");
  Object.defineProperty(el, "readyState", { configurable: true, get: () => readyState });
  Object.defineProperty(el, "networkState", { configurable: true, get: () => networkState });
  const loads = vi.spyOn(el, "load").mockImplementation(() => {});
  return { el, loads, reset: () => !el.hasAttribute("src") && loads.mock.calls.length === 1 };
}

describe("letting go of a file player", () => {
  it.each([
    { state: "with its metadata", readyState: 1, networkState: 2 },
    { state: "loaded whole", readyState: 4, networkState: 1 },
    { state: "with no source to load", readyState: 0, networkState: 3 },
  ])("$state: reset at once", ({ readyState, networkState }) => {
    const p = player(readyState, networkState);
    releaseMedia(p.el);
    expect(p.reset()).toBe(true);
  });

  it.each(["loadedmetadata", "error", "emptied"])("still starting: paused at once, reset on %s", (event) => {
    const p = player(0, 2);
    releaseMedia(p.el);
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled();
    expect(p.reset()).toBe(false);
    p.el.dispatchEvent(new Event(event));
    expect(p.reset()).toBe(true);
    // Once only, whatever comes after.
    p.el.dispatchEvent(new Event("error"));
    vi.advanceTimersByTime(START_WAIT_MS);
    expect(p.loads).toHaveBeenCalledTimes(1);
  });

  it("a start that never ends is let go all the same", () => {
    const p = player(0, 2);
    releaseMedia(p.el);
    vi.advanceTimersByTime(START_WAIT_MS - 1);
    expect(p.reset()).toBe(false);
    vi.advanceTimersByTime(1);
    expect(p.reset()).toBe(true);
  });
});
