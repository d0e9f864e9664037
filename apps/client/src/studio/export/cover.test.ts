import { describe, expect, test } from "vitest";
import { coverPlanes, evenBox, type PlanarPicture } from "./cover";

/** A w × h 4:2:0 picture whose samples come from y(x, r), u(x, r) and v(x, r). */
function picture(
  w: number,
  h: number,
  y: (x: number, r: number) => number,
  u: (x: number, r: number) => number = () => 128,
  v: (x: number, r: number) => number = () => 128,
): PlanarPicture {
  const [cw, ch] = [(w + 1) >> 1, (h + 1) >> 1];
  // Rows padded, as a decoder's may be.
  const [ys, cs] = [w + 6, cw + 2];
  const data = new Uint8Array(ys * h + 2 * cs * ch);
  const layout = [
    { offset: 0, stride: ys },
    { offset: ys * h, stride: cs },
    { offset: ys * h + cs * ch, stride: cs },
  ];
  for (let r = 0; r < h; r++) for (let x = 0; x < w; x++) data[r * ys + x] = y(x, r);
  for (let r = 0; r < ch; r++)
    for (let x = 0; x < cw; x++) {
      data[layout[1].offset + r * cs + x] = u(x, r);
      data[layout[2].offset + r * cs + x] = v(x, r);
    }
  return { data, width: w, height: h, layout };
}

const plane = (p: PlanarPicture, k: number) => {
  const [w, h] = k === 0 ? [p.width, p.height] : [p.width >> 1, p.height >> 1];
  const { offset, stride } = p.layout[k];
  return Array.from({ length: h }, (_, r) => Array.from(p.data.subarray(offset + r * stride, offset + r * stride + w)));
};

describe("coverPlanes", () => {
  test.each([
    { rect: { x: 43, y: 756, w: 281, h: 281 }, box: { x: 42, y: 756, w: 282, h: 282 } },
    { rect: { x: 10, y: 11, w: 20, h: 21 }, box: { x: 10, y: 10, w: 20, h: 22 } },
    { rect: { x: 1185, y: 43, w: 691, h: 389 }, box: { x: 1184, y: 42, w: 692, h: 390 } },
  ])("the box on even pixels round $rect", ({ rect, box }) => {
    expect(evenBox(rect)).toEqual(box);
  });

  test("a flat picture stays flat, in every plane, at any scale", () => {
    const src = picture(
      64,
      36,
      () => 90,
      () => 60,
      () => 200,
    );
    for (const rect of [
      { x: 3, y: 5, w: 13, h: 13 },
      { x: 0, y: 0, w: 128, h: 72 },
    ]) {
      const face = coverPlanes(src, rect);
      expect(new Set(plane(face, 0).flat())).toEqual(new Set([90]));
      expect(new Set(plane(face, 1).flat())).toEqual(new Set([60]));
      expect(new Set(plane(face, 2).flat())).toEqual(new Set([200]));
    }
  });

  test("at its own size on even pixels the picture comes out sample for sample", () => {
    const src = picture(
      16,
      10,
      (x, r) => x * 13 + r * 7,
      (x, r) => x * 20 + r,
      (x, r) => 255 - x * 9 - r * 3,
    );
    const face = coverPlanes(src, { x: 4, y: 2, w: 16, h: 10 });
    for (const k of [0, 1, 2]) expect(plane(face, k)).toEqual(plane(src, k));
  });

  test("halved, each sample is the mean of the 2 × 2 it covers, read at their middle", () => {
    const src = picture(8, 8, (x, r) => (x * 31 + r * 17) % 256);
    const face = coverPlanes(src, { x: 0, y: 0, w: 4, h: 4 });
    const y = plane(src, 0);
    const want = Array.from({ length: 4 }, (_, r) =>
      Array.from({ length: 4 }, (_, c) =>
        Math.round((y[2 * r][2 * c] + y[2 * r][2 * c + 1] + y[2 * r + 1][2 * c] + y[2 * r + 1][2 * c + 1]) / 4),
      ),
    );
    expect(plane(face, 0)).toEqual(want);
  });

  test("a wide picture covering a square keeps its middle: the sides are cut off", () => {
    // Left quarter 0, middle half 100, right quarter 250.
    const src = picture(
      40,
      20,
      (x) => (x < 10 ? 0 : x < 30 ? 100 : 250),
      (x) => (x < 5 ? 0 : x < 15 ? 100 : 250),
    );
    const face = coverPlanes(src, { x: 0, y: 0, w: 10, h: 10 });
    expect(new Set(plane(face, 0).flat())).toEqual(new Set([100]));
    expect(new Set(plane(face, 1).flat())).toEqual(new Set([100]));
    // Made smaller by 2.5, a sample is read at the middle of what it covers, between the
    // two nearest source samples: the fifth covers 10 to 12.5, read at 10.75.
    const edged = picture(40, 20, (x) => (x < 11 ? 0 : 100));
    const row = plane(coverPlanes(edged, { x: 0, y: 0, w: 16, h: 8 }), 0)[0];
    expect(row.slice(0, 4)).toEqual([0, 0, 0, 0]);
    expect(row[4]).toBe(75);
    expect(row.slice(5)).toEqual(Array(11).fill(100));
  });
});
