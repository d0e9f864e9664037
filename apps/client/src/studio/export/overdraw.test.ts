import { describe, expect, test } from "vitest";
import { blendLayer, drawnRect, premultiply, type Rect } from "./overdraw";

/** The canvas's rule byte by byte: colour = src + round(dst × (255 − a) / 255), alpha kept. */
function blendByBytes(dst: Uint8ClampedArray, W: number, rect: Rect, premul: Uint8ClampedArray): void {
  for (let r = 0; r < rect.h; r++)
    for (let c = 0; c < rect.w; c++) {
      const s = (r * rect.w + c) * 4;
      const d = ((rect.y + r) * W + rect.x + c) * 4;
      const a = premul[s + 3];
      for (let i = 0; i < 3; i++) dst[d + i] = premul[s + i] + Math.round((dst[d + i] * (255 - a)) / 255);
    }
}

/** The first byte where a and b differ with both values, or null; a deep compare of a big array is too slow. */
function firstDifference(a: Uint8ClampedArray, b: Uint8ClampedArray) {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return { at: i, got: a[i], want: b[i] };
  return null;
}

function random(n: number, seed: number): Uint8ClampedArray {
  const out = new Uint8ClampedArray(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

describe("blendLayer", () => {
  test("every colour under every alpha comes out as the canvas rule gives it", () => {
    // One 256 × 256 layer: alpha by row, colour by column, over pictures of every colour.
    const W = 256;
    const layer = new Uint8ClampedArray(W * W * 4);
    for (let a = 0; a < 256; a++)
      for (let c = 0; c < 256; c++) layer.set([c, 255 - c, (c * 7) & 255, a], (a * W + c) * 4);
    const premul = premultiply(layer);
    const rect = { x: 0, y: 0, w: W, h: W };
    for (let v = 0; v < 256; v += 5) {
      const fast = new Uint8ClampedArray(W * W * 4);
      for (let i = 0; i < fast.length; i += 4) fast.set([v, 255 - v, (v * 3) & 255, 200 + (i & 7)], i);
      const slow = fast.slice();
      blendLayer(fast, W, { rect, premul });
      blendByBytes(slow, W, rect, premul);
      expect(firstDifference(fast, slow)).toBeNull();
    }
  });

  test("a layer placed inside a larger picture changes only its own area, alpha kept", () => {
    const W = 37;
    const H = 23;
    const picture = random(W * H * 4, 7);
    const rect = { x: 5, y: 9, w: 19, h: 11 };
    const premul = premultiply(random(rect.w * rect.h * 4, 11));
    const fast = picture.slice();
    const slow = picture.slice();
    blendLayer(fast, W, { rect, premul });
    blendByBytes(slow, W, rect, premul);
    expect(firstDifference(fast, slow)).toBeNull();
    for (let y = 0; y < H; y++)
      for (let x = 0; x < W; x++) {
        const i = (y * W + x) * 4;
        const inside = x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
        if (!inside) expect([...fast.subarray(i, i + 4)]).toEqual([...picture.subarray(i, i + 4)]);
        expect(fast[i + 3]).toBe(picture[i + 3]);
      }
  });
});

describe("drawnRect", () => {
  const W = 20;
  const H = 10;
  const withAlpha = (points: [number, number][]) => {
    const px = new Uint8ClampedArray(W * H * 4);
    for (const [x, y] of points) px[(y * W + x) * 4 + 3] = 1;
    return px;
  };
  test.each([
    ["nothing drawn", [], null],
    ["one pixel, grown by the margin", [[10, 5]], { x: 8, y: 3, w: 5, h: 5 }],
    [
      "two corners, cut to the picture",
      [
        [0, 0],
        [19, 9],
      ],
      { x: 0, y: 0, w: 20, h: 10 },
    ],
    [
      "a row near the bottom",
      [
        [3, 8],
        [15, 8],
      ],
      { x: 1, y: 6, w: 17, h: 4 },
    ],
  ] as [string, [number, number][], Rect | null][])("%s", (_name, points, rect) => {
    expect(drawnRect(withAlpha(points), W, H)).toEqual(rect);
  });

  test("colour with no alpha counts as nothing drawn", () => {
    const px = new Uint8ClampedArray(W * H * 4).fill(0);
    px[0] = px[1] = px[2] = 255;
    expect(drawnRect(px, W, H)).toBeNull();
  });
});
