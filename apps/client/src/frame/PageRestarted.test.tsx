// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import {
  hidePageRestarted,
  PAGE_RESTARTED_MS,
  PAGE_RESTARTED_TEXT,
  PageRestartedNote,
  showPageRestarted,
  takeRestartMark,
  useClaimPageRestarted,
} from "./PageRestarted";

afterEach(() => {
  cleanup();
  hidePageRestarted();
  history.replaceState(null, "", "/");
});

it("takes the window's restart mark off the address once, keeping the rest of it", () => {
  history.replaceState(null, "", "/prompter?restarted=1&x=2#top");
  expect(takeRestartMark()).toBe(true);
  expect(location.pathname + location.search + location.hash).toBe("/prompter?x=2#top");
  // A reload of the page it became says nothing more.
  expect(takeRestartMark()).toBe(false);
});

it("says calmly that the page came back, until dismissed, and nothing on an ordinary load", () => {
  render(<PageRestartedNote />);
  expect(screen.queryByRole("status")).toBeNull();
  act(() => showPageRestarted());
  expect(screen.getByRole("status").textContent).toContain(PAGE_RESTARTED_TEXT);
  fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
  expect(screen.queryByRole("status")).toBeNull();
});

it("goes by itself after a while", () => {
  vi.useFakeTimers();
  try {
    render(<PageRestartedNote />);
    act(() => showPageRestarted());
    act(() => vi.advanceTimersByTime(PAGE_RESTARTED_MS - 1));
    expect(screen.queryByRole("status")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  } finally {
    vi.useRealTimers();
  }
});

function Column() {
  const shown = useClaimPageRestarted();
  return <div data-testid="column">{shown ? <PageRestartedNote inline /> : null}</div>;
}

it("a screen with its own notice column shows it there, and the corner again once that screen goes", () => {
  act(() => showPageRestarted());
  const corner = render(<PageRestartedNote />);
  const column = render(<Column />);
  // One note, in the column.
  expect(screen.getAllByRole("status")).toHaveLength(1);
  expect(screen.getByTestId("column").textContent).toContain(PAGE_RESTARTED_TEXT);
  column.unmount();
  expect(corner.container.textContent).toContain(PAGE_RESTARTED_TEXT);
  act(() => hidePageRestarted());
  expect(screen.queryByRole("status")).toBeNull();
});
