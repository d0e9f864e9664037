// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { crew, NO_CREW } from "./crew";
import { CrewTouchNotice } from "./CrewTouchNotice";

afterEach(() => {
  cleanup();
  crew.state = NO_CREW;
});

it("a camera that lost touch says so while it films, then that it ended its take, and nothing once heard again", () => {
  render(<CrewTouchNotice />);
  const notice = () => document.querySelector(".tb-crew-lost")?.textContent ?? null;
  expect(notice()).toBeNull();
  act(() => crew.patch({ lostTouch: { hub: "Hall Mac", ended: false } }));
  expect(notice()).toBe("Lost touch with Hall Mac: still filming. Press End take when you’re done.");
  act(() => crew.patch({ lostTouch: { hub: "Hall Mac", ended: true } }));
  expect(notice()).toBe(
    "Lost touch with Hall Mac for 5 minutes, so this device ended its take. It goes to Hall Mac once they’re back in touch.",
  );
  act(() => crew.patch({ lostTouch: null }));
  expect(notice()).toBeNull();
});
