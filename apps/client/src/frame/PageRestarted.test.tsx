// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { PAGE_RESTARTED_TEXT, PageRestartedNote, takeRestartMark } from "./PageRestarted";

afterEach(() => {
  cleanup();
  history.replaceState(null, "", "/");
});

it("takes the window's restart mark off the address once, keeping the rest of it", () => {
  history.replaceState(null, "", "/prompter?restarted=1&x=2#top");
  expect(takeRestartMark()).toBe(true);
  expect(location.pathname + location.search + location.hash).toBe("/prompter?x=2#top");
  // A reload of the page it became says nothing more.
  expect(takeRestartMark()).toBe(false);
});

it("says calmly that the page came back until dismissed, and nothing on an ordinary load", () => {
  const { unmount } = render(<PageRestartedNote shown={false} />);
  expect(screen.queryByRole("status")).toBeNull();
  unmount();
  render(<PageRestartedNote shown />);
  expect(screen.getByRole("status").textContent).toContain(PAGE_RESTARTED_TEXT);
  fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
  expect(screen.queryByRole("status")).toBeNull();
});
