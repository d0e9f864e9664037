import { describe, expect, it } from "vitest";
import { rng } from "../../e2e/rng";
import { alignBySound, correlate, envelope } from "./align";
import { clickTrain, hear, roomSound } from "./soundFixture.testkit";

const FINE_FRAME = 0.002;

describe("alignBySound", () => {
  const room = roomSound(11, 60);

  it("gives offset 0 and full confidence for identical recordings", () => {
    const a = hear(room, 5, 30, 16000, 1);
    expect(alignBySound(a, 16000, a, 16000)).toEqual({ offset: 0, confidence: 1 });
  });

  // Room time of the take's start and of the other's start: the other's time
  // matching take time t is t + (takeFrom - otherFrom).
  it.each([
    { name: "other started 2.5 s earlier", takeFrom: 10, otherFrom: 7.5, takeRate: 16000, otherRate: 16000 },
    { name: "other started 3.217 s later", takeFrom: 10, otherFrom: 13.217, takeRate: 16000, otherRate: 16000 },
    { name: "other 4.05 s earlier at 48 kHz", takeFrom: 12, otherFrom: 7.95, takeRate: 16000, otherRate: 48000 },
    { name: "take at 48 kHz, other 1.333 s later", takeFrom: 6, otherFrom: 7.333, takeRate: 48000, otherRate: 16000 },
    { name: "short other inside a long take", takeFrom: 0, otherFrom: 20.5, takeRate: 16000, otherRate: 16000, otherSeconds: 12 },
  ])("$name", ({ takeFrom, otherFrom, takeRate, otherRate, otherSeconds }) => {
    const take = hear(room, takeFrom, 40, takeRate, 2);
    const other = hear(room, otherFrom, otherSeconds ?? 40, otherRate, 3);
    const got = alignBySound(take, takeRate, other, otherRate);
    expect(got).not.toBeNull();
    expect(Math.abs(got!.offset - (takeFrom - otherFrom))).toBeLessThanOrEqual(FINE_FRAME);
    expect(got!.confidence).toBeGreaterThan(0.35);
    expect(got!.confidence).toBeLessThanOrEqual(1);
  });

  it.each([
    { name: "take under one second", take: hear(room, 0, 0.99, 16000, 4), other: hear(room, 0, 20, 16000, 5) },
    { name: "other under one second", take: hear(room, 0, 20, 16000, 4), other: hear(room, 0, 0.5, 16000, 5) },
    { name: "both silent", take: new Float32Array(16000 * 10), other: new Float32Array(16000 * 10) },
    { name: "a click train repeats", take: clickTrain(20, 16000, 0.5, 0.1), other: clickTrain(20, 16000, 0.5, 0.37) },
  ])("gives none when $name", ({ take, other }) => {
    expect(alignBySound(take, 16000, other, 16000)).toBeNull();
  });
});

describe("correlate", () => {
  it("finds the same lags and scores through the transform as one lag at a time", () => {
    const next = rng(5);
    for (const [na, nb] of [
      [300, 300],
      [257, 1000],
      [1000, 129],
    ]) {
      const a = Float64Array.from({ length: na }, () => next() - 0.5);
      const b = Float64Array.from({ length: nb }, () => next() - 0.5);
      b.set(a.subarray(0, Math.min(na, nb - 40)), 40);
      const lo = -(na - 30);
      const hi = nb - 30;
      const direct = correlate(a, b, lo, hi, 30, 10, "direct")!;
      const viaFft = correlate(a, b, lo, hi, 30, 10, "fft")!;
      expect(viaFft.lag).toBe(direct.lag);
      expect(viaFft.score).toBeCloseTo(direct.score, 9);
      expect(viaFft.runnerUp).toBeCloseTo(direct.runnerUp, 9);
    }
  });

  it("keeps the lowest lag on equal scores and floors the runner-up at 0", () => {
    const a = Float64Array.from([1, -1, 1, -1]);
    const b = Float64Array.from([1, -1, 1, -1, 1, -1]);
    // Lags 0 and 2 match perfectly; every other lag scores -1.
    expect(correlate(a, b, 0, 2, 4, 5)).toEqual({ lag: 0, score: 1, runnerUp: 0 });
  });

  it("skips lags under the minimum overlap and gives none when all are skipped", () => {
    const a = Float64Array.from([1, 2, 3]);
    expect(correlate(a, a, -2, 2, 4, 1)).toBeNull();
  });
});

describe("envelope", () => {
  it("has one frame per 1/rate seconds, mean removed, whatever the sample rate", () => {
    const room = roomSound(3, 5);
    const at16 = envelope(hear(room, 0, 5, 16000, 8), 16000, 50);
    const at48 = envelope(hear(room, 0, 5, 48000, 9), 48000, 50);
    expect(at16.length).toBe(250);
    expect(at48.length).toBe(250);
    expect(at16.reduce((s, v) => s + v, 0)).toBeCloseTo(0, 9);
    // The same room gives nearly the same loudness curve at either rate.
    let diff = 0;
    for (let k = 0; k < 250; k++) diff = Math.max(diff, Math.abs(at16[k] - at48[k]));
    expect(diff).toBeLessThan(0.35);
  });

  it("reads a sample rate that does not divide evenly into frames", () => {
    // 44,100 / 500 = 88.2 samples a frame: frames take 88 or 89 samples.
    const ones = new Float32Array(44100).fill(0.5);
    ones.fill(0, 22050);
    const env = envelope(ones, 44100, 500);
    expect(env.length).toBe(500);
    expect(env[0]).toBeCloseTo(env[249], 12);
    expect(env[250]).toBeCloseTo(env[499], 12);
    expect(env[0] - env[499]).toBeCloseTo(Math.log(1 + 40 * 0.5), 12);
  });
});
