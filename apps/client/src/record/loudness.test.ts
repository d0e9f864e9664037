import { describe, expect, it } from "vitest";
import { mixDown, windowRms } from "./loudness";

const tone = (length: number, value: number) => new Float32Array(length).fill(value);

describe("loudness windows", () => {
  it.each([
    { name: "whole windows at 48 kHz", samples: tone(48000, 0.5), rate: 48000, count: 10, last: 0.5 },
    { name: "a shorter last window", samples: tone(4800 + 100, 0.25), rate: 48000, count: 2, last: 0.25 },
    { name: "a tiny rate still has one-sample windows", samples: tone(3, 1), rate: 4, count: 3, last: 1 },
    { name: "silence", samples: new Float32Array(9600), rate: 48000, count: 2, last: 0 },
    { name: "nothing", samples: new Float32Array(0), rate: 48000, count: 0, last: undefined },
  ])("$name", ({ samples, rate, count, last }) => {
    const out = windowRms(samples, rate);
    expect(out.length).toBe(count);
    expect(out.at(-1)).toBe(last);
  });

  it("measures each window on its own samples", () => {
    const s = new Float32Array(9600);
    s.fill(1, 4800);
    s.fill(-1, 4800, 4800 + 2400);
    expect(windowRms(s, 48000)).toEqual([0, 1]);
    const half = new Float32Array([3, 4]);
    expect(windowRms(half, 20)).toEqual([Math.sqrt(12.5)]);
  });

  it("averages channels", () => {
    expect(Array.from(mixDown([new Float32Array([1, 0, 1]), new Float32Array([0, 0, -1, 7])]))).toEqual([0.5, 0, 0]);
  });
});
