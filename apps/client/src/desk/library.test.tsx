// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { agoText } from "./agoText";
import { DeskModal } from "./DeskModal";
import { DeskSidebar } from "./DeskSidebar";
import { deleteQuestion, folderCounts, parseTags, tagList, visibleScripts } from "./LibraryPage";
import type { Script } from "./store";

afterEach(cleanup);

const NOW = 1_800_000_000_000;
const DAY = 86_400_000;
let n = 0;
const script = (over: Partial<Script>): Script => ({
  id: "s" + ++n,
  title: "T",
  folder: "",
  tags: [],
  body: "",
  createdAt: 0,
  updatedAt: NOW,
  ...over,
});

describe("visible scripts", () => {
  const old = script({ title: "Week old", updatedAt: NOW - 7 * DAY });
  const almost = script({ title: "Almost a week", updatedAt: NOW - 7 * DAY + 60_000, folder: "Course", tags: ["short"] });
  const fresh = script({ title: "Fresh", updatedAt: NOW - 1000, folder: "Course", body: "A glass BED helps.", tags: ["review", "short"] });
  const course2 = script({ title: "Other course", updatedAt: NOW - 2 * DAY, folder: "course" });
  const all = [old, almost, course2, fresh];
  const titles = (list: Script[]) => list.map((s) => s.title);

  it.each([
    ["all, newest first", "all", null, "", ["Fresh", "Other course", "Almost a week", "Week old"]],
    ["recent drops exactly seven days", "recent", null, "", ["Fresh", "Other course", "Almost a week"]],
    ["a folder matches exactly", "f:Course", null, "", ["Fresh", "Almost a week"]],
    ["a tag", "all", "short", "", ["Fresh", "Almost a week"]],
    ["folder and tag", "f:Course", "review", "", ["Fresh"]],
    ["search in the body, any case", "all", null, "  glass bed ", ["Fresh"]],
    ["search in capitals", "all", null, "GLASS", ["Fresh"]],
    ["search in the title", "all", null, "course", ["Other course"]],
    ["nothing matches", "recent", null, "week old", []],
  ])("%s", (_n, filter, tag, search, want) => {
    expect(titles(visibleScripts(all, filter, tag, search, NOW))).toEqual(want);
  });

  it("does not reorder the stored list", () => {
    visibleScripts(all, "all", null, "", NOW);
    expect(all).toEqual([old, almost, course2, fresh]);
  });

  it("counts folders and lists tags in code-unit order", () => {
    expect(folderCounts(all)).toEqual({ Course: 2, course: 1 });
    expect(tagList([script({ tags: ["b", "a"] }), script({ tags: ["B", "a"] })])).toEqual(["B", "a", "b"]);
  });
});

describe("tags and questions", () => {
  it.each([
    ["#Intro, , Short", ["intro", "short"]],
    ["  ##two ,one", ["#two", "one"]],
    ["", []],
    ["a, A", ["a"]],
  ])("parses %j", (text, want) => {
    expect(parseTags(text)).toEqual(want);
  });

  it("names the script in the delete question", () => {
    expect(deleteQuestion("Pitch")).toBe("Delete “Pitch”? It will also be removed from paired devices.");
    expect(deleteQuestion("")).toBe("Delete “Untitled script”? It will also be removed from paired devices.");
  });
});

describe("agoText", () => {
  it.each([
    [59_000, "just now"],
    [60_000, "1m ago"],
    [59 * 60_000, "59m ago"],
    [61 * 60_000, "1h ago"],
    [23 * 3_600_000 + 59 * 60_000, "23h ago"],
    [49 * 3_600_000, "2d ago"],
  ])("%d ms ago reads %s", (ago, want) => {
    expect(agoText(NOW - ago, NOW)).toBe(want);
  });
});

describe("DeskSidebar", () => {
  const props = {
    folders: ["Course", "Empty"],
    counts: { Course: 3 },
    total: 3,
    active: "f:Course",
    onSelect: vi.fn(),
    onNewScript: vi.fn(),
    onNewFolder: vi.fn(),
    onPair: vi.fn(),
  };
  const renderBar = (extra: Partial<typeof props> & { minimal?: boolean } = {}) =>
    render(
      <MemoryRouter>
        <DeskSidebar {...props} {...extra} />
      </MemoryRouter>,
    );

  it("shows counts, folders with 0, the current entry, and the signed-out bottom", async () => {
    renderBar();
    expect(screen.getByRole("button", { name: "All scripts 3" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Empty 0" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Course 3" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("link", { name: "AI voices & podcasts" }).getAttribute("href")).toBe("/machine/packs");
    // The bottom arrives once the side bar has painted.
    expect(await screen.findByText("Sign in to sync", undefined, { timeout: 10_000 })).toBeTruthy();
    fireEvent.click(screen.getByText("Pair a tablet"));
    expect(props.onPair).toHaveBeenCalled();
    fireEvent.click(screen.getByText("Recently edited"));
    expect(props.onSelect).toHaveBeenCalledWith("recent");
  });

  it("has a minimal form for an empty library that still offers a new folder", () => {
    renderBar({ minimal: true, folders: [], total: 0 });
    expect(screen.getByRole("button", { name: "All scripts" })).toBeTruthy();
    expect(screen.queryByText("Recently edited")).toBeNull();
    expect(screen.queryByText("Studio")).toBeNull();
    expect(screen.queryByText("FOLDERS")).toBeNull();
    fireEvent.click(screen.getByText("+ New folder"));
    const field = screen.getByPlaceholderText("Folder name");
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(props.onNewFolder).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "  Shop " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(props.onNewFolder).toHaveBeenCalledWith("Shop");
    expect(screen.queryByPlaceholderText("Folder name")).toBeNull();
  });
});

describe("DeskModal", () => {
  it("closes on Escape in a text field and on a press of the scrim, not of the dialog", () => {
    const onClose = vi.fn();
    render(
      <DeskModal onClose={onClose} label="Test dialog" width={500}>
        <input aria-label="field" />
      </DeskModal>,
    );
    const dialog = screen.getByRole("dialog", { name: "Test dialog" });
    expect(dialog.closest(".dk.theme-auto")).toBeTruthy();
    fireEvent.mouseDown(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(screen.getByLabelText("field"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
