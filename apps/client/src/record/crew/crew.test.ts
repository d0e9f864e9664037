import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Script } from "../../link/messages";
import {
  CREW_ADDRESS_KEY,
  CREW_CAMERA_MAX,
  CREW_CONSENT_KEY,
  CREW_ONLINE_MS,
  CREW_PHASE_LATE_MS,
  CREW_PRESENCE_MS,
  CREW_ROLES_KEY,
  CREW_SESSION_TIMEOUT_MS,
  clockDelta,
  crewAddress,
  crewMembers,
  type CrewRole,
  freshStatus,
} from "./crew";
import { PEER_NAME_MAX, PEER_NOTE_MAX } from "../../lib/peerText";
import { FakeNet, MemoryStorage } from "./crewFakes.testkit";
import { CREW_LOST_END_MS, CREW_LOST_TOUCH_MS } from "./crewTouch";

const script = (id: string): Script => ({
  id,
  title: id,
  folder: "",
  tags: [],
  body: "Hello there.",
  createdAt: 1,
  updatedAt: 2,
});

let net: FakeNet;
beforeEach(() => {
  vi.useFakeTimers();
  net = new FakeNet();
});
afterEach(() => {
  net.stop();
  vi.useRealTimers();
});

/** Moves every clock and the timers on by `ms`, delivering messages. */
function pass(ms: number) {
  net.time += ms;
  vi.advanceTimersByTime(ms);
  net.flush();
}

describe("camera numbers", () => {
  it.each<[string, [string, CrewRole][], string[], Record<string, number | null>]>([
    [
      "camera, script, camera",
      [
        ["a", "camera"],
        ["b", "script"],
        ["c", "camera"],
      ],
      [],
      { a: 2, b: null, c: 3 },
    ],
    [
      "the first camera drops out",
      [
        ["a", "camera"],
        ["b", "script"],
        ["c", "camera"],
      ],
      ["a"],
      { b: null, c: 3 },
    ],
    ["script only", [["b", "script"]], [], { b: null }],
    [
      "an unknown device keeps its number",
      [
        ["x", "camera"],
        ["c", "camera"],
      ],
      ["x"],
      { c: 3 },
    ],
  ])("%s", (_name, roles, offline, expected) => {
    const hub = net.add("hub");
    for (const [id] of roles) if (id !== "x") net.add(id);
    net.flush();
    for (const [id, role] of roles) hub.crew.setRole(id, role);
    net.time += 1000;
    for (const id of offline) {
      const d = hub.crew.state.devices[id];
      if (d)
        hub.crew.patch({
          devices: { ...hub.crew.state.devices, [id]: { ...d, lastSeen: net.time - CREW_ONLINE_MS - 1 } },
        });
    }
    const got = Object.fromEntries(crewMembers(hub.crew.state, net.time).map((m) => [m.device.id, m.camera]));
    expect(got).toEqual(expected);
  });
});

describe("clock", () => {
  it.each([
    [0, 100, 500, 450],
    [10_000, 20_000, 5_100, -9_900],
    [1000, 1200, 6100, 5000],
    [1000, 1201, 6100, 5000],
  ])("sent %d, back at %d with their clock %d → %d", (t, back, now, want) => {
    expect(clockDelta(t, now, back)).toBe(want);
  });

  it("asks a newly heard device for its clock once and measures it 5 s ahead", () => {
    const hub = net.add("hub");
    const cam = net.add("cam", "Phone", 5000);
    // Hold the camera's reply back for 200 ms.
    const held: typeof net.queue = [];
    net.tap = (m) => {
      if (m.type === "crew-note" && m.from === "cam") {
        held.push(m);
        return true;
      }
      return false;
    };
    net.flush();
    const asks = hub.sent.filter((m) => m.type === "crew-cmd" && m.to === "cam");
    expect(asks).toHaveLength(1);
    net.time += 200;
    net.tap = null;
    net.queue.push(...held);
    net.flush();
    const delta = hub.crew.state.devices.cam.clockDelta!;
    expect(Math.abs(delta - 5000)).toBeLessThanOrEqual(100);
    // Once measured, presence asks no more.
    pass(CREW_PRESENCE_MS * 3);
    expect(hub.sent.filter((m) => m.type === "crew-cmd" && m.to === "cam")).toHaveLength(1);
    void cam;
  });
});

describe("sessions", () => {
  function crewOf(roles: [string, CrewRole][]) {
    const hub = net.add("hub", "Laptop");
    const others = roles.map(([id]) => net.add(id, id.toUpperCase()));
    net.flush();
    for (const [id, role] of roles) hub.crew.setRole(id, role);
    return { hub, others };
  }

  it("invites with an upsert first, numbers the cameras, and does not re-invite within 3 s", () => {
    const { hub, others } = crewOf([
      ["a", "camera"],
      ["b", "script"],
      ["c", "camera"],
    ]);
    hub.sent.length = 0;
    hub.crew.invite(script("s1"));
    const types = hub.sent.map((m) => [
      m.type,
      m.to,
      m.type === "crew-cmd" ? (m.cmd as { camera: number | null }).camera : null,
    ]);
    expect(types).toEqual([
      ["upsert", "a", null],
      ["crew-cmd", "a", 2],
      ["upsert", "b", null],
      ["crew-cmd", "b", null],
      ["upsert", "c", null],
      ["crew-cmd", "c", 3],
    ]);
    expect((hub.sent[1].cmd as { cameras: number[] }).cameras).toEqual([1, 2, 3]);
    net.flush();
    for (const o of others)
      expect(o.crew.state.session).toMatchObject({ hub: { id: "hub", name: "Laptop" }, scriptId: "s1" });
    expect(others[2].crew.state.session!.camera).toBe(3);
    expect(others[0].navigations).toEqual(["/prompter/play/s1"]);
    hub.sent.length = 0;
    net.time += 1000;
    hub.crew.invite(script("s1"));
    expect(hub.sent).toHaveLength(0);
  });

  it("a join for the script already on screen with a follower does not navigate again", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    const a = others[0];
    hub.crew.invite(script("s1"));
    net.flush();
    expect(a.navigations).toHaveLength(1);
    a.crew.setFollower({ follow: () => {} });
    net.time += 4000;
    hub.crew.invite(script("s1"));
    net.flush();
    expect(a.navigations).toHaveLength(1);
    net.time += 4000;
    hub.crew.invite(script("s2"));
    net.flush();
    expect(a.navigations).toEqual(["/prompter/play/s1", "/prompter/play/s2"]);
  });

  it("a hub with members ignores another hub's join", () => {
    const { hub } = crewOf([["a", "camera"]]);
    const other = net.add("other");
    net.flush();
    other.crew.setRole("hub", "camera");
    other.crew.invite(script("x"));
    net.flush();
    expect(hub.crew.state.session).toBeNull();
  });

  it("removing a role sends leave, and later phases from that hub are ignored", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    const followed: string[] = [];
    others[0].crew.setFollower({ follow: (p) => followed.push(p) });
    hub.crew.invite(script("s1"));
    net.flush();
    hub.crew.sendPhase("live");
    net.flush();
    expect(followed).toEqual(["live"]);
    hub.crew.setRole("a", null);
    net.flush();
    expect(others[0].crew.state.session).toBeNull();
    // The hub has no roles now; a stray phase straight from it is still ignored.
    others[0].crew.handle({ type: "crew-cmd", from: "hub", to: "a", cmd: { action: "phase", phase: "paused" } });
    expect(followed).toEqual(["live"]);
  });

  it("phase and leave from a device other than the hub are ignored", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    const followed: string[] = [];
    others[0].crew.setFollower({ follow: (p) => followed.push(p) });
    hub.crew.invite(script("s1"));
    net.flush();
    others[0].crew.handle({ type: "crew-cmd", from: "stranger", to: "a", cmd: { action: "phase", phase: "live" } });
    others[0].crew.handle({ type: "crew-cmd", from: "stranger", to: "a", cmd: { action: "leave" } });
    expect(followed).toEqual([]);
    expect(others[0].crew.state.session).not.toBeNull();
  });

  it.each([
    [true, true],
    [false, false],
  ])("after 15 s without the hub, recording=%s keeps the session: %s", (recording, kept) => {
    const { hub, others } = crewOf([["a", "camera"]]);
    hub.crew.invite(script("s1"));
    net.flush();
    others[0].recording.on = recording;
    net.tap = (m) => m.from === "hub";
    pass(CREW_SESSION_TIMEOUT_MS + CREW_PRESENCE_MS);
    expect(others[0].crew.state.session !== null).toBe(kept);
  });

  it("a filming camera that hears nothing from its hub says so and keeps filming; heard again, the notice goes; unheard for 5 minutes, it ends its take", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    const cam = others[0];
    const followed: string[] = [];
    cam.crew.setFollower({ follow: (p) => followed.push(p) });
    hub.crew.invite(script("s1"));
    net.flush();
    cam.recording.on = true;
    net.tap = (m) => m.from === "hub";
    pass(CREW_LOST_TOUCH_MS - CREW_PRESENCE_MS);
    expect(cam.crew.state.lostTouch ?? null).toBeNull();
    pass(2 * CREW_PRESENCE_MS);
    expect(cam.crew.state.lostTouch).toEqual({ hub: "Laptop", ended: false });
    expect(followed).toEqual([]);
    // A phase heard again clears it.
    net.tap = null;
    hub.crew.sendPhase("live");
    net.flush();
    expect(cam.crew.state.lostTouch).toBeNull();
    net.tap = (m) => m.from === "hub";
    pass(CREW_LOST_END_MS - CREW_PRESENCE_MS);
    expect(cam.crew.state.lostTouch).toEqual({ hub: "Laptop", ended: false });
    expect(followed).toEqual(["live"]);
    pass(2 * CREW_PRESENCE_MS);
    expect(followed).toEqual(["live", "ended"]);
    expect(cam.crew.state.lostTouch).toEqual({ hub: "Laptop", ended: true });
    expect(cam.crew.state.session).not.toBeNull();
  });

  it("a phase copy that comes late over a slower road, or twice, is not followed again", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    const followed: string[] = [];
    others[0].crew.setFollower({ follow: (p) => followed.push(p) });
    hub.crew.invite(script("s1"));
    net.flush();
    const held: typeof net.queue = [];
    net.tap = (m) => m.type === "crew-cmd" && (held.push(m), true);
    hub.crew.sendPhase("live");
    hub.crew.sendPhase("ended");
    net.flush();
    expect(held).toHaveLength(2);
    // The end comes first (the direct road), then both copies by the relay.
    net.tap = null;
    others[0].crew.handle(held[1] as never);
    others[0].crew.handle(held[0] as never);
    others[0].crew.handle(held[1] as never);
    expect(followed).toEqual(["ended"]);
    // A hub whose clock was set back far is still followed.
    others[0].crew.handle({
      type: "crew-cmd",
      from: "hub",
      to: "a",
      cmd: { action: "phase", phase: "paused", at: (held[1].cmd as { at: number }).at - CREW_PHASE_LATE_MS },
    });
    expect(followed).toEqual(["ended", "paused"]);
    // An older hub that sends no stamp is still followed.
    others[0].crew.handle({ type: "crew-cmd", from: "hub", to: "a", cmd: { action: "phase", phase: "live" } });
    expect(followed).toEqual(["ended", "paused", "live"]);
  });

  it("a camera whose link is lost for 30 s says it left; back, the hub no longer counts it ready and invites it again", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    const cam = others[0];
    hub.crew.invite(script("s1"));
    net.flush();
    cam.crew.sendStatus({ scriptId: "s1", ready: true, recording: false });
    net.flush();
    expect(freshStatus(hub.crew.state.devices.a, net.time)).toMatchObject({ scriptId: "s1", ready: true });
    // The link goes both ways for 30 s.
    net.tap = () => true;
    pass(30_000);
    expect(cam.crew.state.session).toBeNull();
    expect(cam.crew.state.left).toEqual({ hub: "Laptop" });
    // The hub's copy of its status is old: it says nothing of now.
    expect(hub.crew.state.devices.a.status).toMatchObject({ ready: true });
    expect(freshStatus(hub.crew.state.devices.a, net.time)).toBeNull();
    // Back: presence comes again, and the hub's next invitation rejoins it.
    net.tap = null;
    pass(CREW_PRESENCE_MS);
    hub.crew.invite(script("s1"));
    net.flush();
    expect(cam.crew.state.session).toMatchObject({ hub: { id: "hub" }, camera: 2, scriptId: "s1" });
    expect(cam.crew.state.left).toBeNull();
  });

  it("a joined device reports its status; leaving tells the hub it has no script", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    hub.crew.invite(script("s1"));
    net.flush();
    others[0].crew.sendStatus({
      scriptId: "s1",
      ready: true,
      recording: false,
      problem: "No camera found on this device.",
    });
    net.flush();
    expect(hub.crew.state.devices.a.status).toEqual({
      scriptId: "s1",
      camera: 2,
      ready: true,
      recording: false,
      problem: "No camera found on this device.",
    });
    // A status naming this script and camera needs no new invitation.
    hub.sent.length = 0;
    net.time += 5000;
    hub.crew.invite(script("s1"));
    expect(hub.sent).toHaveLength(0);
    others[0].crew.leave();
    net.flush();
    expect(hub.crew.state.devices.a.status).toMatchObject({ scriptId: null, camera: null, ready: false });
  });

  it("a camera's “Not now” holds through later invitations and a reload of the hub, until its role is given again", () => {
    const hub = net.add("hub", "Laptop");
    const cam = net.add("a", "Phone");
    const other = net.add("b", "Tablet");
    net.flush();
    hub.crew.setRole("a", "camera");
    hub.crew.setRole("b", "camera");
    hub.crew.invite(script("s1"));
    net.flush();
    cam.crew.leave(true, true);
    net.flush();
    expect(cam.crew.state.session).toBeNull();
    expect(hub.crew.state.declined).toEqual({ a: true });
    const joinsTo = (id: string) =>
      hub.sent.filter((m) => m.type === "crew-cmd" && m.to === id && (m.cmd as { action: string }).action === "join")
        .length;
    const before = { a: joinsTo("a"), b: joinsTo("b") };
    for (let i = 0; i < 10; i++) {
      pass(CREW_PRESENCE_MS);
      hub.crew.invite(script("s1"));
      net.flush();
    }
    // Asked no more; the other camera, which said nothing, is still invited as before.
    expect(joinsTo("a")).toBe(before.a);
    expect(joinsTo("b")).toBeGreaterThan(before.b);
    expect(cam.crew.state.session).toBeNull();

    // A reloaded hub remembers it for the tab.
    const deps = hub.crew.deps!;
    hub.crew.stop();
    hub.crew.start(deps, () => {});
    net.flush();
    expect(hub.crew.state.declined).toEqual({ a: true });

    // Choosing Camera again asks again.
    hub.crew.setRole("a", "camera");
    expect(hub.crew.state.declined).toEqual({});
    pass(CREW_PRESENCE_MS);
    hub.crew.invite(script("s1"));
    net.flush();
    expect(cam.crew.state.session).toMatchObject({ camera: 2, scriptId: "s1" });
  });

  it("leaving without saying no, or a “no” from a device without a role, marks nothing", () => {
    const { hub, others } = crewOf([["a", "camera"]]);
    hub.crew.invite(script("s1"));
    net.flush();
    others[0].crew.leave();
    net.flush();
    expect(hub.crew.state.declined ?? {}).toEqual({});
    const stranger = net.add("z", "Stranger");
    net.flush();
    stranger.crew.handle({
      type: "crew-cmd",
      from: "hub",
      to: "z",
      cmd: { action: "join", script: script("s1"), camera: 2, cameras: [1, 2], hub: { id: "hub", name: "Laptop" } },
    });
    stranger.crew.leave(true, true);
    net.flush();
    expect(hub.crew.state.declined ?? {}).toEqual({});
  });
});

describe("what another device says about itself", () => {
  const hugeName = "\u202eEvil hub\u0007 ".repeat(80_000);
  const join = (camera: unknown, name: unknown = "Laptop", cameras: unknown = [1, 2]) => ({
    action: "join",
    script: script("s1"),
    camera,
    cameras,
    hub: { id: "hub", name },
  });

  it.each<[string, unknown, number | null | "refused"]>([
    ["camera 2", 2, 2],
    ["the script role", null, null],
    ["camera 99", 99, 99],
    ["camera 100", 100, "refused"],
    ["camera 0", 0, "refused"],
    ["a negative camera", -3, "refused"],
    ["a fractional camera", 2.5, "refused"],
    ["a camera of 1e308", 1e308, "refused"],
    ["a camera as text", "2", "refused"],
  ])("a join as %s", (_name, camera, want) => {
    const a = net.add("a");
    a.crew.handle({ type: "crew-cmd", from: "hub", to: "a", cmd: join(camera) });
    if (want === "refused") expect(a.crew.state.session).toBeNull();
    else expect(a.crew.state.session).toMatchObject({ camera: want, hub: { id: "hub", name: "Laptop" } });
  });

  it("a hub's name is kept short and clean, and its camera list holds only small whole numbers", () => {
    const a = net.add("a");
    const cameras = [1, 2, 2, -1, 3.5, 1e9, "4", ...Array.from({ length: 500 }, (_, i) => i + 3)];
    a.crew.handle({ type: "crew-cmd", from: "hub", to: "a", cmd: join(2, hugeName, cameras) });
    const session = a.crew.state.session!;
    expect(Array.from(session.hub.name).length).toBeLessThanOrEqual(PEER_NAME_MAX);
    expect(session.hub.name).toMatch(/^Evil hub Evil hub/);
    expect(session.hub.name).not.toMatch(/[\u0000-\u001f\u202a-\u202e]/);
    expect(session.cameras[0]).toBe(1);
    expect(session.cameras.every((n) => Number.isInteger(n) && n >= 1 && n <= CREW_CAMERA_MAX)).toBe(true);
    expect(new Set(session.cameras).size).toBe(session.cameras.length);
  });

  it("a device's name, kind and status problem are kept short and clean; a status camera that isn't one reads as none", () => {
    const hub = net.add("hub", "Laptop");
    hub.crew.handle({ type: "crew", from: "x", device: { id: "x", name: hugeName, kind: "phone\u202e" }, now: 1 });
    const device = hub.crew.state.devices.x;
    expect(Array.from(device.name).length).toBeLessThanOrEqual(PEER_NAME_MAX);
    expect(device.name).toMatch(/^Evil hub .*…$/);
    expect(device.kind).toBe("phone");
    hub.crew.handle({
      type: "crew-note",
      from: "x",
      to: "hub",
      note: { kind: "status", scriptId: "s1", camera: 1e300, ready: true, recording: false, problem: hugeName },
    });
    const status = hub.crew.state.devices.x.status!;
    expect(status.camera).toBeNull();
    expect(Array.from(status.problem!).length).toBeLessThanOrEqual(PEER_NOTE_MAX);
    expect(status.problem).not.toMatch(/[\u0000-\u001f\u202a-\u202e]/);
  });
});

describe("stored roles and consent", () => {
  it("roles survive a reload of the tab; a value under the same local key is removed", () => {
    const session = new MemoryStorage();
    const hub = net.add("hub", "hub", 0, session);
    hub.crew.setRole("a", "camera");
    hub.crew.setRole("b", "script");
    expect(JSON.parse(session.getItem(CREW_ROLES_KEY)!)).toEqual({ a: "camera", b: "script" });
    hub.crew.stop();
    net.nodes.delete("hub");
    const local = new MemoryStorage();
    local.setItem(CREW_ROLES_KEY, JSON.stringify({ z: "camera" }));
    const again = net.add("hub", "hub", 0, session, local);
    expect(again.crew.state.roles).toEqual({ a: "camera", b: "script" });
    expect(local.getItem(CREW_ROLES_KEY)).toBeNull();
  });

  it("unreadable roles read as none and consent is per hub", () => {
    const session = new MemoryStorage();
    session.setItem(CREW_ROLES_KEY, "{not json");
    const dev = net.add("dev", "dev", 0, session);
    expect(dev.crew.state.roles).toEqual({});
    expect(dev.crew.hasConsent("hub")).toBe(false);
    dev.crew.rememberConsent("hub");
    expect(session.getItem(CREW_CONSENT_KEY)).toBe("hub");
    expect(dev.crew.hasConsent("hub")).toBe(true);
    expect(dev.crew.hasConsent("other")).toBe(false);
  });

  it("a storage that throws reads as no roles and no consent", () => {
    const broken = new MemoryStorage();
    broken.getItem = () => {
      throw new Error("denied");
    };
    broken.setItem = () => {
      throw new Error("denied");
    };
    const dev = net.add("dev", "dev", 0, broken);
    expect(dev.crew.state.roles).toEqual({});
    dev.crew.setRole("x", "camera");
    expect(dev.crew.state.roles).toEqual({ x: "camera" });
    dev.crew.rememberConsent("hub");
    expect(dev.crew.hasConsent("hub")).toBe(false);
  });
});

describe("a tab's crew address", () => {
  const broken = {
    getItem: () => {
      throw new Error("denied");
    },
    setItem: () => {
      throw new Error("denied");
    },
  } as unknown as Storage;

  it.each([
    ["a new tab", null, "dev~n1"],
    ["a reload of the tab", "dev~old", "dev~old"],
    ["a tab whose device was made anew", "gone~old", "dev~n1"],
    ["a stored bare prefix", "dev~", "dev~n1"],
  ])("%s: stored %s gives %s, kept for the tab", (_name, stored, want) => {
    const session = new MemoryStorage();
    if (stored) session.setItem(CREW_ADDRESS_KEY, stored);
    expect(crewAddress(session, "dev", () => "n1")).toBe(want);
    expect(session.getItem(CREW_ADDRESS_KEY)).toBe(want);
    expect(crewAddress(session, "dev", () => "n2")).toBe(want);
  });

  it("two tabs of one device get different addresses; without session storage each page makes its own", () => {
    const one = crewAddress(new MemoryStorage(), "dev");
    const two = crewAddress(new MemoryStorage(), "dev");
    expect(one).not.toBe(two);
    expect(one.startsWith("dev~") && two.startsWith("dev~")).toBe(true);
    expect(crewAddress(broken, "dev")).not.toBe(crewAddress(broken, "dev"));
    expect(crewAddress(null, "dev")).toMatch(/^dev~[0-9a-z]{6}$/);
  });
});
