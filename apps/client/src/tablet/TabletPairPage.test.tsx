// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

vi.mock("../account/auth", async (orig) => ({
  ...(await orig<typeof import("../account/auth")>()),
  claimPairCode: vi.fn(),
}));

import { claimPairCode } from "../account/auth";
import { readTabletPairing, setTabletPairing } from "./store";
import { getTabletLink } from "./link";
import type { LinkMessage } from "../link/messages";
import { TabletPairPage } from "./TabletPairPage";

let sent: LinkMessage[] = [];
let n = 0;

beforeAll(() => {
  vi.stubGlobal("BroadcastChannel", undefined);
  getTabletLink().addRemote({ setHandler: () => {}, send: (t) => sent.push(JSON.parse(t)) });
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  setTabletPairing(null);
  vi.mocked(claimPairCode).mockReset();
  sent = [];
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function page(path = "/prompter/pair") {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/prompter/pair" element={<TabletPairPage />} />
        <Route path="/prompter" element={<p>scripts home</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

const box = (i: number) => screen.getByRole("textbox", { name: "Digit " + i }) as HTMLInputElement;
const digits = () => [1, 2, 3, 4, 5, 6].map((i) => box(i).value).join("");
const deliver = (fields: Record<string, unknown>) =>
  act(() => getTabletLink().receive({ mid: "m" + ++n, to: getTabletLink().selfId, ...fields } as unknown as LinkMessage));
const flush = () => act(async () => {});

describe("entering a code", () => {
  test("typing moves along the boxes and the sixth digit submits once, even when submitted again meanwhile", async () => {
    vi.mocked(claimPairCode).mockReturnValue(new Promise(() => {}));
    page();
    expect(document.activeElement).toBe(box(1));
    screen.getByText("Same Wi-Fi not required.");
    for (const [i, d] of [..."12345"].entries()) fireEvent.change(box(i + 1), { target: { value: d } });
    expect(document.activeElement).toBe(box(6));
    fireEvent.change(box(6), { target: { value: "6" } });
    screen.getByText("Looking for your desktop…");
    fireEvent.change(box(6), { target: { value: "" } });
    fireEvent.change(box(6), { target: { value: "6" } });
    await flush();
    expect(claimPairCode).toHaveBeenCalledTimes(1);
    expect(claimPairCode).toHaveBeenCalledWith("123456");
  });

  test("a paste with a blank among the digits fills all six and submits them", async () => {
    vi.mocked(claimPairCode).mockResolvedValue(null);
    page();
    fireEvent.paste(box(4), { clipboardData: { getData: () => "482 913" } });
    expect(digits()).toBe("482913");
    await flush();
    expect(claimPairCode).toHaveBeenCalledWith("482913");
  });

  test("backspace in an empty box goes back one", () => {
    page();
    fireEvent.change(box(1), { target: { value: "7" } });
    expect(document.activeElement).toBe(box(2));
    fireEvent.keyDown(box(2), { key: "Backspace" });
    expect(document.activeElement).toBe(box(1));
  });

  test("a five-digit code in the address fills and submits nothing; six digits do", async () => {
    page("/prompter/pair?code=12345");
    expect(digits()).toBe("");
    await flush();
    expect(claimPairCode).not.toHaveBeenCalled();
    cleanup();
    vi.mocked(claimPairCode).mockResolvedValue({ id: "desk1", name: "Mac" });
    page("/prompter/pair?code=654321");
    expect(digits()).toBe("654321");
    await flush();
    expect(claimPairCode).toHaveBeenCalledWith("654321");
  });
});

describe("claiming", () => {
  test("a server claim stores the pairing, shows done and returns to the scripts after 1.2 s", async () => {
    vi.mocked(claimPairCode).mockResolvedValue({ id: "desk1", name: "Mac" });
    page("/prompter/pair?code=654321");
    await flush();
    expect(readTabletPairing()).toEqual({ deskId: "desk1", deskName: "Mac", lastSync: 0 });
    screen.getByText("PAIRED");
    expect(screen.getByText(/^Paired with/).textContent).toBe("Paired with Mac. Syncing scripts…");
    expect(sent.filter((m) => m.type === "pair-request")).toEqual([]);
    act(() => vi.advanceTimersByTime(1199));
    expect(screen.queryByText("scripts home")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    screen.getByText("scripts home");
  });

  test("a failed claim asks this browser's desk, and says so when none answers in 3 s", async () => {
    vi.mocked(claimPairCode).mockRejectedValue(new Error("That code has expired."));
    page("/prompter/pair?code=111222");
    await flush();
    expect(sent.filter((m) => m.type === "pair-request")).toEqual([
      expect.objectContaining({ code: "111222", device: expect.objectContaining({ id: getTabletLink().selfId }) }),
    ]);
    expect(sent.find((m) => m.type === "pair-request")!.to).toBeUndefined();
    act(() => vi.advanceTimersByTime(3000));
    screen.getByText("No desktop found with that code. Check the code and that the pairing window is open.");
    expect(box(1).disabled).toBe(false);
  });

  test("an offer asks to confirm; Pair stores the pairing before the desk's done arrives", async () => {
    vi.mocked(claimPairCode).mockResolvedValue(null);
    page("/prompter/pair?code=111222");
    await flush();
    deliver({ type: "pair-offer", from: "desk9", desk: { id: "desk9", name: "Studio Mac" } });
    expect(screen.getByText(/^Pair this/).textContent).toMatch(/^Pair this (tablet|phone) with Studio Mac\?$/);
    fireEvent.click(screen.getByRole("button", { name: "Pair" }));
    expect(readTabletPairing()).toEqual({ deskId: "desk9", deskName: "Studio Mac", lastSync: 0 });
    expect(sent.filter((m) => m.type === "pair-confirm")).toEqual([expect.objectContaining({ to: "desk9" })]);
    // Only the desk that was confirmed can finish.
    deliver({ type: "pair-done", from: "someone" });
    expect(screen.queryByText("PAIRED")).toBeNull();
    deliver({ type: "pair-done", from: "desk9" });
    screen.getByText("PAIRED");
    act(() => vi.advanceTimersByTime(1200));
    screen.getByText("scripts home");
  });

  test("an offer nobody asked for is ignored; Cancel goes back to the boxes", async () => {
    vi.mocked(claimPairCode).mockResolvedValue(null);
    page();
    deliver({ type: "pair-offer", from: "desk9", desk: { id: "desk9", name: "Stranger" } });
    expect(screen.queryByText(/^Pair this/)).toBeNull();
    fireEvent.change(box(1), { target: { value: "999888" } });
    await flush();
    deliver({ type: "pair-offer", from: "desk9", desk: { id: "desk9", name: "Studio Mac" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    screen.getByText("Same Wi-Fi not required.");
    expect(readTabletPairing()).toBeNull();
  });
});

test("paired: the card names the desk, and Unpair tells it and forgets it", () => {
  setTabletPairing({ deskId: "desk1", deskName: "Mac", lastSync: 5 });
  page();
  expect(screen.getByText(/^Paired with/).textContent).toBe("Paired with Mac");
  fireEvent.click(screen.getByRole("button", { name: "Unpair" }));
  expect(sent.filter((m) => m.type === "unpair")).toEqual([expect.objectContaining({ to: "desk1" })]);
  expect(readTabletPairing()).toBeNull();
  expect(screen.queryByText(/^Paired with/)).toBeNull();
});
