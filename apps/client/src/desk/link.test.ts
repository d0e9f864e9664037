// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { writeStored } from "../lib/stored";
import { whenLibraryLoaded } from "../library/scripts";
import type { LinkPeer, LinkTransport } from "../link/bus";
import {
  addDeskDevice,
  getDeskLink,
  getTabletStates,
  pickDevice,
  readDeskDevices,
  renameDevice,
  resetDeskLinkForTests,
  syncConnectedDevices,
  touchDeviceSeen,
  unpairDevice,
} from "./link";
import { DESK_DEVICES_KEY, type Device, type PairedDevice } from "../link/device";
import type { LinkMessage, PrompterState } from "../link/messages";

const T0 = 1_700_000_000_000;

function device(id: string, lastSeen = T0): PairedDevice {
  return { id, name: id + " name", kind: "tablet", model: "Browser", appVersion: "1.0.0", pairedAt: T0, lastSeen };
}

function peer(id: string, state: LinkPeer["state"], lastSeen: number): LinkPeer {
  return { id, name: "", state, lastSeen, downSince: null, attempt: 0, backInSync: null };
}

let sent: LinkMessage[] = [];
let n = 0;

/** The desk link with a transport that records what it sends. */
function link() {
  const bus = getDeskLink();
  const transport: LinkTransport = { setHandler: () => {}, send: (text) => sent.push(JSON.parse(text)) };
  bus.addRemote(transport);
  return bus;
}

const deliver = (fields: Record<string, unknown>, relayed = false) =>
  getDeskLink().receive({ mid: "m" + ++n, ...fields } as unknown as LinkMessage, relayed);

const ping = (from: string, relayed = false, device?: Device) =>
  deliver({ type: "ping", role: "tab", name: from + " name", from, device }, relayed);

function state(fields: Partial<PrompterState>): PrompterState {
  return {
    scriptId: "s1",
    title: "One",
    body: "Hello there.",
    mirror: false,
    flip: false,
    cursor: 0,
    totalTokens: 2,
    paragraph: 0,
    paragraphs: 1,
    mode: "voice",
    wpm: 150,
    fontSize: 46,
    phase: "live",
    elapsedMs: 0,
    readSeconds: 1,
    ...fields,
  };
}

beforeEach(async () => {
  // The desk sends its library once it has been read from the device.
  await whenLibraryLoaded();
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  // No broadcast channel: the bus neither ticks nor pings by itself.
  vi.stubGlobal("BroadcastChannel", undefined);
  writeStored(DESK_DEVICES_KEY, []);
  writeStored("norvela.desk.scripts", []);
  writeStored("norvela.desk.deleted", []);
  sent = [];
});

afterEach(() => {
  resetDeskLinkForTests();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("pickDevice", () => {
  const a = device("a", T0 - 5000);
  const b = device("b", T0 - 1000);
  const c = device("c", T0 - 3000);
  test.each([
    ["no devices", [], {}, null],
    ["one never heard from", [a], {}, "a"],
    ["newest stored lastSeen when none is connected", [a, b, c], {}, "b"],
    ["a connected device beats one seen later", [a, b], { a: peer("a", "connected", T0 - 4000) }, "a"],
    ["the live lastSeen beats the stored one", [a, b], { a: peer("a", "offline", T0) }, "a"],
    [
      "among connected ones, the latest seen",
      [a, b, c],
      { a: peer("a", "connected", T0 - 10), c: peer("c", "connected", T0 - 5), b: peer("b", "reconnecting", T0) },
      "c",
    ],
  ] as const)("%s", (_name, devices, peers, want) => {
    expect(pickDevice([...devices], peers as Record<string, LinkPeer>)?.id ?? null).toBe(want);
  });
});

describe("seen times", () => {
  test.each([
    [29_999, T0],
    [30_000, T0],
    [30_001, T0 + 30_001],
  ])("a message %i ms after the stored lastSeen stores %i", (later, want) => {
    writeStored(DESK_DEVICES_KEY, [device("r1", T0)]);
    touchDeviceSeen("r1", T0 + later);
    expect(readDeskDevices()[0].lastSeen).toBe(want);
  });

  test("an unknown id writes nothing", () => {
    writeStored(DESK_DEVICES_KEY, [device("r1", T0)]);
    touchDeviceSeen("other", T0 + 60_000);
    expect(readDeskDevices()).toEqual([device("r1", T0)]);
  });

  test("a reader back after 40 s gets the whole library and its lastSeen moves to now", () => {
    const bus = link();
    writeStored(DESK_DEVICES_KEY, [device("r1", T0)]);
    writeStored("norvela.desk.scripts", [{ id: "s1", title: "One" }]);
    writeStored("norvela.desk.deleted", ["gone"]);
    ping("r1");
    expect(sent).toEqual([expect.objectContaining({ type: "sync", to: "r1", scripts: [{ id: "s1", title: "One" }], deleted: ["gone"] })]);
    sent = [];
    vi.setSystemTime(T0 + 40_000);
    bus.tick(); // silent: reconnecting
    bus.tick(); // and down for over 30 s: offline
    expect(bus.peer("r1")!.state).toBe("offline");
    ping("r1");
    expect(sent.filter((m) => m.type !== "ping").map((m) => [m.type, m.to])).toEqual([["sync", "r1"]]);
    expect(readDeskDevices()[0].lastSeen).toBe(T0 + 40_000);
  });
});

describe("reader states", () => {
  test("an empty body for the same script keeps the cached body; another script replaces it whole; null is stored", () => {
    link();
    deliver({ type: "state", from: "r1", state: state({ cursor: 1 }) });
    deliver({ type: "state", from: "r1", state: state({ cursor: 2, body: "" }) });
    expect(getTabletStates().r1).toMatchObject({ cursor: 2, body: "Hello there." });
    const before = getTabletStates();
    deliver({ type: "state", from: "r1", state: state({ scriptId: "s2", body: "" }) });
    expect(getTabletStates()).not.toBe(before);
    expect(getTabletStates().r1).toMatchObject({ scriptId: "s2", body: "" });
    deliver({ type: "state", from: "r1", state: null });
    expect(getTabletStates().r1).toBeNull();
  });

  test("a prompter reopened on the same script gets its body back after a null state", () => {
    link();
    deliver({ type: "state", from: "r1", state: state({}) });
    deliver({ type: "state", from: "r1", state: null });
    deliver({ type: "state", from: "r1", state: state({ cursor: 3, body: "" }) });
    expect(getTabletStates().r1).toMatchObject({ cursor: 3, body: "Hello there." });
    deliver({ type: "state", from: "r1", state: null });
    deliver({ type: "state", from: "r1", state: state({ scriptId: "other", body: "" }) });
    expect(getTabletStates().r1).toMatchObject({ scriptId: "other", body: "" });
  });

  test("a state refreshes the stored lastSeen of its paired sender", () => {
    link();
    writeStored(DESK_DEVICES_KEY, [device("r1", T0 - 60_000)]);
    deliver({ type: "state", from: "r1", state: state({}) });
    expect(readDeskDevices()[0].lastSeen).toBe(T0);
  });
});

describe("the device list", () => {
  test("a reader of the account heard on the relay is added and gets the library; a desk or a foreign record is not", () => {
    const bus = link();
    const reader: Device = { id: "r9", name: "Kitchen iPad", kind: "tablet", model: "iPad", appVersion: "1.0.0" };
    ping("r9", false, reader); // same browser: no automatic pairing
    deliver({ type: "ping", role: "desk", name: "Other desk", from: "d2", device: { ...reader, id: "d2" } }, true);
    ping("r8", true, { ...reader, id: "someone-else" });
    expect(readDeskDevices()).toEqual([]);

    ping("r9", true, reader);
    expect(readDeskDevices()).toEqual([{ ...reader, pairedAt: T0, lastSeen: T0 }]);
    expect(bus.isConnected("r9")).toBe(true);
    expect(sent.map((m) => [m.type, m.to])).toEqual([["sync", "r9"]]);
  });

  test("a new pairing goes to the front and replaces an older entry of the same id", () => {
    writeStored(DESK_DEVICES_KEY, [device("a"), device("b")]);
    vi.setSystemTime(T0 + 5);
    addDeskDevice({ id: "b", name: "B again", kind: "phone", model: "iPhone", appVersion: "1.0.0" });
    expect(readDeskDevices().map((d) => [d.id, d.name, d.pairedAt])).toEqual([
      ["b", "B again", T0 + 5],
      ["a", "a name", T0],
    ]);
  });

  test("unpairing sends a raw unpair even while muted, removes the device and forgets its peer", () => {
    const bus = link();
    writeStored(DESK_DEVICES_KEY, [device("r1")]);
    ping("r1");
    sent = [];
    bus.simulateDrop(10_000);
    unpairDevice("r1");
    expect(sent).toEqual([expect.objectContaining({ type: "unpair", to: "r1" })]);
    expect(readDeskDevices()).toEqual([]);
    expect(bus.peer("r1")).toBeUndefined();
  });

  test("an unpair from the reader removes it from the list", () => {
    link();
    writeStored(DESK_DEVICES_KEY, [device("r1"), device("r2")]);
    deliver({ type: "unpair", from: "r1", to: getDeskLink().selfId });
    expect(readDeskDevices().map((d) => d.id)).toEqual(["r2"]);
  });

  test("renaming stores the name and tells the reader", () => {
    link();
    writeStored(DESK_DEVICES_KEY, [device("r1")]);
    renameDevice("r1", "Studio left");
    expect(readDeskDevices()[0].name).toBe("Studio left");
    expect(sent).toEqual([expect.objectContaining({ type: "rename", to: "r1", name: "Studio left" })]);
  });

  test("syncConnectedDevices sends only to connected readers", () => {
    link();
    writeStored(DESK_DEVICES_KEY, [device("r1"), device("r2")]);
    ping("r1");
    sent = [];
    syncConnectedDevices();
    expect(sent.map((m) => [m.type, m.to])).toEqual([["sync", "r1"]]);
  });
});
