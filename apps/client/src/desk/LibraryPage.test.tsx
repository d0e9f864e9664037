// @vitest-environment jsdom
import { File as NodeFile } from "node:buffer";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, test, vi } from "vitest";
import { writeStored } from "../lib/stored";
import {
  LibraryPage,
  filteredScripts,
  searchAlong,
  searchScripts,
  visibleScripts,
  type SearchResult,
} from "./LibraryPage";
import { DESK_KEYS, SAMPLE_TITLE, createDeskScript, readDeskScripts, type Script } from "./store";

afterEach(cleanup);
beforeEach(() => {
  writeStored(DESK_KEYS.scripts, []);
  writeStored(DESK_KEYS.folders, []);
});

let where = "";
function Where() {
  where = useLocation().pathname + useLocation().search;
  return null;
}

const mount = (path = "/app") =>
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/app" element={<LibraryPage />} />
        <Route path="/app/script/:id" element={<p>editor</p>} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );

describe("LibraryPage", () => {
  it("opens a fresh copy of the sample from the first-run view", () => {
    mount();
    expect(screen.getByText("Your first script goes here.")).toBeTruthy();
    fireEvent.click(screen.getByText("Open sample →"));
    const [s] = readDeskScripts();
    expect(s.title).toBe(SAMPLE_TITLE);
    expect(where).toBe("/app/script/" + s.id);
  });

  it("files a new script, an imported file and a pasted script in the chosen folder", async () => {
    createDeskScript({ title: "Elsewhere", folder: "Course" });
    createDeskScript({ title: "Unfiled one" });
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Course 1" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Course");

    fireEvent.click(screen.getByRole("button", { name: "+ New script" }));
    expect(readDeskScripts()[0]).toMatchObject({ title: "Untitled script", folder: "Course" });
    cleanup();

    mount();
    fireEvent.click(screen.getByRole("button", { name: "Course 2" }));
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    const file = new NodeFile(["Imported\n\nText."], "a.txt", { type: "text/plain" });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(async () => {
      fireEvent.change(input);
    });
    await vi.waitFor(() => expect(readDeskScripts()[0]).toMatchObject({ title: "Imported", body: "Text.", folder: "Course" }));
    cleanup();

    mount();
    fireEvent.click(screen.getByRole("button", { name: "Course 3" }));
    fireEvent.click(screen.getByRole("button", { name: "Import ▾" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Paste plain text/ }));
    const dialog = await screen.findByRole("dialog", { name: "Paste plain text" });
    expect(screen.getByRole("button", { name: "Import script" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(screen.getByLabelText("Paste here"), { target: { value: "Pasted title\r\n\r\nPasted   body\u00a0here" } });
    fireEvent.click(screen.getByRole("button", { name: "Import script" }));
    expect(readDeskScripts()[0]).toMatchObject({ title: "Pasted title", body: "Pasted   body here", folder: "Course" });
    expect(dialog.isConnected).toBe(false);
    expect(where).toBe("/app/script/" + readDeskScripts()[0].id);
  });

  it("leaves new things unfiled under all and recent", () => {
    createDeskScript({ title: "One", folder: "Course" });
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Recently edited" }));
    fireEvent.click(screen.getByRole("button", { name: "+ New script" }));
    expect(readDeskScripts()[0].folder).toBe("");
  });

  it("asks before loading the demo library from the address, and cleans the address", async () => {
    createDeskScript({ title: "Mine" });
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    mount("/app?demo=1");
    expect(confirm).toHaveBeenCalledWith("Replace the library with the demo scripts?");
    expect(readDeskScripts().map((s) => s.title)).toEqual(["Mine"]);
    expect(where).toBe("/app");
    cleanup();
    mount("/app?demo=1");
    await waitFor(() => expect(readDeskScripts()).toHaveLength(6));
    expect(where).toBe("/app");
    confirm.mockRestore();
  });
});

describe("search narrowing", () => {
  const WORDS = ["glass", "bed", "layer", "nozzle", "spool", "fan", "Quality", "print"];
  const many: Script[] = Array.from({ length: 600 }, (_, i) => ({
    id: "n" + i,
    title: "Script " + i,
    folder: i % 2 ? "Course" : "",
    tags: [],
    body: Array.from({ length: 30 }, (_, w) => WORDS[(i * 7 + w * 3) % WORDS.length] + (w === 10 ? " mark" + i : "")).join(" "),
    createdAt: 1,
    updatedAt: 1000 + i,
  }));

  test.each([
    ["typing on", ["m", "ma", "mar", "mark", "mark1", "mark12", "mark123"]],
    ["deleting back", ["mark12", "mark1", "mark", "m", ""]],
    ["changing course", ["gla", "glass", "fan", "fa", "QUAL", "quality bed"]],
    ["held in titles only", ["s", "script 1", "script 12"]],
    ["typed, deleted back and typed again", ["mar", "mark1", "mark12", "mark1", "mark", "mark3", "mark", "mark 3", "m"]],
  ])("%s gives what a full search gives at every keystroke", (_name, queries) => {
    const base = filteredScripts(many, "all", null);
    let previous: SearchResult | null = null;
    let trail: SearchResult[] = [];
    for (const q of queries) {
      const full = visibleScripts(many, "all", null, q).map((s) => s.id);
      previous = searchScripts(base, q, previous);
      expect(previous.list.map((s) => s.id)).toEqual(full);
      trail = searchAlong(base, q, trail);
      expect(trail[trail.length - 1].list.map((s) => s.id)).toEqual(full);
    }
  });

  test("a key deleted back takes the result it had while typed; a new base is searched whole", () => {
    const all = filteredScripts(many, "all", null);
    const typed = ["m", "ma", "mar", "mark", "mark1", "mark12"].reduce<SearchResult[]>(
      (trail, q) => searchAlong(all, q, trail),
      [],
    );
    const back = searchAlong(all, "mark1 ", typed);
    expect(back).toHaveLength(5);
    expect(back[4]).toBe(typed[4]);
    const course = filteredScripts(many, "f:Course", null);
    const other = searchAlong(course, "mark1", typed);
    expect(other).toHaveLength(1);
    expect(other[0].list.map((s) => s.id)).toEqual(visibleScripts(many, "f:Course", null, "mark1").map((s) => s.id));
  });

  test("a new base is searched whole, not through the last result", () => {
    const all = filteredScripts(many, "all", null);
    const course = filteredScripts(many, "f:Course", null);
    const first = searchScripts(course, "mark1");
    const second = searchScripts(all, "mark12", first);
    expect(second.list.map((s) => s.id)).toEqual(visibleScripts(many, "all", null, "mark12").map((s) => s.id));
    expect(second.list.some((s) => s.folder === "")).toBe(true);
  });
});
