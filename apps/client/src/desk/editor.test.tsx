// @vitest-environment jsdom
import { copyTitle } from "../library/twoCopies";
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { SYNC_LIMIT_TEXT, queueLibraryChange } from "../account/sync";
import { onScriptChange, saveScript, whenScriptsSaved } from "../library/scripts";
import { refuseWrites } from "../library/refusingDb.testkit";
import { writeStored } from "../lib/stored";
import type { CurrentDeviceView } from "./link";
import type { PairedDevice } from "../link/device";
import { splitParagraphs } from "../lib/script";
import {
  DIRECTION_RUN,
  EditorMirror,
  ScriptEditorPage,
  currentParagraph,
  paragraphStarts,
  saveStatusText,
} from "./ScriptEditorPage";
import { DESK_KEYS, createDeskScript, getDeskScript, readDeskScripts } from "./store";

// The cloud outbox's own reaction to the library, with its saves recorded.
const queueScriptSave = vi.fn();
onScriptChange((change) => queueLibraryChange(change, { save: queueScriptSave, remove: () => {} }));

afterEach(cleanup);

describe("paragraph marks", () => {
  it("finds the starts after blank runs, at the indentation", () => {
    const body = "One\n\n\n  Two";
    expect(paragraphStarts(body)).toEqual([0, 6]);
    expect(currentParagraph([0, 6], 8)).toBe(1);
    expect(currentParagraph([0, 6], 5)).toBe(0);
  });

  it.each([
    ["", []],
    ["\n\nLead", [2]],
    ["a\nb", [0]],
    ["a\n \t\nb\n\n\n", [0, 5]],
    ["  x", [0]],
    ["\nLead\n\nNext", [1, 7]],
    [" \t\n  Lead", [3]],
    ["\n\n\nLead", [3]],
  ])("%j starts at %j", (body, want) => {
    expect(paragraphStarts(body)).toEqual(want);
  });

  it("numbers the marks as the jump list does, whatever the blank lines", () => {
    // Bodies built from every awkward piece: leading and trailing blank lines, lines of
    // blanks, tabs, carriage returns and no-break spaces.
    const pieces = ["word", "[dir]", "\n", "\n", " ", "\t", "\r\n", "\u00a0"];
    let seed = 7;
    const next = () => Math.floor(((seed = (seed * 16807) % 2147483647) / 2147483647) * pieces.length);
    for (let n = 0; n < 2000; n++) {
      const body = Array.from({ length: 1 + (n % 14) }, () => pieces[next()]).join("");
      const paragraphs = splitParagraphs(body);
      const starts = paragraphStarts(body);
      expect(starts.length, JSON.stringify(body)).toBe(paragraphs.length);
      starts.forEach((start, i) => {
        const end = i + 1 < starts.length ? starts[i + 1] : body.length;
        expect(body.slice(start, end).trim().split(/\s+/)[0], JSON.stringify(body)).toBe(paragraphs[i].split(/\s+/)[0]);
      });
    }
  });

  it("highlights an unclosed direction only to the end of its line", () => {
    expect("Hi [pause there\nnext] [smile] ok".match(DIRECTION_RUN)).toEqual(["[pause there", "[smile]"]);
  });

  it("renders the text exactly, with a mark per paragraph and the current one emphasised", () => {
    const text = "Hello [smile] you\n\n\n  Second [pause";
    const { container } = render(<EditorMirror text={text} current={1} />);
    const mirror = container.querySelector(".dk-mirror")!;
    expect(mirror.getAttribute("aria-hidden")).toBe("true");
    const labels = [...mirror.querySelectorAll(".dk-plabel")];
    expect(labels.map((l) => l.textContent)).toEqual(["¶1", "¶2"]);
    expect(labels.map((l) => l.classList.contains("is-current"))).toEqual([false, true]);
    expect([...mirror.querySelectorAll(".dk-hl-dir")].map((d) => d.textContent)).toEqual(["[smile]", "[pause"]);
    const withoutLabels = mirror.textContent!.replace(/¶\d+/g, "");
    expect(withoutLabels).toBe(text + "\u200b");
  });
});

describe("save status", () => {
  const none: CurrentDeviceView = { device: null, peer: null, state: "none" };
  const ipad = { id: "d", name: "Studio iPad" } as PairedDevice;
  it.each([
    [{ dirty: true, signedIn: true, pending: 1, syncState: "offline", device: none }, "Saving…"],
    [{ dirty: false, signedIn: true, pending: 2, syncState: "offline", device: none }, "Saved · will sync when online"],
    [{ dirty: false, signedIn: true, pending: 2, syncState: "idle", device: none }, "Saved · syncing…"],
    [{ dirty: false, signedIn: true, pending: 0, syncState: "error", device: none }, "Saved · synced"],
    // Changed since the server had it, before the sync has queued it.
    [{ dirty: false, signedIn: true, pending: 0, owed: true, syncState: "idle", device: none }, "Saved · syncing…"],
    [
      { dirty: false, signedIn: true, pending: 0, owed: true, syncState: "offline", device: none },
      "Saved · will sync when online",
    ],
    [
      {
        dirty: false,
        signedIn: false,
        pending: 0,
        syncState: "idle",
        device: { device: ipad, peer: null, state: "connected" },
      },
      "Saved · synced",
    ],
    [
      {
        dirty: false,
        signedIn: false,
        pending: 0,
        syncState: "idle",
        device: { device: ipad, peer: null, state: "offline" },
      },
      "Saved · syncs when Studio iPad is back",
    ],
    [{ dirty: false, signedIn: false, pending: 3, syncState: "idle", device: none }, "Saved on this computer"],
    [
      { dirty: false, refused: true, signedIn: true, pending: 0, syncState: "idle", device: none },
      "Not saved on this device · retrying",
    ],
    [
      { dirty: true, refused: true, signedIn: false, pending: 0, syncState: "idle", device: none },
      "Not saved on this device · retrying",
    ],
    [
      { dirty: false, signedIn: true, setAside: true, pending: 0, syncState: "idle", device: none },
      "Saved on this computer · not synced",
    ],
    [
      { dirty: true, waiting: true, signedIn: true, pending: 1, syncState: "offline", device: none },
      "Not saved on this device yet · saves when back online",
    ],
  ] as const)("%# %s", (input, want) => {
    expect(saveStatusText(input)).toBe(want);
  });
});

describe("editor page", () => {
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: false, toFake: ["setTimeout", "clearTimeout", "Date"] });
    writeStored(DESK_KEYS.scripts, []);
    writeStored("norvela.auth", null);
    vi.mocked(queueScriptSave).mockClear();
  });
  afterEach(() => vi.useRealTimers());

  const open = (id: string) =>
    render(
      <MemoryRouter initialEntries={["/app/script/" + id]}>
        <Routes>
          <Route path="/app/script/:id" element={<ScriptEditorPage />} />
        </Routes>
      </MemoryRouter>,
    );

  it("shows the missing view for an unknown id", () => {
    open("nope");
    expect(screen.getByText("This script isn't here.")).toBeTruthy();
    expect(screen.getByText("Back to library").getAttribute("href")).toBe("/app");
  });

  it("opens a fresh script with an empty title in focus and saves once, 400 ms after the last of quick keystrokes", async () => {
    const s = createDeskScript();
    vi.mocked(queueScriptSave).mockClear();
    open(s.id);
    const title = screen.getByLabelText("Script title") as HTMLTextAreaElement;
    expect(title.value).toBe("");
    expect(document.activeElement).toBe(title);
    const body = screen.getByLabelText("Script") as HTMLTextAreaElement;
    let text = "";
    for (let i = 0; i < 10; i++) {
      text += "w ";
      fireEvent.change(body, { target: { value: text } });
      act(() => vi.advanceTimersByTime(390));
    }
    expect(queueScriptSave).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe("Saving…");
    act(() => vi.advanceTimersByTime(10));
    expect(queueScriptSave).toHaveBeenCalledTimes(1);
    expect(getDeskScript(s.id)).toMatchObject({ title: "Untitled script", body: text });
    // Saved once the device holds it.
    await vi.waitFor(() => expect(screen.getByRole("status").textContent).toBe("Saved on this computer"));
    expect(screen.getByText("10 words")).toBeTruthy();
  });

  it("never says saved while the device refuses the text, and says saved once it takes it", async () => {
    const s = createDeskScript({ title: "Kept", body: "Text" });
    await whenScriptsSaved();
    open(s.id);
    const refusing = refuseWrites();
    fireEvent.change(screen.getByLabelText("Script"), { target: { value: "Text, longer" } });
    act(() => vi.advanceTimersByTime(400));
    await vi.waitFor(() => expect(screen.getByRole("status").textContent).toBe("Not saved on this device · retrying"));
    refusing.mockRestore();
    await whenScriptsSaved();
    await vi.waitFor(() => expect(screen.getByRole("status").textContent).toBe("Saved on this computer"));
  });

  it("keeps a pasted title on one line, saves a cleared title as untitled, and saves at once on leaving", () => {
    const s = createDeskScript({ title: "Old", body: "Text" });
    const view = open(s.id);
    const title = screen.getByLabelText("Script title") as HTMLTextAreaElement;
    fireEvent.change(title, { target: { value: "Line one\nline two" } });
    expect(title.value).toBe("Line oneline two");
    fireEvent.change(title, { target: { value: "   " } });
    view.unmount();
    expect(getDeskScript(s.id)?.title).toBe("Untitled script");
  });

  it("keeps fields changed elsewhere while the editor was open", () => {
    const s = createDeskScript({ title: "T", body: "Text" });
    open(s.id);
    writeStored(DESK_KEYS.scripts, [{ ...getDeskScript(s.id)!, tags: ["new"], version: 4 }]);
    fireEvent.change(screen.getByLabelText("Script"), { target: { value: "Text more" } });
    act(() => vi.advanceTimersByTime(400));
    expect(getDeskScript(s.id)).toMatchObject({ body: "Text more", tags: ["new"], version: 4 });
  });

  it("follows text stored elsewhere while idle, and keeps text stored while typing as a conflicted copy", () => {
    const s = createDeskScript({ title: "Intro", body: "Old words." });
    open(s.id);
    const body = screen.getByLabelText("Script") as HTMLTextAreaElement;
    // A pull (or another tab) brings a newer text while nobody types: the editor shows it.
    act(() => {
      saveScript("desk", { ...getDeskScript(s.id)!, body: "B's words.", version: 5, updatedAt: Date.now() }, "sync");
    });
    expect(body.value).toBe("B's words.");
    expect(screen.getByText("Updated with changes made on another device or in another tab.")).toBeTruthy();
    // Typing starts from what is shown: an ordinary save on top of B's version.
    fireEvent.change(body, { target: { value: "B's words. A adds." } });
    act(() => vi.advanceTimersByTime(400));
    expect(getDeskScript(s.id)).toMatchObject({ body: "B's words. A adds.", version: 5 });
    expect(readDeskScripts()).toHaveLength(1);

    // Another text arrives while A is typing: A's field is left alone, and the save keeps both.
    fireEvent.change(body, { target: { value: "B's words. A adds more." } });
    act(() => {
      saveScript("desk", { ...getDeskScript(s.id)!, body: "C's words.", version: 6, updatedAt: Date.now() }, "sync");
    });
    expect(body.value).toBe("B's words. A adds more.");
    act(() => vi.advanceTimersByTime(400));
    expect(getDeskScript(s.id)).toMatchObject({ title: "Intro", body: "B's words. A adds more.", version: 6 });
    const copy = readDeskScripts().find((x) => x.id !== s.id);
    const title = copyTitle("Intro", copy!.updatedAt);
    expect(title).toMatch(/^Intro \(conflicted copy, \d\d:\d\d\)$/);
    expect(copy).toMatchObject({ title, body: "C's words." });
    expect(screen.getByRole("alert").textContent).toContain(`“${title}”`);
    expect(queueScriptSave).toHaveBeenCalledWith(copy!.id);
  });

  it("says when the text is past what sync carries", () => {
    const s = createDeskScript({ title: "Long", body: "short" });
    open(s.id);
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.change(screen.getByLabelText("Script"), { target: { value: "word ".repeat(420_000) } });
    expect(screen.getByRole("alert").textContent).toBe(SYNC_LIMIT_TEXT);
  });

  it("brackets without the undo command: wraps a selection, steps over a closing one, leaves Ctrl alone but not AltGr", () => {
    const s = createDeskScript({ title: "B", body: "go now" });
    open(s.id);
    const body = screen.getByLabelText("Script") as HTMLTextAreaElement;
    body.setSelectionRange(0, 2);
    fireEvent.keyDown(body, { key: "[" });
    expect(body.value).toBe("[go]  now");
    expect(body.selectionStart).toBe(4);
    body.setSelectionRange(9, 9);
    fireEvent.keyDown(body, { key: "[", ctrlKey: true, altKey: true });
    expect(body.value).toBe("[go]  now[]");
    expect(body.selectionStart).toBe(10);
    fireEvent.keyDown(body, { key: "]" });
    expect(body.value).toBe("[go]  now[]");
    expect(body.selectionStart).toBe(11);
    const ctrl = fireEvent.keyDown(body, { key: "[", ctrlKey: true });
    expect(ctrl).toBe(true);
    expect(body.value).toBe("[go]  now[]");
    act(() => vi.advanceTimersByTime(400));
    expect(getDeskScript(s.id)?.body).toBe("[go]  now[]");
  });
});
