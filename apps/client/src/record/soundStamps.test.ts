import { describe, expect, it } from "vitest";
import { SOUND_GAP_US, SoundStamps, opusPacketUs } from "./soundStamps";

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
