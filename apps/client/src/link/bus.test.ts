import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { EMPTY_LINK_SNAPSHOT, LINK_CHANNEL, LinkBus, type LinkTransport } from "./bus";
import type { LinkMessage } from "./messages";

// A same-thread stand-in for the browser's channel: delivers synchronously to
// every other channel of the same name, as a structured clone.
class FakeChannel {
  static all: FakeChannel[] = [];
  onmessage: ((ev: MessageEvent) => void) | null = null;
  closed = false;
  posted: unknown[] = [];
  constructor(readonly name: string) {
    FakeChannel.all.push(this);
  }
  postMessage(data: unknown) {
    this.posted.push(data);
    for (const c of FakeChannel.all) {
      if (c !== this && !c.closed && c.name === this.name)
        c.onmessage?.({ data: structuredClone(data) } as MessageEvent);
    }
  }
  close() {
    this.closed = true;
  }
}

const buses: LinkBus[] = [];
function makeBus(role: "desk" | "tab", id: string, allowed: () => string[]) {
  const bus = new LinkBus(role, id, id + "-name", allowed);
  buses.push(bus);
  return bus;
}

function channelOf(bus: LinkBus): FakeChannel {
  return FakeChannel.all[buses.indexOf(bus)];
}

function fakeTransport() {
  const sent: string[] = [];
  let handler: (text: string) => void = () => {};
  const t: LinkTransport & { sent: string[]; deliver(text: string): void } = {
    sent,
    setHandler: (h) => (handler = h),
    send: (text) => sent.push(text),
    deliver: (text) => handler(text),
  };
  return t;
}

let n = 0;
function msg(fields: Record<string, unknown>): LinkMessage {
  return { mid: `m${++n}`, ...fields } as unknown as LinkMessage;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  FakeChannel.all = [];
  vi.stubGlobal("BroadcastChannel", FakeChannel);
});

afterEach(() => {
  for (const b of buses.splice(0)) b.destroy();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("peer states", () => {
  test("reconnecting after more than 3 s, one attempt per further 3 s, offline after 30 s", () => {
    const bus = makeBus("tab", "tab1", () => ["desk1"]);
    bus.receive(msg({ type: "ping", role: "desk", name: "Mac", from: "desk1" }));
    expect(bus.peer("desk1")).toMatchObject({ state: "connected", name: "Mac", attempt: 0 });

    vi.advanceTimersByTime(3000); // exactly 3 s of silence: not yet
    expect(bus.peer("desk1")!.state).toBe("connected");
    vi.advanceTimersByTime(500);
    expect(bus.peer("desk1")).toMatchObject({ state: "reconnecting", attempt: 1, downSince: 1_000_000 });
    vi.advanceTimersByTime(2000); // 5.5 s
    expect(bus.peer("desk1")!.attempt).toBe(1);
    vi.advanceTimersByTime(500); // 6 s
    expect(bus.peer("desk1")!.attempt).toBe(2);
    vi.advanceTimersByTime(3000); // 9 s
    expect(bus.peer("desk1")!.attempt).toBe(3);
    vi.advanceTimersByTime(21000); // exactly 30 s
    expect(bus.peer("desk1")!.state).toBe("reconnecting");
    vi.advanceTimersByTime(500);
    expect(bus.peer("desk1")!.state).toBe("offline");
    expect(bus.getSnapshot().peers.desk1.state).toBe("offline");
  });

  test("a message after 10 s of silence brings the peer back in sync, which clears 3 s later", () => {
    const bus = makeBus("tab", "tab1", () => ["desk1"]);
    const connects: [string, boolean][] = [];
    bus.onConnect((id, again) => connects.push([id, again]));
    bus.receive(msg({ type: "ping", role: "desk", name: "Mac", from: "desk1" }));
    expect(connects).toEqual([["desk1", false]]);
    vi.advanceTimersByTime(10000);
    expect(bus.peer("desk1")!.state).toBe("reconnecting");

    const got: LinkMessage[] = [];
    bus.on((m) => got.push(m));
    bus.receive(msg({ type: "remove", id: "s1", from: "desk1" }));
    expect(got).toHaveLength(1);
    const p = bus.peer("desk1")!;
    expect(p).toMatchObject({ state: "connected", attempt: 0, downSince: null, name: "Mac" });
    expect(p.backInSync!.downMs).toBe(10000);
    expect(connects).toEqual([
      ["desk1", false],
      ["desk1", true],
    ]);
    vi.advanceTimersByTime(3000);
    expect(bus.peer("desk1")!.backInSync).not.toBeNull();
    vi.advanceTimersByTime(500);
    expect(bus.peer("desk1")!.backInSync).toBeNull();
  });

  test("a peer no longer allowed goes at the next tick; forget drops it at once", () => {
    let allowed = ["d1", "d2"];
    const bus = makeBus("tab", "tab1", () => allowed);
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "d1" }));
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "d2" }));
    allowed = ["d2"];
    expect(bus.peer("d1")).toBeDefined();
    vi.advanceTimersByTime(500);
    expect(bus.peer("d1")).toBeUndefined();
    bus.forget("d2");
    expect(bus.getSnapshot().peers).toEqual({});
    expect(bus.peer("")).toBeUndefined();
  });

  test("retryNow counts an attempt on every peer that is down and pings at once", () => {
    const bus = makeBus("tab", "tab1", () => ["d1", "d2"]);
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "d1" }));
    vi.advanceTimersByTime(3500);
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "d2" }));
    const posted = channelOf(bus).posted.length;
    const before = bus.getSnapshot();
    bus.retryNow();
    expect(bus.peer("d1")!.attempt).toBe(2);
    expect(bus.peer("d2")!.attempt).toBe(0);
    expect(channelOf(bus).posted.length).toBe(posted + 1);
    expect(bus.getSnapshot()).not.toBe(before);
  });
});

describe("acceptance", () => {
  test("own messages, messages for another device and pings of the same role are dropped", () => {
    const bus = makeBus("tab", "tab1", () => ["desk1", "tab2"]);
    const got: LinkMessage[] = [];
    bus.on((m) => got.push(m));
    bus.receive(msg({ type: "upsert", from: "tab1" }));
    bus.receive(msg({ type: "upsert", from: "desk1", to: "tab9" }));
    bus.receive(msg({ type: "ping", role: "tab", name: "x", from: "tab2" }));
    bus.receive(null);
    expect(got).toEqual([]);
    expect(bus.peer("tab2")).toBeUndefined();
    bus.receive(msg({ type: "upsert", from: "desk1", to: "tab1" }));
    bus.receive(msg({ type: "upsert", from: "desk1" }));
    expect(got).toHaveLength(2);
  });

  test("the same message on the channel and the relay is handled once; the seen set is cut to the latest 1000", () => {
    const desk = makeBus("desk", "desk1", () => ["tab1"]);
    const tab = makeBus("tab", "tab1", () => ["desk1"]);
    const relay = fakeTransport();
    tab.addRemote(relay);
    const got: LinkMessage[] = [];
    tab.on((m) => got.push(m));
    const deskRelay = fakeTransport();
    desk.addRemote(deskRelay);
    desk.send({ type: "remove", to: "tab1", id: "s1" });
    expect(got).toHaveLength(1);
    const frame = deskRelay.sent.at(-1)!;
    expect(JSON.parse(frame)).toMatchObject({ type: "remove", from: "desk1", to: "tab1" });
    relay.deliver(frame);
    expect(got).toHaveLength(1);

    // 2,000 more distinct ids: the set is cut to the latest 1,000 of the 2,001.
    for (let i = 1; i <= 2000; i++)
      tab.receive({ type: "remove", from: "desk1", id: "x", mid: `flood${i}` } as LinkMessage);
    const count = got.length;
    relay.deliver(frame); // the very first: forgotten
    tab.receive({ type: "remove", from: "desk1", id: "x", mid: "flood999" } as LinkMessage); // cut
    tab.receive({ type: "remove", from: "desk1", id: "x", mid: "flood1001" } as LinkMessage); // kept
    tab.receive({ type: "remove", from: "desk1", id: "x", mid: "flood2000" } as LinkMessage); // kept
    expect(got.length).toBe(count + 2);
    // A message without an id is never deduplicated.
    tab.receive({ type: "remove", from: "desk1", id: "y" } as unknown as LinkMessage);
    tab.receive({ type: "remove", from: "desk1", id: "y" } as unknown as LinkMessage);
    expect(got.length).toBe(count + 4);
  });

  test("the sender sets from and mid itself; unparsable relay frames are dropped", () => {
    const bus = makeBus("desk", "desk1", () => []);
    const relay = fakeTransport();
    bus.addRemote(relay);
    bus.send({ type: "rename", name: "Kitchen", from: "evil", mid: "fixed" } as never);
    const out = JSON.parse(relay.sent.at(-1)!);
    expect(out.from).toBe("desk1");
    expect(out.mid).not.toBe("fixed");
    const got: LinkMessage[] = [];
    bus.on((m) => got.push(m));
    relay.deliver("{not json");
    expect(got).toEqual([]);
  });

  test("a message from a peer that is not allowed reaches the handlers but makes no peer", () => {
    const bus = makeBus("desk", "desk1", () => []);
    const got: LinkMessage[] = [];
    bus.on((m) => got.push(m));
    bus.receive(msg({ type: "state", state: null, from: "tabX" }));
    expect(got).toHaveLength(1);
    expect(bus.peer("tabX")).toBeUndefined();
  });

  test("pair messages never count as a sign of life", () => {
    const bus = makeBus("desk", "desk1", () => ["tab1"]);
    bus.receive(msg({ type: "pair-confirm", from: "tab1", device: {} }));
    expect(bus.peer("tab1")).toBeUndefined();
  });

  test("a relayed ping from an unpaired device reaches the remote-peer handlers; on the channel it does not", () => {
    const allowed: string[] = [];
    const bus = makeBus("desk", "desk1", () => allowed);
    const relay = fakeTransport();
    bus.addRemote(relay);
    const remote: unknown[] = [];
    const device = { id: "tab1", name: "Tab", kind: "tablet", model: "Browser", appVersion: "1.0.0" };
    bus.onRemotePeer((p) => remote.push(p));
    bus.receive(msg({ type: "ping", role: "tab", name: "Tab", device, from: "tab1" }));
    expect(remote).toEqual([]);
    expect(bus.peer("tab1")).toBeUndefined();

    // A handler that allows the sender makes it a connected peer in the same step.
    bus.onRemotePeer((p) => allowed.push(p.id));
    relay.deliver(JSON.stringify(msg({ type: "ping", role: "tab", name: "Tab", device, from: "tab1" })));
    expect(remote).toEqual([{ id: "tab1", role: "tab", name: "Tab", device }]);
    expect(bus.peer("tab1")).toMatchObject({ state: "connected", name: "Tab" });
  });
});

describe("muting", () => {
  test("while muted only pair messages pass, sendRaw still sends, no ping goes out and peers age", () => {
    const bus = makeBus("tab", "tab1", () => ["desk1"]);
    const ch = channelOf(bus);
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "desk1" }));
    const got: string[] = [];
    bus.on((m) => got.push(m.type));
    const before = bus.getSnapshot();
    bus.simulateDrop(9000);
    expect(bus.isMuted()).toBe(true);
    expect(bus.getSnapshot()).not.toBe(before);
    expect(bus.getSnapshot().muted).toBe(true);

    const posted = ch.posted.length;
    vi.advanceTimersByTime(4000);
    expect(ch.posted.length).toBe(posted); // no pings
    bus.send({ type: "unpair" });
    expect(ch.posted.length).toBe(posted);
    bus.sendRaw({ type: "unpair" });
    expect(ch.posted.length).toBe(posted + 1);

    for (const type of ["unpair", "ping", "upsert", "pair-request", "pair-offer", "pair-confirm", "pair-done"]) {
      bus.receive(msg({ type, role: "desk", from: "desk1" }));
    }
    expect(got).toEqual(["pair-request", "pair-offer", "pair-confirm", "pair-done"]);
    expect(bus.peer("desk1")!.state).toBe("reconnecting");

    vi.advanceTimersByTime(5000);
    expect(bus.isMuted()).toBe(false);
    expect(bus.getSnapshot().muted).toBe(false);
    expect(ch.posted.length).toBeGreaterThan(posted + 1);
  });
});

describe("channel and snapshot", () => {
  test("two buses meet over the channel and ping every second", () => {
    const desk = makeBus("desk", "desk1", () => ["tab1"]);
    const tab = makeBus("tab", "tab1", () => ["desk1"]);
    tab.setSelfDevice({ id: "tab1", name: "Tab", kind: "tablet", model: "Browser", appVersion: "1.0.0" });
    vi.advanceTimersByTime(1000);
    expect(desk.peer("tab1")).toMatchObject({ state: "connected", name: "tab1-name" });
    expect(tab.peer("desk1")).toMatchObject({ state: "connected", name: "desk1-name" });
    const ch = channelOf(tab);
    expect(ch.name).toBe(LINK_CHANNEL);
    const pings = ch.posted.filter((m) => (m as LinkMessage).type === "ping");
    expect(pings.at(-1)).toMatchObject({ role: "tab", device: { id: "tab1" }, from: "tab1" });
    const before = pings.length;
    vi.advanceTimersByTime(5000);
    expect(ch.posted.filter((m) => (m as LinkMessage).type === "ping").length).toBe(before + 5);
    expect(desk.isConnected("tab1")).toBe(true);
    tab.destroy();
    expect(ch.closed).toBe(true);
  });

  test("the snapshot stays the same object until something changes", () => {
    const bus = makeBus("tab", "tab1", () => ["desk1"]);
    let calls = 0;
    const off = bus.subscribe(() => calls++);
    const s0 = bus.getSnapshot();
    vi.advanceTimersByTime(2000);
    expect(bus.getSnapshot()).toBe(s0);
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "desk1" }));
    const s1 = bus.getSnapshot();
    expect(s1).not.toBe(s0);
    expect(calls).toBe(1);
    bus.receive(msg({ type: "ping", role: "desk", name: "", from: "desk1" }));
    vi.advanceTimersByTime(1000);
    expect(bus.getSnapshot()).toBe(s1);
    // The snapshot is a copy: later changes do not leak into it.
    vi.advanceTimersByTime(3000);
    expect(s1.peers.desk1.state).toBe("connected");
    expect(bus.getSnapshot().peers.desk1.state).toBe("reconnecting");
    off();
    bus.forget("desk1");
    expect(calls).toBe(2);
    expect(EMPTY_LINK_SNAPSHOT).toEqual({ peers: {}, muted: false });
  });
});

describe("a peer's page that starts again", () => {
  test("a reload inside the silence of a reconnection connects once more; two tabs under one id each once", () => {
    const desk = makeBus("desk", "desk1", () => ["tab1"]);
    const heard: [string, boolean][] = [];
    desk.onConnect((id, again) => heard.push([id, again]));
    const first = makeBus("tab", "tab1", () => ["desk1"]);
    vi.advanceTimersByTime(1000);
    expect(heard).toEqual([["tab1", false]]);

    // Reloaded: the old page goes, the new one pings within a second.
    first.destroy();
    const reloaded = makeBus("tab", "tab1", () => ["desk1"]);
    vi.advanceTimersByTime(1000);
    expect(desk.isConnected("tab1")).toBe(true);
    expect(heard).toEqual([
      ["tab1", false],
      ["tab1", false],
    ]);
    // Its further pings, and a second tab's alongside them, are heard as new once only.
    const second = makeBus("tab", "tab1", () => ["desk1"]);
    vi.advanceTimersByTime(5000);
    expect(heard).toHaveLength(3);
    // A new page after a silence is one reconnection, not two.
    reloaded.destroy();
    second.destroy();
    vi.advanceTimersByTime(5000);
    expect(desk.peer("tab1")?.state).toBe("reconnecting");
    makeBus("tab", "tab1", () => ["desk1"]);
    vi.advanceTimersByTime(1000);
    expect(heard.slice(3)).toEqual([["tab1", true]]);
  });
});

describe("a further address of the page (two tabs of one browser)", () => {
  test("tabs sharing one device id reach each other at their own addresses, and nothing else changes", () => {
    const a = makeBus("tab", "dev", () => ["desk"]);
    const b = makeBus("tab", "dev", () => ["desk"]);
    const desk = makeBus("desk", "desk", () => ["dev"]);
    const sendA = a.addAddress("dev~a");
    b.addAddress("dev~b");
    const got = { a: [] as LinkMessage[], b: [] as LinkMessage[], desk: [] as LinkMessage[] };
    a.on((m) => got.a.push(m));
    b.on((m) => got.b.push(m));
    desk.on((m) => got.desk.push(m));

    sendA({ type: "crew-cmd", to: "dev~b", cmd: { action: "leave" } } as never);
    sendA({ type: "crew", device: undefined, now: 1 } as never);
    // The device's own id still comes and goes as before.
    desk.send({ type: "cmd", to: "dev", cmd: { action: "toggle" } } as never);
    a.send({ type: "state", to: "desk", state: null } as never);

    expect(got.b.map((m) => [m.type, m.from])).toEqual([
      ["crew-cmd", "dev~a"],
      ["crew", "dev~a"],
      ["cmd", "desk"],
    ]);
    // A tab hears neither its own address's echo nor what is sent to the other tab.
    expect(got.a.map((m) => [m.type, m.from])).toEqual([["cmd", "desk"]]);
    expect(got.desk.map((m) => [m.type, m.from])).toEqual([
      ["crew", "dev~a"],
      ["state", "dev"],
    ]);
  });

  test("the address's sender is gated like send, and a caller can't pick another sender", () => {
    const a = makeBus("tab", "dev", () => []);
    const other = makeBus("tab", "other", () => []);
    const seen: LinkMessage[] = [];
    other.on((m) => seen.push(m));
    const sendA = a.addAddress("dev~a");
    a.transmit({ type: "crew", now: 1 } as never, "someone-else");
    a.simulateDrop(5000);
    sendA({ type: "crew", now: 2 } as never);
    expect(seen.map((m) => m.from)).toEqual(["dev"]);
    // A relayed echo of its own address is dropped too.
    const relay = fakeTransport();
    a.addRemote(relay);
    vi.advanceTimersByTime(6000);
    sendA({ type: "crew", now: 3 } as never);
    const echo = JSON.parse(relay.sent.at(-1)!);
    const heard: LinkMessage[] = [];
    a.on((m) => heard.push(m));
    relay.deliver(JSON.stringify({ ...echo, mid: "fresh" }));
    expect(echo.from).toBe("dev~a");
    expect(heard).toEqual([]);
  });
});
