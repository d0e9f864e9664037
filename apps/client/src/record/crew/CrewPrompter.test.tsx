// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PrompterPhase, Script } from "../../link/messages";
import { crew, type CrewDevice } from "./crew";
import { MemoryStorage, type SentMessage } from "./crewFakes.testkit";
import { KEPT_AS_TAKE_TEXT, ORPHAN_TEXT } from "./crewTransfer";
import type { PrompterRecording } from "../prompterRecording";
import type { Take } from "../studioDb";

const handed = vi.hoisted(() => ({
  finished: [] as string[],
  attached: [] as string[],
  runs: [] as string[],
}));
vi.mock("./crewStart", () => ({
  finishTakeSend: (t: Take) => handed.finished.push(t.id),
  attachArrivals: (t: Take) => handed.attached.push(t.id),
  endTakeSend: () => {},
  crewRunStarted: () => handed.runs.push("started"),
  crewRunEnded: (withoutTake: Script | null) => handed.runs.push(withoutTake ? "ended without a take" : "ended"),
}));
const { CrewDevicesSheet, useCrewPrompter } = await import("./CrewPrompter");
const { CrewArrivals, CrewBanner } = await import("./CrewParts");

let sent: SentMessage[];
beforeEach(() => {
  sent = [];
  handed.finished.length = 0;
  handed.attached.length = 0;
  handed.runs.length = 0;
  const session = new MemoryStorage();
  crew.start(
    {
      send: (m) => sent.push({ ...m, from: "hub" } as SentMessage),
      device: () => ({ id: "hub", name: "Laptop", kind: "tablet", model: "", appVersion: "1" }),
      now: () => Date.now(),
      session: () => session,
      local: () => null,
      isRecording: () => false,
    },
    () => {},
  );
});
afterEach(() => {
  cleanup();
  crew.stop();
});

const device = (id: string, name: string, extra: Partial<CrewDevice> = {}): CrewDevice => ({
  id,
  name,
  kind: "phone",
  lastSeen: Date.now(),
  clockDelta: 0,
  status: null,
  ...extra,
});

describe("devices sheet", () => {
  it("says how to add a device when none is heard", () => {
    render(<CrewDevicesSheet recording={false} onClose={() => {}} />);
    expect(screen.getByRole("dialog", { name: "Your other devices" }).textContent).toContain(
      "No other devices found. Open Norvela’s prompter on your tablet or phone, signed in to the same account, and it appears here within a few seconds.",
    );
  });

  it.each<[string, Partial<CrewDevice>, "script" | "camera" | null, string]>([
    ["offline", { lastSeen: 0 }, "camera", "Not reachable right now."],
    ["a problem", { status: { scriptId: "s", camera: 2, ready: false, recording: false, problem: "No camera found on this device." } }, "camera", "No camera found on this device."],
    ["filming", { status: { scriptId: "s", camera: 2, ready: true, recording: true } }, "camera", "Filming."],
    ["ready camera", { status: { scriptId: "s", camera: 2, ready: true, recording: false } }, "camera", "Camera on, ready."],
    ["waiting camera", { status: { scriptId: "s", camera: 2, ready: false, recording: false } }, "camera", "Waiting for its camera. Allow the camera on that device."],
    ["script open", { status: { scriptId: "s", camera: null, ready: true, recording: false } }, "script", "Script open, ready."],
    ["off", {}, null, "Not part of this take."],
    ["script role", {}, "script", "Shows the script for you to read. Nothing is filmed on it."],
    ["camera role", {}, "camera", "Films with its camera and sends the video here. Shows the script when a [camera] cue puts it on."],
  ])("%s", (_n, extra, role, text) => {
    crew.patch({ devices: { p: device("p", "Pixel", extra) }, roles: role ? { p: role } : {} });
    render(<CrewDevicesSheet recording={false} onClose={() => {}} />);
    expect(document.querySelector(".tb-crew-sub")!.textContent).toBe(text);
  });

  it("the three-way control gives roles, numbers the camera, and warns when nothing records here", () => {
    crew.patch({ devices: { p: device("p", "Pixel") } });
    render(<CrewDevicesSheet recording={false} onClose={() => {}} />);
    const group = screen.getByRole("radiogroup", { name: "What Pixel does" });
    fireEvent.click(screen.getByRole("radio", { name: "Camera" }));
    expect(crew.state.roles).toEqual({ p: "camera" });
    expect(group.getAttribute("aria-label")).toBe("What Pixel does");
    expect(document.querySelector(".tb-crew-name")!.textContent).toBe("Pixel · Camera 2");
    expect(document.body.textContent).toContain("Turn on Record or Screen here too.");
    fireEvent.click(screen.getByRole("radio", { name: "Off" }));
    expect(crew.state.roles).toEqual({});
    expect(sent.at(-1)).toMatchObject({ type: "crew-cmd", to: "p", cmd: { action: "leave" } });
  });
});

it("arrivals show their progress and failure texts", () => {
  crew.patch({
    arrivals: [
      { key: "a:1", from: "a", camera: 2, state: "receiving", bytes: 2_500_000 },
      { key: "b:1", from: "b", camera: 3, state: "failed", bytes: 10, message: ORPHAN_TEXT },
    ],
  });
  render(<CrewArrivals />);
  const text = document.querySelector(".tb-arrivals")!.textContent!;
  expect(text).toContain("Camera 2 receiving, 2.5 MB so far");
  expect(text).toContain("Camera 3 " + ORPHAN_TEXT);
});

it("an arrival whose camera left says it waits for that camera, and Dismiss drops it", () => {
  const dismissed: string[][] = [];
  crew.onDismiss = (gone) => dismissed.push(gone.map((a) => a.key));
  crew.patch({ arrivals: [{ key: "a:1", from: "a", camera: 2, state: "waiting", bytes: 41_000_000 }] });
  render(<CrewArrivals />);
  expect(document.querySelector(".tb-arrivals")!.textContent).toContain(
    "Camera 2 stopped sending at 41 MB. Waiting for that camera; its video is still on it.",
  );
  act(() => fireEvent.click(screen.getByRole("button", { name: "Dismiss" })));
  expect(crew.state.arrivals).toEqual([]);
  expect(dismissed).toEqual([["a:1"]]);
  crew.onDismiss = null;
});

it("a camera that gave up sending says on its banner and in its status that the video stayed on it", () => {
  const session = { hub: { id: "h", name: "Laptop" }, camera: 2, cameras: [1, 2], scriptId: "s1" };
  vi.stubGlobal("RTCPeerConnection", function RTCPeerConnection() {});
  try {
    act(() => crew.patch({ session, sending: { sent: 0, total: 300_000, done: false, gaveUp: true } }));
    render(<CrewBanner recording={false} />);
    expect(document.querySelector(".tb-crew-banner")!.textContent).toContain(
      "Camera 2 for Laptop · couldn’t send the video. It stayed on this device and is in its Studio",
    );
    const script: Script = { id: "s1", title: "S", folder: "", tags: [], body: "Hi.", createdAt: 1, updatedAt: 1 };
    const rec = { available: true, on: true, armed: false, toggle: () => {}, error: null, saved: null };
    renderHook(() => useCrewPrompter(script, "ended", rec as unknown as PrompterRecording));
    const note = sent.filter((m) => m.type === "crew-note").at(-1)?.note as { problem?: string } | undefined;
    expect(note?.problem).toBe("Couldn’t send its video here. The video stayed on that device and is in its own Studio.");
  } finally {
    vi.unstubAllGlobals();
  }
});

describe("prompter crew work", () => {
  const script: Script = { id: "s1", title: "S", folder: "", tags: [], body: "Hi.", createdAt: 1, updatedAt: 1 };
  const rec = (saved: Take | null): PrompterRecording =>
    ({ available: true, on: false, armed: false, toggle: () => {}, error: null, saved }) as unknown as PrompterRecording;

  it("a hub with roles sends its phase on change; a saved take gains the arrivals once", () => {
    crew.patch({ roles: { p: "camera" }, devices: { p: device("p", "Pixel") } });
    const { rerender } = renderHook(({ phase, saved }) => useCrewPrompter(script, phase, rec(saved)), {
      initialProps: { phase: "idle" as const as "idle" | "live", saved: null as Take | null },
    });
    expect(sent.filter((m) => m.type === "crew-cmd" && (m.cmd as { action: string }).action === "join")).toHaveLength(1);
    rerender({ phase: "live", saved: null });
    const phases = sent.filter((m) => (m.cmd as { action?: string } | undefined)?.action === "phase").map((m) => (m.cmd as { phase: string }).phase);
    expect(phases).toEqual(["idle", "live"]);
    const take = { id: "t1" } as Take;
    rerender({ phase: "live", saved: take });
    rerender({ phase: "live", saved: take });
    expect(handed.attached).toEqual(["t1"]);
    expect(handed.finished).toEqual([]);
  });

  it("a joined device reports its status and hands its saved take to the sender", () => {
    act(() => crew.patch({ session: { hub: { id: "h", name: "Laptop" }, camera: null, cameras: [1], scriptId: "s1" } }));
    const { rerender } = renderHook(({ saved }) => useCrewPrompter(script, "ended", rec(saved)), { initialProps: { saved: null as Take | null } });
    expect(sent.find((m) => m.type === "crew-note")).toMatchObject({
      to: "h",
      note: { kind: "status", scriptId: "s1", camera: null, ready: true, recording: false },
    });
    rerender({ saved: { id: "t2" } as Take });
    expect(handed.finished).toEqual(["t2"]);
    expect(sent.some((m) => m.type === "crew-cmd")).toBe(false);
  });

  it("a camera's take saved after its crew was left still goes to the sender, not to the hub's arrivals", () => {
    act(() => crew.patch({ session: { hub: { id: "h", name: "Laptop" }, camera: 2, cameras: [1, 2], scriptId: "s1" } }));
    const { rerender } = renderHook(({ saved }) => useCrewPrompter(script, "ended", rec(saved)), {
      initialProps: { saved: null as Take | null },
    });
    // The hub went unheard while the take was being saved.
    act(() => crew.patch({ session: null }));
    rerender({ saved: { id: "t3", crew: { camera: 2, hub: "Laptop", hubId: "h" } } as Take });
    expect(handed.finished).toEqual(["t3"]);
    expect(handed.attached).toEqual([]);
  });

  it.each([
    ["with peer connections", true, undefined],
    [
      "in an engine with no peer connections",
      false,
      "Films, but can’t send its video here: its app has no peer-to-peer connections. Its takes stay in its own Studio.",
    ],
  ])("a camera's status %s says whether its video can reach the hub", (_name, peers, problem) => {
    vi.stubGlobal("RTCPeerConnection", peers ? function RTCPeerConnection() {} : undefined);
    try {
      act(() => crew.patch({ session: { hub: { id: "h", name: "Laptop" }, camera: 2, cameras: [1, 2], scriptId: "s1" } }));
      renderHook(() => useCrewPrompter(script, "ended", rec(null)));
      const note = sent.find((m) => m.type === "crew-note")?.note as { problem?: string } | undefined;
      expect(note?.problem).toBe(problem);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each<[string, boolean, string | null, string[]]>([
    ["nothing armed: its cameras' videos are kept as takes", false, null, ["started", "ended without a take"]],
    ["armed and saved: the take gains them", true, null, ["started", "ended"]],
    ["armed, but the recorder failed", true, "Nothing was recorded in that take.", ["started", "ended", "ended without a take"]],
  ])("a hub's run, %s", (_name, armed, error, runs) => {
    crew.patch({ roles: { p: "camera" }, devices: { p: device("p", "Pixel") } });
    const recording = (e: string | null, saving = false) =>
      ({ available: true, on: armed, armed, toggle: () => {}, error: e, saved: null, saving }) as unknown as PrompterRecording;
    const { rerender } = renderHook(({ phase, r }) => useCrewPrompter(script, phase, r), {
      initialProps: { phase: "idle" as PrompterPhase, r: recording(null) },
    });
    rerender({ phase: "live", r: recording(null) });
    rerender({ phase: "paused", r: recording(null) });
    rerender({ phase: "live", r: recording(null) });
    rerender({ phase: "ended", r: recording(null) });
    rerender({ phase: "ended", r: recording(null, true) });
    rerender({ phase: "ended", r: recording(error) });
    expect(handed.runs).toEqual(runs);
  });
});

describe("a camera asked to film", () => {
  const script: Script = { id: "s1", title: "S", folder: "", tags: [], body: "Hi.", createdAt: 1, updatedAt: 1 };
  const session = { hub: { id: "h", name: "Laptop" }, camera: 2, cameras: [1, 2], scriptId: "s1" };
  const armedCamera = { available: true, on: true, armed: true, toggle: () => {}, error: null, saved: null };

  it("with its camera armed already, follows the hub's start only once its user said yes, and is not ready before", () => {
    vi.stubGlobal("RTCPeerConnection", function RTCPeerConnection() {});
    const followed: string[] = [];
    crew.setFollower({ follow: (phase) => followed.push(phase) });
    try {
      act(() => crew.patch({ session, devices: { h: device("h", "Laptop") } }));
      renderHook(() => useCrewPrompter(script, "idle", armedCamera as unknown as PrompterRecording));
      const live = { type: "crew-cmd", from: "h", to: "hub", cmd: { action: "phase", phase: "live" } };
      act(() => crew.handle(live));
      expect(followed).toEqual([]);
      const note = sent.filter((m) => m.type === "crew-note").at(-1)?.note as { ready?: boolean };
      expect(note.ready).toBe(false);
      act(() => crew.rememberConsent("h"));
      act(() => crew.handle(live));
      expect(followed).toEqual(["live"]);
      expect((sent.filter((m) => m.type === "crew-note").at(-1)?.note as { ready?: boolean }).ready).toBe(true);
    } finally {
      crew.setFollower(null);
      vi.unstubAllGlobals();
    }
  });

  it("the banner says how many takes are still to go, and the hub's row a video kept as its own take", () => {
    vi.stubGlobal("RTCPeerConnection", function RTCPeerConnection() {});
    try {
      act(() => crew.patch({ session, sending: { sent: 1_000_000, total: 5_000_000, done: false, waiting: 12 } }));
      render(<CrewBanner recording={false} />);
      expect(document.querySelector(".tb-crew-banner")!.textContent).toMatch(
        /^Camera 2 for Laptop · sending [\d.]+ \w+ of 5(\.0)? MB · 12 takes waiting to go/,
      );
      cleanup();
      act(() =>
        crew.patch({
          session: null,
          arrivals: [{ key: "a:1", from: "a", camera: 2, state: "added", bytes: 10, message: KEPT_AS_TAKE_TEXT }],
        }),
      );
      render(<CrewArrivals />);
      expect(document.querySelector(".tb-arrivals")!.textContent).toContain("Camera 2 " + KEPT_AS_TAKE_TEXT);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
