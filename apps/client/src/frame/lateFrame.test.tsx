// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { DEFAULT_DEV_FLAGS, DEV_KEY, type DevFlags } from "../lib/platform";
import { readStored, writeStored } from "../lib/stored";
import { lateComponent } from "../lib/lateComponent";
import { LateDevPanel } from "./lateFrame";

const frames: FrameRequestCallback[] = [];
const runFrames = () => {
  for (const cb of frames.splice(0)) cb(performance.now());
};
const press = () =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "D", ctrlKey: true, shiftKey: true, cancelable: true }));
  });
const panelOpen = () => readStored<DevFlags>(DEV_KEY, DEFAULT_DEV_FLAGS).panel;

beforeEach(() => {
  localStorage.clear();
  writeStored(DEV_KEY, { ...DEFAULT_DEV_FLAGS });
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
});

afterEach(() => {
  cleanup();
  frames.length = 0;
  vi.unstubAllGlobals();
});

test("every Ctrl+Shift+D toggles the panel exactly once, from the first commit, while it loads and once it is there", async () => {
  render(<LateDevPanel />);
  // Nothing has painted yet: the key still opens the panel.
  press();
  expect(panelOpen()).toBe(true);
  // The panel's code has arrived and a frame passes before the panel itself is up.
  await import("./DevPanel");
  runFrames();
  press();
  expect(panelOpen()).toBe(false);
  press();
  expect(panelOpen()).toBe(true);
  await screen.findByRole("region", { name: "Developer panel" });

  // Frames passing while the panel is up never leave the key unheard or heard twice.
  for (let i = 0; i < 6; i++) {
    const before = panelOpen();
    press();
    expect(panelOpen()).toBe(!before);
    await act(async () => {
      runFrames();
      await new Promise((ok) => setTimeout(ok, 0));
    });
    expect(screen.queryAllByRole("region", { name: "Developer panel" })).toHaveLength(panelOpen() ? 1 : 0);
  }
});

test("a late part whose fetch failed is fetched afresh when its frame shows again", async () => {
  let tries = 0;
  let failing = true;
  const Late = lateComponent(async () => {
    tries++;
    if (failing) throw new TypeError("Failed to fetch dynamically imported module");
    return () => <p>Update ready</p>;
  });
  // The frame paints frame after frame until `done` holds.
  const showFrame = async (done: () => void) => {
    const view = render(<Late />);
    await vi.waitFor(
      async () => {
        await act(async () => runFrames());
        done();
      },
      { timeout: 10_000 },
    );
    return view;
  };
  // Offline: the frame shows without it.
  const first = await showFrame(() => expect(tries).toBe(1));
  await act(async () => new Promise((ok) => setTimeout(ok, 0)));
  expect(screen.queryByText("Update ready")).toBeNull();
  first.unmount();
  // Back online, the next visit of the frame fetches it again, and once it is there, never again.
  failing = false;
  const second = await showFrame(() => expect(screen.getByText("Update ready")).toBeTruthy());
  second.unmount();
  await showFrame(() => expect(screen.getByText("Update ready")).toBeTruthy());
  expect(tries).toBe(2);
});

test("a late part whose fetch failed while its frame shows is fetched again by itself", async () => {
  let tries = 0;
  const Late = lateComponent(async () => {
    tries++;
    if (tries === 1) throw new TypeError("Failed to fetch dynamically imported module");
    return () => <p>Account</p>;
  });
  const view = render(<Late />);
  await vi.waitFor(
    async () => {
      await act(async () => runFrames());
      expect(screen.getByText("Account")).toBeTruthy();
    },
    { timeout: 10_000 },
  );
  expect(tries).toBe(2);
  view.unmount();
});
