import { describe, expect, it } from "vitest";
import { normalisePeak, speechSeconds, trimSilence } from "./myVoiceAudio";

const RATE = 24_000;
const W = 1_200; // 50 ms

/** Silence with a sine of amplitude `amp` over [from, to) seconds. */
function signal(seconds: number, from: number, to: number, amp = 0.5): Float32Array {
  const s = new Float32Array(Math.round(seconds * RATE));
  for (let i = Math.round(from * RATE); i < Math.round(to * RATE) && i < s.length; i++) s[i] = amp * Math.sin((2 * Math.PI * 220 * i) / RATE);
  return s;
}

describe("trimSilence", () => {
  it.each([
    // [length s, voiced from, voiced to, expected start sample, expected end sample]
    ["a voiced middle keeps 100 ms before and after", 3, 1, 2, 24_000 - 2 * W, 48_000 + 2 * W],
    ["voice from the first sample cannot start before 0", 2, 0, 1, 0, 24_000 + 2 * W],
    ["voice to the end stops at the length", 2, 1, 2, 24_000 - 2 * W, 48_000],
  ])("%s", (_, len, from, to, start, end) => {
    const s = signal(len as number, from as number, to as number);
    const out = trimSilence(s, RATE);
    expect(out.length).toBe((end as number) - (start as number));
    expect(Array.from(out.subarray(0, 50))).toEqual(Array.from(s.subarray(start as number, (start as number) + 50)));
    expect(out[out.length - 1]).toBe(s[(end as number) - 1]);
  });

  it("silence, or sound below the threshold, keeps at most the last 100 ms", () => {
    for (const s of [new Float32Array(5 * RATE), signal(5, 0, 5, 0.01), new Float32Array(1_000)]) {
      const out = trimSilence(s, RATE);
      expect(out.length).toBe(Math.min(s.length, 2 * W));
      expect(Array.from(out)).toEqual(Array.from(s.subarray(s.length - out.length)));
    }
    expect(trimSilence(new Float32Array(0), RATE).length).toBe(0);
  });

  it("uses the given threshold", () => {
    const quiet = signal(3, 1, 2, 0.02); // RMS about 0.014
    expect(trimSilence(quiet, RATE, 0.015).length).toBe(2 * W);
    expect(trimSilence(quiet, RATE, 0.01).length).toBe(24_000 + 4 * W);
  });
});

describe("speechSeconds", () => {
  it.each([
    ["silence", new Float32Array(10 * RATE), 0],
    ["8 s of speech in 12 s", signal(12, 2, 10), 8],
    ["6 s of speech in 12 s", signal(12, 3, 9), 6],
    ["sound under the speech level", signal(4, 0, 4, 0.02), 0],
  ])("%s", (_, s, seconds) => {
    expect(speechSeconds(s as Float32Array, RATE)).toBeCloseTo(seconds as number, 6);
  });
});

describe("normalisePeak", () => {
  it("scales in place so the loudest sample is 0.89, keeping signs", () => {
    const s = Float32Array.from([0.1, -0.5, 0.25]);
    const out = normalisePeak(s);
    expect(out).toBe(s);
    expect(Array.from(out)).toEqual([0.1, -0.5, 0.25].map((v) => Math.fround(Math.fround(v) * Math.fround(0.89 / Math.fround(0.5)))));
    expect(Math.max(...Array.from(out, Math.abs))).toBeCloseTo(0.89, 6);
  });

  it("leaves all-zero samples zero", () => {
    expect(Array.from(normalisePeak(new Float32Array(4)))).toEqual([0, 0, 0, 0]);
  });
});
