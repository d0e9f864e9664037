import { describe, expect, it } from "vitest";
import { SOUND_GAP_US, SoundPlacer, SoundStamps, TakeClock, opusPacketUs, type SoundPiece } from "./soundStamps";

describe("an Opus packet's length", () => {
  it.each([
    { name: "CELT 20 ms, one frame", bytes: [31 << 3], us: 20_000 },
    { name: "CELT 20 ms, two frames", bytes: [(31 << 3) | 1], us: 40_000 },
    { name: "CELT 20 ms, two frames of two sizes", bytes: [(31 << 3) | 2], us: 40_000 },
    { name: "CELT 2.5 ms", bytes: [16 << 3], us: 2_500 },
    { name: "CELT 20 ms, three frames counted", bytes: [(31 << 3) | 3, 3], us: 60_000 },
    { name: "SILK 60 ms", bytes: [3 << 3], us: 60_000 },
    { name: "SILK 10 ms", bytes: [8 << 3], us: 10_000 },
    { name: "hybrid 20 ms", bytes: [13 << 3], us: 20_000 },
    { name: "a count with its count byte missing", bytes: [(31 << 3) | 3], us: 0 },
    { name: "nothing", bytes: [], us: 0 },
  ])("$name", ({ bytes, us }) => {
    expect(opusPacketUs(new Uint8Array(bytes))).toBe(us);
  });
});

/**
 * An audio encoder fed blocks of `block` samples at `rate`, making 20 ms packets; `stamp` says
 * how it times each packet (`own`: its own start; `block`: the time of the block it was made in).
 */
function encode(blocks: number, rate: number, block: number, stamp: "own" | "block", skipAt = -1) {
  const packetUs = 20_000;
  const out: { stamp: number; duration: number }[] = [];
  let fedUs = 0;
  let madeUs = 0;
  for (let b = 0; b < blocks; b++) {
    // A block the page left out (its tap came too late): the next block's time jumps.
    if (b === skipAt) {
      fedUs += 500_000;
      madeUs = fedUs;
    }
    const blockUs = fedUs;
    fedUs += (block / rate) * 1e6;
    while (madeUs + packetUs <= fedUs) {
      out.push({ stamp: stamp === "own" ? madeUs : blockUs, duration: packetUs });
      madeUs += packetUs;
    }
  }
  return out;
}

describe("the sound's times in the file", () => {
  it.each([
    { name: "an engine that stamps each packet with its block's time", stamp: "block" as const },
    { name: "an engine that stamps each packet with its own time", stamp: "own" as const },
  ])("follow on one from another for $name", ({ stamp }) => {
    const packets = encode(200, 44_100, 4096, stamp);
    const stamps = new SoundStamps();
    const placed = packets.map((p) => stamps.place(p.stamp, p.duration));
    // Every packet starts where the one before ended: increasing, no gap, no overlap.
    expect(new Set(placed.slice(1).map((t, i) => t - placed[i]))).toEqual(new Set([20_000]));
    expect(placed[0]).toBe(0);
    if (stamp === "own") expect(placed).toEqual(packets.map((p) => p.stamp));
  });

  it("moves on over sound that was left out, and only then", () => {
    const packets = encode(40, 44_100, 4096, "block", 20);
    const stamps = new SoundStamps();
    const placed = packets.map((p) => stamps.place(p.stamp, p.duration));
    const steps = placed.slice(1).map((t, i) => t - placed[i]);
    // One jump, of the half second left out (give or take the packet that straddled it).
    const jumps = steps.filter((d) => d !== 20_000);
    expect(jumps).toHaveLength(1);
    expect(jumps[0]).toBeGreaterThan(500_000 - SOUND_GAP_US);
    expect(jumps[0]).toBeLessThan(500_000 + 40_000);
    expect(steps.every((d) => d > 0)).toBe(true);
  });

  it("never goes back when an engine's stamps do", () => {
    const stamps = new SoundStamps();
    expect([100_000, 40_000, 40_000, 0].map((t) => stamps.place(t, 20_000))).toEqual([
      100_000, 120_000, 140_000, 160_000,
    ]);
  });
});

describe("the take's clock", () => {
  it("leaves the pauses out, looked up after the fact", () => {
    const clock = new TakeClock(1000);
    clock.pause(3000);
    clock.resume(5000);
    clock.pause(6000);
    expect([500, 1000, 2999, 3000, 4999, 5000, 5500, 6000, 9000].map((ms) => clock.at(ms))).toEqual([
      -500_000,
      0,
      1_999_000,
      null,
      null,
      2_000_000,
      2_500_000,
      null,
      null,
    ]);
    clock.resume(7000);
    expect(clock.at(6500)).toBeNull();
    expect(clock.at(7250)).toBe(3_250_000);
  });
});

const RATE = 48_000;
const BLOCK = 2048;
const FRAME_US = 1e6 / 30;

interface TapRun {
  /** Page ms at which the audio clock's frame 0 was heard. */
  audioStartMs: number;
  /** Audio clock speed against the page's (1.0001: 100 parts per million fast). */
  speed?: number;
  /** Page time ranges in which the page's thread is busy and hands over nothing. */
  busy?: (ms: number) => number;
  /** Blocks the engine never hands over. */
  lost?: (k: number) => boolean;
  clock: TakeClock;
  stopMs: number;
}

/**
 * A tap on the audio thread sending each block of BLOCK samples to a page whose thread may be
 * busy, each block's samples all holding its number + 1. Returns where each block's sound ended
 * up in what is handed on (µs), against where it was heard on the take's clock, and checks that
 * the sound handed on runs without a break.
 */
function runTap(run: TapRun) {
  const speed = run.speed ?? 1;
  const heardMs = (frame: number) => run.audioStartMs + ((frame / RATE) * 1000) / speed;
  const placer = new SoundPlacer(RATE, run.clock);
  const placed = new Map<number, number>();
  let fedUs = 0;
  let breaks = 0;
  let freeAt = 0;
  const endUs = run.clock.at(run.stopMs)!;
  placer.endAt(endUs);
  const take = (pieces: SoundPiece[]) => {
    for (const p of pieces) {
      if (Math.abs(p.atUs - fedUs) > 1) breaks++;
      for (let i = 0; i < p.samples.length; i++) {
        const k = p.samples[i] - 1;
        if (k >= 0 && !placed.has(k)) placed.set(k, p.atUs + (i * 1e6) / RATE);
      }
      fedUs = p.atUs + (p.samples.length * 1e6) / RATE;
    }
  };
  for (let k = 0; heardMs(k * BLOCK) < run.stopMs; k++) {
    if (run.lost?.(k)) continue;
    const ready = heardMs((k + 1) * BLOCK) + 0.5;
    // The page takes the message once its thread is free; each takes it a moment.
    const seen = Math.max(ready, freeAt, run.busy?.(ready) ?? ready) + 0.05;
    freeAt = seen;
    take(placer.add(k * BLOCK, new Float32Array(BLOCK).fill(k + 1), seen));
  }
  take(placer.rest());
  const errors: number[] = [];
  // Each error with where it was heard, in µs of the take.
  const heard: [number, number][] = [];
  for (const [k, us] of placed) {
    const truth = run.clock.at(heardMs(k * BLOCK));
    if (truth !== null && truth >= 0) {
      errors.push(us - truth);
      heard.push([truth, us - truth]);
    }
  }
  return { breaks, fedUs, endUs, errors, heard, placed };
}

const worst = (xs: number[]) => Math.max(...xs.map(Math.abs));

describe("the microphone's blocks on the take's clock", () => {
  // Busy for 2 s of every 5 (from 3 s in), as a page on a loaded machine is.
  const stalls = (ms: number) => (ms % 5000 > 3000 ? ms - (ms % 5000) + 5000 : ms);
  // A machine busy for long stretches: blocks come on time only now and then.
  const longStalls = (ms: number) => (ms % 120_000 > 10_000 ? ms - (ms % 120_000) + 120_000 : ms);

  it.each([
    { name: "a quiet page", busy: undefined, lost: undefined, speed: 1 },
    { name: "a page busy 2 s in every 5", busy: stalls, lost: undefined, speed: 1 },
    { name: "an engine that leaves out 1 block in 20", busy: undefined, lost: (k: number) => k % 20 === 7, speed: 1 },
    { name: "a busy page on an audio clock 150 ppm fast", busy: stalls, lost: undefined, speed: 1.00015 },
    { name: "a busy page on an audio clock 150 ppm slow", busy: stalls, lost: undefined, speed: 0.99985 },
    // Until the quickest arrivals have shown how the clock runs (six minutes here, the quickest
    // coming every two), the reckoning creeps at the most a clock is off: up to two pictures
    // and a bit over a stretch of 110 s. After that it stays within a picture.
    { name: "a page free 10 s in 120", busy: longStalls, speed: 1, settleS: 360 },
    { name: "free 10 s in 120, 150 ppm slow", busy: longStalls, speed: 0.99985, settleS: 360 },
    { name: "free 10 s in 120, 150 ppm fast", busy: longStalls, speed: 1.00015, settleS: 360 },
  ])("stay where they were heard over 20 minutes with $name, and the sound ends with the take", (c) => {
    const stopMs = 1000 + 20 * 60_000;
    const r = runTap({
      audioStartMs: 1200,
      clock: new TakeClock(1000),
      stopMs,
      busy: c.busy,
      lost: c.lost,
      speed: c.speed,
    });
    expect(r.breaks).toBe(0);
    // Within a picture's time everywhere along the take, at its end too.
    const settleS = "settleS" in c ? (c.settleS ?? 0) : 0;
    const settled = r.heard.filter(([at]) => at >= settleS * 1e6).map(([, e]) => e);
    expect(worst(settled)).toBeLessThan(FRAME_US);
    expect(worst(r.errors)).toBeLessThan((settleS > 0 ? 3 : 1) * FRAME_US);
    expect(r.errors.length).toBeGreaterThan(20_000);
    expect(Math.abs(r.fedUs - r.endUs)).toBeLessThan(1e6 / RATE);
    expect(r.endUs).toBe(20 * 60 * 1e6);
  });

  it("start with silence where the microphone came late, and leave paused time out", () => {
    const clock = new TakeClock(1000);
    clock.pause(4000);
    clock.resume(9000);
    const r = runTap({ audioStartMs: 1400, clock, stopMs: 12_000, busy: stalls });
    expect(r.breaks).toBe(0);
    expect(worst(r.errors)).toBeLessThan(FRAME_US);
    // The first block heard, 0.4 s in; the take is 3 s before the pause and 3 s after.
    expect(r.placed.get(0)).toBeCloseTo(400_000, -4);
    expect(r.endUs).toBe(6_000_000);
    expect(Math.abs(r.fedUs - 6_000_000)).toBeLessThan(1e6 / RATE);
  });

  it("let nothing past the end in, and know when the sound up to a moment has come", () => {
    const clock = new TakeClock(0);
    const placer = new SoundPlacer(RATE, clock);
    placer.add(0, new Float32Array(BLOCK).fill(1), (BLOCK / RATE) * 1000 + 1);
    expect(placer.heardTo(40)).toBe(true);
    expect(placer.heardTo(100)).toBe(false);
    placer.endAt(100_000);
    const rest = placer.rest();
    expect(rest.reduce((n, p) => n + p.samples.length, 0) + BLOCK).toBe(4800);
    expect(placer.add(BLOCK, new Float32Array(BLOCK).fill(2), 90)).toEqual([]);
    expect(placer.endUs()).toBe(100_000);
  });
  // The saved message tells of a take whose sound starts late or never came: laid-in silence,
  // and sound from before the take's start, are not sound heard in it.
  it("know where the sound heard in the take starts and ends, apart from silence laid in", () => {
    const clock = new TakeClock(1000);
    const placer = new SoundPlacer(RATE, clock);
    expect(placer.heardSpan()).toBeNull();
    const blockMs = (BLOCK / RATE) * 1000;
    // Heard before the take went live (a sound made ready during the countdown): cut.
    placer.add(0, new Float32Array(BLOCK).fill(1), blockMs + 1);
    expect(placer.heardSpan()).toBeNull();
    // The next block heard comes 0.8 s into the take: silence before it.
    const frame = Math.round(1.8 * RATE);
    placer.add(frame, new Float32Array(BLOCK).fill(1), 1800 + blockMs + 1);
    placer.endAt(2_000_000);
    placer.rest();
    const span = placer.heardSpan()!;
    expect(span.fromUs).toBeCloseTo(800_000, -4);
    expect(span.toUs).toBeCloseTo(800_000 + (BLOCK / RATE) * 1e6, -4);
    expect(placer.endUs()).toBe(2_000_000);
  });
});
