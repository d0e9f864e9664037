// The preview player against fake media elements and a hand-turned animation-frame clock.
import { describe, expect, it } from "vitest";
import { angleFileId, screenFileId, type Project, type Take } from "../record/studioDb";
import { buildEditPlan } from "./plan";
import { makeClip, makeProject, makeTake } from "./plan/testing.testkit";
import { PreviewPlayer, type PlayerState } from "./player";

class FakeMedia {
  currentTime = 0;
  paused = true;
  ended = false;
  seeking = false;
  muted = false;
  volume = 1;
  seeks = 0;
  constructor(
    public duration: number,
    public tagName = "VIDEO",
    public refuse = false,
  ) {}
  play(): Promise<void> {
    if (this.refuse) return Promise.reject(Object.assign(new Error("no"), { name: "NotAllowedError" }));
    this.paused = false;
    this.ended = false;
    return Promise.resolve();
  }
  pause(): void {
    this.paused = true;
  }
  /** Plays on by dt seconds like a real element would between two frames. */
  run(dt: number): void {
    if (this.paused) return;
    this.currentTime = Math.min(this.currentTime + dt, this.duration);
    if (this.currentTime >= this.duration) {
      this.ended = true;
      this.paused = true;
    }
  }
}

// Counts what the voice chain builds and tears down.
function fakeAudioContext() {
  const made: string[] = [];
  const node = (kind: string) => {
    made.push(kind);
    const param = () => ({ value: 0 });
    return {
      kind,
      connect: () => {},
      disconnect: () => {},
      frequency: param(),
      gain: param(),
      Q: param(),
      threshold: param(),
      ratio: param(),
      knee: param(),
      attack: param(),
      release: param(),
    };
  };
  const ctx = {
    made,
    destination: {},
    createGain: () => node("gain"),
    createBiquadFilter: () => node("filter"),
    createDynamicsCompressor: () => node("compressor"),
    createMediaElementSource: () => node("source"),
    resume: () => Promise.resolve(),
    close: () => Promise.resolve(),
  };
  return ctx;
}

function rig(project: Project, takes: Take[], opts: { audio?: ReturnType<typeof fakeAudioContext> } = {}) {
  let now = 0;
  let pending: (() => void) | null = null;
  const els = new Map<string, FakeMedia>();
  for (const t of takes) els.set(t.id, new FakeMedia(t.duration));
  const takeMap = new Map(takes.map((t) => [t.id, t]));
  const state: PlayerState = { plan: buildEditPlan(project, takeMap), project, takes: takeMap };
  const reports: [number, boolean][] = [];
  const player = new PreviewPlayer(
    null,
    { get: (id) => (els.has(id) ? { el: els.get(id) } : null) },
    () => state,
    (t, p) => reports.push([t, p]),
    {
      requestFrame: (cb) => {
        pending = cb;
        return 1;
      },
      cancelFrame: () => {
        pending = null;
      },
      now: () => now,
      makeAudioContext: () => (opts.audio ? (opts.audio as unknown as AudioContext) : null),
    },
  );
  const step = (ms: number) => {
    now += ms;
    for (const el of els.values()) el.run(ms / 1000);
    const cb = pending;
    pending = null;
    cb?.();
  };
  const setProject = (p: Project) => {
    state.project = p;
    state.plan = buildEditPlan(p, takeMap);
  };
  return { player, els, step, reports, state, setProject };
}

const cutTake = () => makeTake({ id: "a", duration: 10 });
const cutProject = () => makeProject({ clips: [makeClip("a", { manualCuts: [{ start: 3, end: 5 }] })] });

describe("preview player", () => {
  it("plays across a cut: the recording jumps it and the edit time moves on from the cut", () => {
    const { player, els, step, reports, state } = rig(cutProject(), [cutTake()]);
    expect(state.plan.duration).toBeCloseTo(8, 6);
    step(16);
    player.play();
    const el = els.get("a")!;
    const seen: number[] = [];
    for (let k = 0; k < 40; k++) {
      step(100);
      seen.push(el.currentTime);
    }
    // Cut material (3 … 5 s of the take) is never played.
    expect(seen.filter((t) => t > 3.05 && t < 5).length).toBe(0);
    expect(el.currentTime).toBeGreaterThan(5.9);
    const [t, playing] = reports.at(-1)!;
    expect(playing).toBe(true);
    expect(t).toBeCloseTo(el.currentTime - 2, 1);
    // Reported times never run backwards nor leap the cut's length.
    const times = reports.filter(([, p]) => p).map(([x]) => x);
    for (let k = 1; k < times.length; k++) {
      expect(times[k]).toBeGreaterThanOrEqual(times[k - 1] - 1e-9);
      expect(times[k] - times[k - 1]).toBeLessThan(0.2);
    }
  });

  it("pauses at the end and starts again from 0 when play is pressed near it", () => {
    const { player, els, step, reports, state } = rig(cutProject(), [cutTake()]);
    step(16);
    player.seek(state.plan.duration - 0.3);
    player.play();
    for (let k = 0; k < 10; k++) step(100);
    expect(player.playing).toBe(false);
    expect(reports.at(-1)).toEqual([state.plan.duration, false]);
    for (const near of [0, 0.03]) {
      player.seek(state.plan.duration - near);
      player.play();
      expect(player.time).toBe(0);
      expect(els.get("a")!.currentTime).toBe(0);
      player.pause();
    }
  });

  it("follows the next clip's take and pauses the last one", () => {
    const a = makeTake({ id: "a", duration: 2 });
    const b = makeTake({ id: "b", duration: 3 });
    const { player, els, step, reports } = rig(makeProject({ clips: [makeClip("a"), makeClip("b")] }), [a, b]);
    step(16);
    player.play();
    for (let k = 0; k < 25; k++) step(100);
    expect(els.get("a")!.paused).toBe(true);
    expect(els.get("b")!.paused).toBe(false);
    expect(player.clipIndex).toBe(1);
    expect(reports.at(-1)![0]).toBeCloseTo(2 + els.get("b")!.currentTime, 1);
  });

  it("stops rather than play the previous take when the next take's file isn't there", () => {
    const a = makeTake({ id: "a", duration: 1 });
    const b = makeTake({ id: "b", duration: 3 });
    const { player, els, step, reports } = rig(makeProject({ clips: [makeClip("a"), makeClip("b")] }), [a, b]);
    els.delete("b");
    step(16);
    player.play();
    for (let k = 0; k < 15; k++) step(100);
    expect(els.get("a")!.paused).toBe(true);
    expect(player.playing).toBe(false);
    expect(reports.at(-1)![1]).toBe(false);
  });

  it("a take whose recording refuses to play pauses the preview", async () => {
    const { player, els, step } = rig(cutProject(), [cutTake()]);
    els.get("a")!.refuse = true;
    step(16);
    player.play();
    await Promise.resolve();
    await Promise.resolve();
    expect(player.playing).toBe(false);
  });

  it.each([
    ["an empty edit does nothing", [], 0, false],
    ["a voice-only edit moves by the clock, at most 0.25 s a frame", [{ start: 0, length: 5 }], 0.25, true],
  ] as const)("%s", (_name, blocks, after, playing) => {
    const voiceovers = blocks.map((b, k) => ({ id: `v${k}`, fileId: `f${k}`, text: "Hi", voice: "af", speed: 1, ...b }));
    const { player, step } = rig(makeProject({ voiceovers }), []);
    step(16);
    player.play();
    step(1000);
    expect(player.time).toBeCloseTo(after, 6);
    expect(player.playing).toBe(playing);
    step(100);
    if (playing) expect(player.time).toBeCloseTo(after + 0.1, 6);
  });

  it("plays music until its file ends and a voice-over only over its span", () => {
    const project = makeProject({
      voiceovers: [{ id: "v", fileId: "vo", text: "Hi", voice: "af", speed: 1, start: 1, length: 1 }],
      music: { fileId: "mu", name: "Song", volume: 0.25 },
      overlays: [{ id: "o", fileId: "ov", kind: "image", name: "x.png", start: 0, length: 4 }] as Project["overlays"],
    });
    const { player, els, step } = rig(project, []);
    const music = new FakeMedia(1.5, "AUDIO");
    const vo = new FakeMedia(1, "AUDIO");
    els.set("mu", music);
    els.set("vo", vo);
    step(16);
    player.play();
    const log: [number, boolean, boolean][] = [];
    for (let k = 0; k < 12; k++) {
      step(250);
      log.push([player.time, !music.paused, !vo.paused]);
    }
    expect(music.volume).toBe(0.25);
    for (const [t, musicOn, voOn] of log) {
      // One frame of lag: what plays was decided at the frame's time.
      if (t < 1.4) expect(musicOn).toBe(true);
      if (t > 1.6) expect(musicOn).toBe(false);
      expect(voOn).toBe(t >= 1 && t < 2);
    }
  });

  it("keeps a further camera paused outside its range and mutes screen sound when it is off", () => {
    const take = makeTake({
      id: "a",
      duration: 10,
      screen: { mime: "video/webm", width: 1920, height: 1080, size: 1, sound: true },
      angles: [{ id: "g", name: "cam.mp4", mime: "video/mp4", width: 1280, height: 720, size: 1, duration: 3, offset: -2, synced: "sound" }],
    });
    const project = makeProject({ clips: [makeClip("a")], screen: { fit: "fit", sound: false } });
    const { player, els, step } = rig(project, [take]);
    const screen = new FakeMedia(10);
    const angle = new FakeMedia(3);
    els.set(screenFileId("a"), screen);
    els.set(angleFileId("a", "g"), angle);
    step(16);
    player.play();
    const log: [number, boolean][] = [];
    for (let k = 0; k < 60; k++) {
      step(100);
      log.push([els.get("a")!.currentTime, !angle.paused]);
    }
    expect(screen.muted).toBe(true);
    expect(angle.muted).toBe(true);
    // In range while 0 ≤ take time − 2 < 3, one frame of slack at each edge.
    for (const [t, on] of log) if (t < 1.85 || t > 5.15) expect(on).toBe(false);
    expect(log.some(([t, on]) => t > 3 && t < 4.5 && on)).toBe(true);
    expect(Math.abs(screen.currentTime - els.get("a")!.currentTime)).toBeLessThanOrEqual(0.15);
  });

  it("rebuilds the voice chain on a preset change while it keeps playing", async () => {
    const audio = fakeAudioContext();
    const { player, els, step, setProject, state } = rig(cutProject(), [cutTake()], { audio });
    step(16);
    player.play();
    step(100);
    await Promise.resolve();
    const before = player.chainKey;
    const madeBefore = audio.made.length;
    expect(audio.made).toContain("source");
    setProject({ ...state.project, audio: { preset: "broadcast", denoise: false, normalize: true } });
    step(100);
    expect(player.chainKey).not.toBe(before);
    expect(audio.made.length).toBeGreaterThan(madeBefore);
    expect(audio.made.filter((k) => k === "source").length).toBe(1);
    expect(player.playing).toBe(true);
    expect(els.get("a")!.paused).toBe(false);
    // Unchanged settings build nothing more.
    const settled = audio.made.length;
    step(100);
    expect(audio.made.length).toBe(settled);
  });

  it("keeps the playhead, clamped, when the edit changes under it", () => {
    const { player, step, setProject, state, reports } = rig(cutProject(), [cutTake()]);
    step(16);
    player.seek(7.5);
    setProject({ ...state.project, clips: [makeClip("a", { manualCuts: [{ start: 0, end: 5 }] })] });
    step(16);
    expect(player.time).toBeCloseTo(5, 6);
    expect(reports.at(-1)![0]).toBeCloseTo(5, 6);
  });
});
