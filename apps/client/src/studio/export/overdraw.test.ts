import { describe, expect, test } from "vitest";
import {
  blendFace,
  blendLayer,
  blendPlanes,
  blendSandwich,
  drawnRect,
  planarLayer,
  premultiply,
  sandwich,
  type Planes,
  type Rect,
} from "./overdraw";
import type { Face } from "./cover";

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

/** RGBA rows of W × H as 4:2:0 planes, each colour plane the mean of its 2 × 2 block. */
function toPlanes(rgba: Uint8ClampedArray, W: number, H: number, colorSpace: VideoColorSpaceInit): Planes {
  const [kr, kb] = colorSpace.matrix === "smpte170m" ? [0.299, 0.114] : [0.2126, 0.0722];
  const full = colorSpace.fullRange === true;
  const [ys, cs, y0] = full ? [1, 1, 0] : [219 / 255, 224 / 255, 16];
  const cw = W / 2;
  const data = new Uint8Array(W * H + 2 * cw * (H / 2));
  const layout = [
    { offset: 0, stride: W },
    { offset: W * H, stride: cw },
    { offset: W * H + cw * (H / 2), stride: cw },
  ];
  const u = new Float64Array(cw * (H / 2));
  const v = new Float64Array(cw * (H / 2));
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      const [r, g, b] = [rgba[i], rgba[i + 1], rgba[i + 2]];
      const lum = kr * r + (1 - kr - kb) * g + kb * b;
      data[y * W + x] = Math.round(y0 + ys * lum);
      const k = (y >> 1) * cw + (x >> 1);
      u[k] += (128 + (cs * (b - lum)) / (2 * (1 - kb))) / 4;
      v[k] += (128 + (cs * (r - lum)) / (2 * (1 - kr))) / 4;
    }
  u.forEach((x, k) => (data[layout[1].offset + k] = Math.round(x)));
  v.forEach((x, k) => (data[layout[2].offset + k] = Math.round(x)));
  return { data, width: W, height: H, layout, colorSpace };
}

describe("blendPlanes", () => {
  // A picture whose colour holds over each 2 × 2 block (as a 4:2:0 picture's colour does), under a
  // layer that changes with every pixel, cut to odd edges: laid over the planes it gives the planes
  // of the picture the canvas's rule gives, to a step of rounding.
  test.each([
    ["BT.709, video range", { matrix: "bt709", fullRange: false }],
    ["BT.601, video range", { matrix: "smpte170m", fullRange: false }],
    ["BT.709, full range", { matrix: "bt709", fullRange: true }],
  ] as [string, VideoColorSpaceInit][])("%s", (_name, colorSpace) => {
    const [W, H] = [48, 32];
    const blocks = random((W / 2) * (H / 2) * 4, 5);
    const picture = new Uint8ClampedArray(W * H * 4);
    for (let y = 0; y < H; y++)
      for (let x = 0; x < W; x++) {
        const k = ((y >> 1) * (W / 2) + (x >> 1)) * 4;
        picture.set([blocks[k], blocks[k + 1], blocks[k + 2], 255], (y * W + x) * 4);
      }
    const rect = { x: 7, y: 5, w: 29, h: 19 };
    const layerRgba = random(rect.w * rect.h * 4, 13);
    // Whole pixels, clear ones and part-covered ones, as a drawn caption has.
    for (let i = 3; i < layerRgba.length; i += 16) layerRgba[i] = 255;
    for (let i = 7; i < layerRgba.length; i += 16) layerRgba[i] = 0;
    const premul = premultiply(layerRgba);
    const blended = picture.slice();
    blendByBytes(blended, W, rect, premul);
    const want = toPlanes(blended, W, H, colorSpace);
    const got = toPlanes(picture, W, H, colorSpace);
    const before = got.data.slice();
    blendPlanes(got, planarLayer({ rect, premul }, colorSpace, W, H));
    let worst = 0;
    for (let i = 0; i < want.data.length; i++) worst = Math.max(worst, Math.abs(want.data[i] - got.data[i]));
    expect(worst).toBeLessThanOrEqual(2);
    // Outside the layer's blocks nothing moves.
    for (let y = 0; y < H; y++)
      for (let x = 0; x < W; x++) {
        const inside = x >= 6 && x < 36 && y >= 4 && y < 24;
        if (!inside) expect(got.data[y * W + x]).toBe(before[y * W + x]);
      }
    expect(got.data.some((x, i) => x !== before[i])).toBe(true);
  });
});

describe("blendPlanes by runs", () => {
  test("a caption's bar, letters and their edges give what laying each sample by the rule gives", () => {
    const [W, H] = [96, 40];
    const colorSpace: VideoColorSpaceInit = { matrix: "bt709", fullRange: false };
    const planes = toPlanes(random(W * H * 4, 7), W, H, colorSpace);
    // A bar one alpha and value wide; letters (opaque), their part-covered edges and a clear gap.
    const rect = { x: 6, y: 4, w: 80, h: 30 };
    const n = rect.w * rect.h;
    const y = new Uint8Array(n);
    const ya = new Uint8Array(n);
    for (let r = 0; r < rect.h; r++)
      for (let q = 0; q < rect.w; q++) {
        const i = r * rect.w + q;
        const letter = r > 8 && r < 22 && q % 20 < 9;
        const edge = r > 8 && r < 22 && q % 20 === 9;
        const gap = q >= 70 && q < 74;
        [ya[i], y[i]] = gap ? [0, 0] : letter ? [255, 235] : edge ? [130 + r, 90 + q] : [158, 10];
      }
    const c = (rect.w / 2) * (rect.h / 2);
    const ca = new Uint8Array(c).map((_, i) => (i % 40 === 3 ? 0 : i % 40 < 10 ? 255 : 158));
    const u = new Uint8Array(c).map((_, i) => (ca[i] === 255 ? 128 : ca[i] === 0 ? 0 : 79));
    const layer = { rect, y, ya, u, v: u.map((x) => x + (x > 0 ? 1 : 0)), ca };
    const want = planes.data.slice();
    const lay = (offset: number, stride: number, value: Uint8Array, alpha: Uint8Array, w: number, h: number) => {
      for (let r = 0; r < h; r++)
        for (let q = 0; q < w; q++) {
          const a = alpha[r * w + q];
          const d = offset + r * stride + q;
          if (a > 0) want[d] = Math.min(255, value[r * w + q] + Math.round((want[d] * (255 - a)) / 255));
        }
    };
    const [py, pu, pv] = planes.layout;
    lay(py.offset + rect.y * py.stride + rect.x, py.stride, y, ya, rect.w, rect.h);
    for (const [l, value] of [
      [pu, layer.u],
      [pv, layer.v],
    ] as const)
      lay(l.offset + (rect.y >> 1) * l.stride + (rect.x >> 1), l.stride, value, ca, rect.w >> 1, rect.h >> 1);
    // Twice: the runs are made the first time and kept.
    for (let k = 0; k < 2; k++) {
      const got = { ...planes, data: planes.data.slice() };
      blendPlanes(got, layer);
      expect(firstDifference(new Uint8ClampedArray(got.data), new Uint8ClampedArray(want))).toBeNull();
    }
  });
});

describe("blendSandwich", () => {
  // A shadow under, a picture by its mask, a ring over: laid in one pass they give what the
  // three give one after another, to a step of rounding, and nothing outside them moves.
  test.each([
    ["all three, overlapping", true, true],
    ["no ring", true, false],
    ["no shadow", false, true],
  ])("%s", (_name, withUnder, withOver) => {
    const [W, H] = [64, 48];
    const colorSpace: VideoColorSpaceInit = { matrix: "bt709", fullRange: false };
    const main = toPlanes(random(W * H * 4, 3), W, H, colorSpace);
    const layer = (rect: Rect, seed: number) => {
      const rgba = random(rect.w * rect.h * 4, seed);
      for (let i = 3; i < rgba.length; i += 12) rgba[i] = 0;
      return planarLayer({ rect, premul: premultiply(rgba) }, colorSpace, W, H);
    };
    const under = withUnder ? layer({ x: 5, y: 7, w: 40, h: 30 }, 21) : null;
    const over = withOver ? layer({ x: 13, y: 11, w: 27, h: 24 }, 22) : null;
    const box = { x: 10, y: 10, w: 30, h: 26 };
    const pic = toPlanes(random(box.w * box.h * 4, 9), box.w, box.h, colorSpace);
    const face: Face = { ...pic, rect: box, cover: box };
    // Whole, clear and part-covered samples, as an antialiased edge has.
    const maskY = new Uint8Array(random(box.w * box.h, 17)).map((a, i) => (i % 5 === 0 ? 255 : i % 7 === 0 ? 0 : a));
    const maskC = new Uint8Array(random((box.w / 2) * (box.h / 2), 18));
    const mask = { y: maskY, c: maskC };

    const want = { ...main, data: main.data.slice() };
    if (under) blendPlanes(want, under);
    blendFace(want, face, mask);
    if (over) blendPlanes(want, over);
    const got = { ...main, data: main.data.slice() };
    blendSandwich(got, sandwich(under, box, mask, over), face);

    let worst = 0;
    for (let i = 0; i < want.data.length; i++) worst = Math.max(worst, Math.abs(want.data[i] - got.data[i]));
    expect(worst).toBeLessThanOrEqual(2);
    expect(got.data.filter((x, i) => x !== main.data[i]).length).toBeGreaterThan(500);
  });
});
