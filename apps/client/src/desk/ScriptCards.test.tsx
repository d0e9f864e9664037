// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { REFUSED_KEY } from "../account/refusals";
import { writeStored } from "../lib/stored";
import { LibraryPage } from "./LibraryPage";
import { CARDS_PER_STEP, FIRST_CARDS, placeChildren } from "./ScriptCards";
import { DESK_KEYS, createDeskScript, saveDeskScript } from "./store";

afterEach(cleanup);
beforeEach(() => {
  writeStored(DESK_KEYS.scripts, []);
  writeStored(DESK_KEYS.folders, []);
  writeStored(DESK_KEYS.view, "grid");
});

describe("placeChildren", () => {
  test.each([
    ["narrow in the middle and at the ends", "abcdef", "bce"],
    ["widen back", "bce", "abcdef"],
    ["move the last to the front", "abcd", "dabc"],
    ["reverse", "abcd", "dcba"],
    ["nothing in common", "abc", "xyz"],
    ["from empty", "", "abc"],
    ["to empty", "abc", ""],
  ])("%s", (_name, from, to) => {
    const nodes = new Map([..."abcdefxyz"].map((k) => [k, Object.assign(document.createElement("i"), { id: k })]));
    const box = document.createElement("div");
    box.append(...[...from].map((k) => nodes.get(k)!));
    placeChildren(
      box,
      [...to].map((k) => nodes.get(k)!),
    );
    // The same elements, not copies, in the wanted order.
    expect([...box.children].map((e) => e.id).join("")).toBe(to);
    [...to].forEach((k, i) => expect(box.children[i]).toBe(nodes.get(k)));
  });

  test.each([
    // from, to, limit, what the box holds after the first screen
    ["the first screen narrowed, the cards after it left for later", "abcdefxyz", "bcey", 2, "bcdefxyz"],
    ["all wanted placed, as many after them taken away", "abcdefxyz", "bc", 2, "bcfxyz"],
    ["few enough to finish at once", "abcd", "b", 3, "b"],
  ])("with a limit: %s", (_name, from, to, limit, first) => {
    const nodes = new Map([..."abcdefxyz"].map((k) => [k, Object.assign(document.createElement("i"), { id: k })]));
    const box = document.createElement("div");
    box.append(...[...from].map((k) => nodes.get(k)!));
    const wanted = [...to].map((k) => nodes.get(k)!);
    expect(placeChildren(box, wanted, limit)).toBe(first === to);
    expect([...box.children].map((e) => e.id).join("")).toBe(first);
    expect(placeChildren(box, wanted)).toBe(true);
    expect([...box.children].map((e) => e.id).join("")).toBe(to);
  });
});

let where = "";
function Where() {
  where = useLocation().pathname;
  return null;
}

const mount = () =>
  render(
    <MemoryRouter initialEntries={["/app"]}>
      <Routes>
        <Route path="/app" element={<LibraryPage />} />
        <Route path="/app/script/:id" element={<p>editor</p>} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );

const cardOf = (title: string) => screen.getByText(title).closest(".dk-card") as HTMLElement;
const actionsOf = (title: string) => within(cardOf(title)).getByRole("button", { name: "Script actions" });

describe("cards", () => {
  test("a card opens on a click or on Enter when focused; its actions button opens only the menu", () => {
    const glass = createDeskScript({ title: "Glass bed", body: "A glass bed." });
    createDeskScript({ title: "Fan duct", body: "Cooling." });
    mount();
    fireEvent.keyDown(actionsOf("Glass bed"), { key: "Enter" });
    expect(where).toBe("/app");

    fireEvent.click(actionsOf("Glass bed"));
    expect(where).toBe("/app");
    expect(cardOf("Glass bed").querySelector('[role="menu"]')).toBeTruthy();
    fireEvent.click(screen.getByRole("menuitem", { name: "Edit tags" }));
    expect(screen.getByPlaceholderText("tags, comma separated")).toBeTruthy();
    expect(where).toBe("/app");
    fireEvent.mouseLeave(cardOf("Glass bed"));
    expect(screen.queryByRole("menu")).toBeNull();

    // A menu left open goes with its card when the search hides it, and stays shut when it comes back.
    fireEvent.click(actionsOf("Glass bed"));
    const search = screen.getByPlaceholderText("Search scripts");
    fireEvent.change(search, { target: { value: "cool" } });
    expect(screen.queryByText("Glass bed")).toBeNull();
    fireEvent.change(search, { target: { value: "" } });
    expect(cardOf("Glass bed").querySelector('[role="menu"]')).toBeNull();

    // A search that matches nothing keeps the built cards for when it is taken back.
    const card = cardOf("Glass bed");
    fireEvent.change(search, { target: { value: "no such words" } });
    expect(screen.getByText("No scripts match. Try another search or filter.")).toBeTruthy();
    expect(document.querySelectorAll(".dk-card")).toHaveLength(0);
    expect((document.querySelector(".dk-grid") as HTMLElement).hidden).toBe(true);
    fireEvent.change(search, { target: { value: "" } });
    expect(cardOf("Glass bed")).toBe(card);
    expect(screen.queryByText("No scripts match. Try another search or filter.")).toBeNull();

    fireEvent.keyDown(cardOf("Glass bed"), { key: "Enter" });
    expect(where).toBe("/app/script/" + glass.id);
  });

  test("a script the server refused carries its reason on its card and row until it goes", () => {
    createDeskScript({ title: "Fine", body: "Synced." });
    const long = createDeskScript({ title: "Huge", body: "Too long." });
    mount();
    const fine = cardOf("Fine");
    const reason = '"body" is too long.';
    act(() => void writeStored(REFUSED_KEY, { [long.id]: { updatedAt: long.updatedAt, reason } }));
    expect(cardOf("Huge").querySelector(".dk-card-refused")!.textContent).toBe('Not synced: "body" is too long.');
    // The other cards are not drawn again.
    expect(cardOf("Fine")).toBe(fine);
    expect(fine.querySelector(".dk-card-refused")).toBeNull();
    act(() => void writeStored(DESK_KEYS.view, "list"));
    const row = screen.getByText("Huge").closest(".dk-row")!;
    expect(row.querySelector(".dk-card-refused")!.textContent).toBe('Not synced: "body" is too long.');
    act(() => void writeStored(REFUSED_KEY, undefined));
    expect(document.querySelector(".dk-card-refused")).toBeNull();
  });

  test("a focused card keeps the focus when its script changes", () => {
    const one = createDeskScript({ title: "One", body: "First." });
    createDeskScript({ title: "Two", body: "Second." });
    mount();
    cardOf("One").focus();
    act(() => void saveDeskScript({ ...one, title: "One, renamed" }));
    expect(document.activeElement).toBe(cardOf("One, renamed"));
  });

  test("a click anywhere on a card or a list row opens it", () => {
    const one = createDeskScript({ title: "One", folder: "Course", body: "First." });
    const two = createDeskScript({ title: "Two", body: "Second." });
    mount();
    fireEvent.click(screen.getByText("First."));
    expect(where).toBe("/app/script/" + one.id);
    cleanup();

    mount();
    fireEvent.click(screen.getByRole("button", { name: "List" }));
    expect(
      screen
        .getAllByRole("listitem")
        .map((r) => r.querySelector(".dk-row-title")?.textContent)
        .sort(),
    ).toEqual(["One", "Two"]);
    expect(document.querySelector(".dk-card")).toBeNull();
    fireEvent.click(screen.getByText("COURSE"));
    expect(where).toBe("/app/script/" + one.id);
    cleanup();

    mount();
    fireEvent.keyDown(screen.getByText("Two").closest('[role="listitem"]')!, { key: "Enter" });
    expect(where).toBe("/app/script/" + two.id);
  });
});

describe("a long list", () => {
  const many = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      id: "m" + i,
      title: "Script " + i,
      folder: "",
      tags: [],
      body: "Words of script " + i + ".",
      createdAt: 1,
      updatedAt: 10_000 - i,
    }));

  test("paints its first cards at once and the rest a step at a time, in order", async () => {
    writeStored(DESK_KEYS.scripts, many(FIRST_CARDS + 2 * CARDS_PER_STEP + 7));
    const { container } = mount();
    const titles = () => [...container.querySelectorAll(".dk-card-title")].map((e) => e.textContent);
    expect(titles()).toHaveLength(FIRST_CARDS);
    await waitFor(() => expect(titles()).toHaveLength(FIRST_CARDS + 2 * CARDS_PER_STEP + 7));
    expect(titles()).toEqual(many(FIRST_CARDS + 2 * CARDS_PER_STEP + 7).map((s) => s.title));
  });

  test("a synced version alone keeps every drawn card, and an edit redraws only its own", async () => {
    const list = many(300);
    writeStored(DESK_KEYS.scripts, list);
    const { container } = mount();
    const cards = () => [...container.querySelectorAll(".dk-card")];
    await waitFor(() => expect(cards()).toHaveLength(300));
    const before = cards();
    act(
      () =>
        void writeStored(
          DESK_KEYS.scripts,
          list.map((s) => ({ ...s, version: 4 })),
        ),
    );
    expect(cards()).toHaveLength(300);
    cards().forEach((card, i) => expect(card).toBe(before[i]));
    act(
      () =>
        void writeStored(
          DESK_KEYS.scripts,
          list.map((s, i) => (i === 5 ? { ...s, title: "Renamed" } : s)),
        ),
    );
    const after = cards();
    expect(after.filter((card, i) => card !== before[i])).toHaveLength(1);
    expect(after[5].querySelector(".dk-card-title")!.textContent).toBe("Renamed");
  });
});
