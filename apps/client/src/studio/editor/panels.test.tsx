// @vitest-environment jsdom
// The add-a-take dialog against a real (fake-indexeddb) Studio store.
import "fake-indexeddb/auto";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deleteTake, listTakes, putTake } from "../../record/studioDb";
import { makeTake } from "../plan/testing.testkit";
import { AddTakeDialog } from "./panels";

beforeEach(async () => {
  for (const t of await listTakes()) await deleteTake(t.id);
});
afterEach(cleanup);

describe("add-a-take dialog", () => {
  it("offers the finished takes that aren't in the edit, with date and length, and picks one", async () => {
    await putTake({ ...makeTake({ duration: 83 }), id: "free", title: "Second try", createdAt: 2 });
    await putTake({ ...makeTake(), id: "used", title: "In the edit", createdAt: 3 });
    await putTake({ ...makeTake(), id: "busy", title: "Still recording", status: "recording", createdAt: 1 });
    const pick = vi.fn();
    render(<AddTakeDialog inEdit={new Set(["used"])} pick={pick} onClose={() => {}} />);
    // The store is read after the first paint, which can take a while on a busy machine.
    const button = await screen.findByRole("button", { name: /Second try/ }, { timeout: 5000 });
    expect(button.textContent).toMatch(/^Second try.+ · 01:23$/);
    expect(screen.queryByText("In the edit")).toBeNull();
    expect(screen.queryByText("Still recording")).toBeNull();
    expect(screen.getByRole("heading").textContent).toBe("Add a take");
    fireEvent.click(button);
    expect(pick).toHaveBeenCalledWith(expect.objectContaining({ id: "free" }));
  });

  it("says when there is nothing to add, and closes by Close or a press outside", async () => {
    const onClose = vi.fn();
    render(<AddTakeDialog inEdit={new Set()} pick={() => {}} onClose={onClose} />);
    expect(await screen.findByText("No other takes on this device. Record one on the prompter first.", {}, { timeout: 5000 })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.pointerDown(document.querySelector(".st-scrim")!);
    fireEvent.pointerDown(screen.getByRole("dialog"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
