// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";

// Each take's download gets the next address, as object URLs do.
let nextUrl = 0;
vi.mock("./download", () => ({
  downloadTake: vi.fn(async (_take: unknown, started: (source: string) => void) => {
    started(`blob:http://norvela.localhost/${++nextUrl}`);
  }),
}));

import type { Take } from "../../record/studioDb";
import { DOWNLOAD_FAILED_EVENT, DOWNLOAD_SAVED_EVENT, failedText, savedText, useTakeDownloads } from "./savedDownloads";

describe("savedText and failedText", () => {
  test("name the folder once and each file", () => {
    expect(
      savedText([
        {
          name: "My first video (2).webm",
          folder: "~/Downloads",
          path: "/h/Downloads/My first video (2).webm",
          source: "",
        },
      ]),
    ).toBe("Saved to ~/Downloads as “My first video (2).webm”.");
    expect(
      savedText([
        { name: "Intro - screen.webm", folder: "~/Downloads", path: "", source: "" },
        { name: "Intro - voice.webm", folder: "~/Downloads", path: "", source: "" },
      ]),
    ).toBe("Saved to ~/Downloads as “Intro - screen.webm” and “Intro - voice.webm”.");
    expect(savedText([])).toBe("");
    expect(
      failedText([
        { name: "Intro.webm", folder: "~/Downloads", source: "", reason: "the folder is read-only" },
        { name: "Intro - voice.webm", folder: "~/Downloads", source: "", reason: "Error writing to file." },
      ]),
    ).toBe(
      "Couldn’t save “Intro.webm” to ~/Downloads: the folder is read-only. " +
        "Couldn’t save “Intro - voice.webm” to ~/Downloads: Error writing to file.",
    );
  });
});

const TAKE = { id: "t1", title: "Intro", mime: "video/webm" } as Take;
const OTHER = { id: "t2", title: "Intro", mime: "video/webm" } as Take;

function fire(event: string, detail: unknown) {
  act(() => {
    const text = typeof detail === "string" ? detail : JSON.stringify(detail);
    window.dispatchEvent(new CustomEvent(event, { detail: text }));
  });
}
const saved = (name: string, source: string) =>
  fire(DOWNLOAD_SAVED_EVENT, { name, folder: "~/Downloads", path: `/h/Downloads/${name}`, source });

describe("useTakeDownloads", () => {
  test("two takes of one title downloaded at once each name their own file, whichever is saved first", async () => {
    const first = renderHook(() => useTakeDownloads(TAKE));
    const second = renderHook(() => useTakeDownloads(OTHER));
    await act(() => first.result.current.start());
    const firstUrl = `blob:http://norvela.localhost/${nextUrl}`;
    await act(() => second.result.current.start());
    const secondUrl = `blob:http://norvela.localhost/${nextUrl}`;
    // The second was written first, under the plain name.
    saved("Intro.webm", secondUrl);
    expect(first.result.current.saved).toBeNull();
    saved("Intro (2).webm", firstUrl);
    expect(first.result.current.saved).toBe("Saved to ~/Downloads as “Intro (2).webm”.");
    expect(second.result.current.saved).toBe("Saved to ~/Downloads as “Intro.webm”.");
    // The same word again, or one for a download of nobody's, changes nothing.
    saved("Intro (3).webm", firstUrl);
    saved("Intro (4).webm", "blob:http://norvela.localhost/elsewhere");
    expect(first.result.current.saved).toBe("Saved to ~/Downloads as “Intro (2).webm”.");
    // A second download of a take starts afresh.
    await act(() => first.result.current.start());
    expect(first.result.current.saved).toBeNull();
    saved("Intro (2).webm", firstUrl);
    expect(first.result.current.saved).toBeNull();
  });

  test("a download the window couldn't write says so on its row, and only on its row", async () => {
    const first = renderHook(() => useTakeDownloads(TAKE));
    const second = renderHook(() => useTakeDownloads(OTHER));
    await act(() => first.result.current.start());
    const source = `blob:http://norvela.localhost/${nextUrl}`;
    await act(() => second.result.current.start());
    fire(DOWNLOAD_FAILED_EVENT, "not json");
    fire(DOWNLOAD_FAILED_EVENT, { name: "Intro.webm", source });
    expect(first.result.current.failed).toBeNull();
    fire(DOWNLOAD_FAILED_EVENT, { name: "Intro.webm", folder: "~/Downloads", source, reason: "the disk is full" });
    expect(first.result.current.failed).toBe("Couldn’t save “Intro.webm” to ~/Downloads: the disk is full.");
    expect(first.result.current.saved).toBeNull();
    expect(second.result.current.failed).toBeNull();
    await act(() => first.result.current.start());
    expect(first.result.current.failed).toBeNull();
  });

  test("a word from the window before any download of this take is not taken as its own", () => {
    const { result } = renderHook(() => useTakeDownloads(TAKE));
    saved("Intro.webm", `blob:http://norvela.localhost/${nextUrl + 1}`);
    expect(result.current.saved).toBeNull();
  });
});
