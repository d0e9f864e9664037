import { expect, test } from "vitest";
import { encodeWav } from "./wav";

/** The header as the format lays it out, written out by hand. */
function header(count: number, rate: number): number[] {
  const u32 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255];
  const u16 = (n: number) => [n & 255, (n >>> 8) & 255];
  const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));
  return [
    ...ascii("RIFF"), ...u32(36 + 2 * count), ...ascii("WAVE"),
    ...ascii("fmt "), ...u32(16), ...u16(1), ...u16(1), ...u32(rate), ...u32(rate * 2), ...u16(2), ...u16(16),
    ...ascii("data"), ...u32(2 * count),
  ];
}

test.each([
  // sample → little-endian int16 bytes
  [[0, 1, -1], [0x00, 0x00, 0xff, 0x7f, 0x01, 0x80]],
  [[2, -3, NaN], [0xff, 0x7f, 0x01, 0x80, 0x00, 0x00]],
  [[0.5, -0.5, 1e-6], [0xff, 0x3f, 0x01, 0xc0, 0x00, 0x00]], // 16383.5 and −16383.5 truncate towards zero
  [[Infinity, -Infinity, 0.25], [0xff, 0x7f, 0x01, 0x80, 0xff, 0x1f]],
])("%j", async (samples, bytes) => {
  const file = encodeWav(Float32Array.from(samples), 24_000);
  expect(file.type).toBe("audio/wav");
  expect(file.size).toBe(50);
  const data = [...new Uint8Array(await file.arrayBuffer())];
  expect(data).toEqual([...header(3, 24_000), ...bytes]);
  const view = new DataView(new Uint8Array(data).buffer);
  expect(view.getUint32(4, true)).toBe(42);
  expect(view.getUint32(40, true)).toBe(6);
});

test("an empty take and an hour at 24 kHz", async () => {
  expect([...new Uint8Array(await encodeWav(new Float32Array(0), 44_100).arrayBuffer())]).toEqual(header(0, 44_100));
  const hour = new Float32Array(24_000 * 3600);
  for (let i = 0; i < hour.length; i += 997) hour[i] = Math.sin(i);
  const file = encodeWav(hour, 24_000);
  expect(file.size).toBe(44 + 2 * hour.length);
  const tail = new DataView(await file.slice(44 + 2 * 997 * 80_000, 44 + 2 * 997 * 80_000 + 2).arrayBuffer());
  expect(tail.getInt16(0, true)).toBe(Math.trunc(Math.fround(Math.sin(997 * 80_000)) * 32767));
}, 120_000);
