// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

vi.mock("../account/auth", async (orig) => ({
  ...(await orig<typeof import("../account/auth")>()),
  requestPairCode: vi.fn(),
}));

import { requestPairCode, setAuth } from "../account/auth";
import { writeStored } from "../lib/stored";
import type { LinkTransport } from "../link/bus";
import { getDeskLink, readDeskDevices, resetDeskLinkForTests } from "./link";
import { DESK_DEVICES_KEY, type Device } from "../link/device";
import type { LinkMessage } from "../link/messages";
import { PairDialog } from "./PairDialog";

const T0 = 1_700_000_000_000;
const READER: Device = { id: "r1", name: "Kitchen iPad", kind: "tablet", model: "iPad", appVersion: "1.0.0" };

let sent: LinkMessage[] = [];
let n = 0;

function open() {
  const bus = getDeskLink();
  const transport: LinkTransport = { setHandler: () => {}, send: (t) => sent.push(JSON.parse(t)) };
  bus.addRemote(transport);
  return render(<PairDialog onClose={() => {}} />);
}

const deliver = (fields: Record<string, unknown>) =>
  act(() => getDeskLink().receive({ mid: "m" + ++n, ...fields } as unknown as LinkMessage));

const shownCode = () => screen.getByRole("group", { name: /^Pairing code/ }).getAttribute("aria-label")!.replace(/\D/g, "");
const note = () => document.querySelector(".dk-pair-note")!.textContent;
const sentOf = (type: string) => sent.filter((m) => m.type === type);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(T0);
  vi.stubGlobal("BroadcastChannel", undefined);
  writeStored(DESK_DEVICES_KEY, []);
  setAuth(null);
  vi.mocked(requestPairCode).mockReset();
  sent = [];
});

afterEach(() => {
  cleanup();
  resetDeskLinkForTests();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("signed out", () => {
  test("asks to sign in first, and the same-browser choice shows a local code that lives five minutes", () => {
    open();
    screen.getByText("Sign in first.");
    expect(screen.queryByRole("group", { name: /^Pairing code/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Pair another tab in this browser instead" }));
    const first = shownCode();
    expect(first).toMatch(/^\d{6}$/);
    expect(note()).toBe("Works in this browser only. Sign in to pair across networks. Refreshes in 5:00.");
    act(() => vi.advanceTimersByTime(61_000));
    expect(note()).toBe("Works in this browser only. Sign in to pair across networks. Refreshes in 3:59.");
    expect(shownCode()).toBe(first);
    act(() => vi.advanceTimersByTime(239_000));
    expect(note()).toMatch(/Refreshes in 5:00\.$/);
    expect(requestPairCode).not.toHaveBeenCalled();
    screen.getByText("No devices yet. Pair one to sync scripts and go live.");
  });

  test("in the desktop window, which has no other tabs, only signing in is offered", () => {
    vi.stubGlobal("__NORVELA__", { invoke: async () => null, platform: "linux" });
    open();
    screen.getByText("Sign in first.");
    expect(screen.queryByRole("button", { name: "Pair another tab in this browser instead" })).toBeNull();
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
    expect(screen.queryByRole("group", { name: /^Pairing code/ })).toBeNull();
  });

  test("same-browser handshake: a matching request is offered, its confirmation pairs, and a new code is drawn", () => {
    open();
    fireEvent.click(screen.getByRole("button", { name: "Pair another tab in this browser instead" }));
    const code = shownCode();
    const me = getDeskLink();

    deliver({ type: "pair-request", from: "r1", code: code === "000000" ? "000001" : "000000", device: READER });
    expect(sentOf("pair-offer")).toEqual([]);
    // A confirmation without an offer pairs nobody.
    deliver({ type: "pair-confirm", from: "r1", to: me.selfId, device: READER });
    expect(readDeskDevices()).toEqual([]);

    deliver({ type: "pair-request", from: "r1", code, device: READER });
    screen.getByText("Kitchen iPad found.");
    screen.getByText("Waiting for you to confirm on the device…", { exact: false });
    expect(sentOf("pair-offer")).toEqual([expect.objectContaining({ to: "r1", desk: { id: me.selfId, name: me.selfName } })]);

    deliver({ type: "pair-confirm", from: "r1", to: me.selfId, device: READER });
    expect(readDeskDevices()).toEqual([{ ...READER, pairedAt: T0, lastSeen: T0 }]);
    expect(sentOf("pair-done")).toEqual([expect.objectContaining({ to: "r1" })]);
    screen.getByText("Kitchen iPad paired.");
    screen.getByText("Scripts are syncing now.", { exact: false });
    expect(document.querySelector(".dk-pair-device")!.textContent).toContain("iPad · v1.0.0");
    // Each pairing leaves a fresh code (equal only by a one-in-a-million chance).
    expect(note()).toMatch(/Refreshes in 5:00\.$/);
  });
});

describe("signed in", () => {
  beforeEach(() => setAuth({ token: "t", user: { id: "u", email: "me@example.com", name: "Me" } }));

  test("starts on a local code, which still pairs, and switches to the server's when it comes", async () => {
    let answer: (v: { code: string; expiresInSec: number }) => void = () => {};
    vi.mocked(requestPairCode).mockReturnValue(new Promise((ok) => (answer = ok)));
    open();
    const local = shownCode();
    expect(note()).toMatch(/^Works in this browser only\./);
    const me = getDeskLink();
    expect(requestPairCode).toHaveBeenCalledWith({ id: me.selfId, name: me.selfName });
    deliver({ type: "pair-request", from: "r1", code: local, device: READER });
    expect(sentOf("pair-offer")).toHaveLength(1);

    await act(async () => answer({ code: "654321", expiresInSec: 600 }));
    expect(shownCode()).toBe("654321");
    expect(note()).toBe("Works on any network. Code refreshes in 10:00.");
  });

  test("a server refusal leaves the local code", async () => {
    vi.mocked(requestPairCode).mockRejectedValue(new Error("no"));
    open();
    await act(async () => {});
    expect(note()).toMatch(/^Works in this browser only\./);
  });

  test("a reader that claimed the shown server code is announced; one the relay adds by itself is only listed", async () => {
    vi.mocked(requestPairCode).mockResolvedValue({ code: "111222", expiresInSec: 600 });
    open();
    await act(async () => {});
    const me = getDeskLink();
    // A reader of the account, heard on the relay: listed, not announced.
    act(() => writeStored(DESK_DEVICES_KEY, [{ ...READER, pairedAt: T0, lastSeen: T0 }]));
    screen.getByText("Kitchen iPad");
    expect(screen.queryByText("Kitchen iPad paired.")).toBeNull();
    // A wrong code says nothing either.
    deliver({ type: "pair-confirm", from: "r1", to: me.selfId, device: READER, code: "999999" });
    expect(screen.queryByText("Kitchen iPad paired.")).toBeNull();
    deliver({ type: "pair-confirm", from: "r1", to: me.selfId, device: READER, code: "111222" });
    screen.getByText("Kitchen iPad paired.");
    expect(sentOf("pair-done")).toEqual([expect.objectContaining({ to: "r1" })]);
    expect(requestPairCode).toHaveBeenCalledTimes(2);
  });

  test("with a local code a device arriving by itself shows no banner", async () => {
    vi.mocked(requestPairCode).mockRejectedValue(new Error("no"));
    open();
    await act(async () => {});
    act(() => writeStored(DESK_DEVICES_KEY, [{ ...READER, pairedAt: T0, lastSeen: T0 }]));
    expect(screen.queryByText("Kitchen iPad paired.")).toBeNull();
    screen.getByText("Kitchen iPad");
  });
});

describe("device rows", () => {
  test("rename with Enter, Escape ends renaming without closing, Remove unpairs at once", () => {
    writeStored(DESK_DEVICES_KEY, [{ ...READER, pairedAt: T0, lastSeen: T0 - 2 * 3_600_000 }]);
    const onClose = vi.fn();
    getDeskLink().addRemote({ setHandler: () => {}, send: (t) => sent.push(JSON.parse(t)) });
    render(<PairDialog onClose={onClose} />);
    screen.getByText("Last seen 2h ago");

    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    const field = screen.getByRole("textbox", { name: "Device name" });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("textbox", { name: "Device name" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Device name" }), { target: { value: "  Left camera  " } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Device name" }), { key: "Enter" });
    expect(readDeskDevices()[0].name).toBe("Left camera");
    expect(sentOf("rename")).toEqual([expect.objectContaining({ to: "r1", name: "Left camera" })]);

    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(readDeskDevices()).toEqual([]);
    expect(sentOf("unpair")).toEqual([expect.objectContaining({ to: "r1" })]);
    screen.getByText("No devices yet. Pair one to sync scripts and go live.");
  });
});
