// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";

vi.mock("./download", () => ({ downloadTake: vi.fn(async () => {}) }));

import type { Take } from "../../record/studioDb";
import { DOWNLOAD_SAVED_EVENT, isSavedAs, savedText, useTakeDownloads } from "./savedDownloads";

describe("isSavedAs", () => {
  test.each([
    ["My first video.webm", "My first video.webm", true],
    ["My first video.webm", "My first video (2).webm", true],
    ["My first video.webm", "My first video (12).webm", true],
    ["My first video.webm", "My first video (2).m4a", false],
    ["My first video.webm", "My first video (x).webm", false],
    ["My first video.webm", "My first video ().webm", false],
    ["My first video.webm", "My first video 2.webm", false],
    ["My first video.webm", "Other (2).webm", false],
    ["notes", "notes (3)", true],
    ["Intro - screen.webm", "Intro - voice (2).webm", false],
  ])("%s saved as %s: %s", (requested, saved, same) => {
    expect(isSavedAs(requested, saved)).toBe(same);
  });
});

describe("savedText", () => {
  test("names the folder once and each file", () => {
    expect(
      savedText([
        { name: "My first video (2).webm", folder: "~/Downloads", path: "/h/Downloads/My first video (2).webm" },
      ]),
    ).toBe("Saved to ~/Downloads as “My first video (2).webm”.");
    expect(
      savedText([
        { name: "Intro - screen.webm", folder: "~/Downloads", path: "" },
        { name: "Intro - voice.webm", folder: "~/Downloads", path: "" },
      ]),
    ).toBe("Saved to ~/Downloads as “Intro - screen.webm” and “Intro - voice.webm”.");
    expect(savedText([])).toBe("");
  });
});

const TAKE = { id: "t1", title: "My first video", mime: "video/webm" } as Take;

function saved(detail: unknown) {
  act(() => {
    window.dispatchEvent(new CustomEvent(DOWNLOAD_SAVED_EVENT, { detail }));
  });
}

describe("useTakeDownloads", () => {
  test("says where the window put the take's file, counted on or not, and nothing for another file", async () => {
    const { result } = renderHook(() => useTakeDownloads(TAKE));
    expect(result.current.saved).toBeNull();
    await act(() => result.current.start());
    saved(JSON.stringify({ name: "Other take.webm", folder: "~/Downloads", path: "/h/Downloads/Other take.webm" }));
    saved("not json");
    saved({ name: "My first video.webm" });
    expect(result.current.saved).toBeNull();
    saved(
      JSON.stringify({
        name: "My first video (2).webm",
        folder: "~/Downloads",
        path: "/h/Downloads/My first video (2).webm",
      }),
    );
    expect(result.current.saved).toBe("Saved to ~/Downloads as “My first video (2).webm”.");
    // A second download starts afresh.
    await act(() => result.current.start());
    expect(result.current.saved).toBeNull();
    saved(
      JSON.stringify({
        name: "My first video (3).webm",
        folder: "~/Downloads",
        path: "/h/Downloads/My first video (3).webm",
      }),
    );
    expect(result.current.saved).toBe("Saved to ~/Downloads as “My first video (3).webm”.");
  });

  test("a word from the window before any download of this take is not taken as its own", () => {
    const { result } = renderHook(() => useTakeDownloads(TAKE));
    saved(
      JSON.stringify({ name: "My first video.webm", folder: "~/Downloads", path: "/h/Downloads/My first video.webm" }),
    );
    expect(result.current.saved).toBeNull();
  });
});
