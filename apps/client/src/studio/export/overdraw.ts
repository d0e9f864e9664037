// Lays a frame's caption straight into the pixels of a main picture of the frame's own
// size, from a layer the compositor draws once per caption, so the frame goes to the
// encoder as pixels instead of taking a whole frame through the canvas and back.
import {
  bubbleOutline,
  bubbleRect,
  drawBubbleBorder,
  drawBubbleShadow,
  drawFrameCaption,
  newCanvas,
  onlyCaptionOverMain,
  pipOutline,
  pipRect,
  type Extent,
  type FrameToDraw,
  type Visual,
} from "../compositor";
import type { Box, Face } from "./cover";

/** A place in the frame, in pixels. */
export type Rect = Box;

/** A drawn layer cut to where it has any colour: its place and premultiplied pixels. */
interface Layer {
  key: string;
  rect: Rect;
  premul: Uint8ClampedArray;
}

/** Pixels kept around a drawn area, so its faintest edge is never cut off. */
const MARGIN = 2;
/** Pixels read around the area a drawing says it drew in, for smoothing that spills past its edges. */
const SLACK = MARGIN + 4;

type Ctx = CanvasRenderingContext2D;

/** Where the alpha byte sits in a pixel read as one 32-bit word, in this machine's byte order. */
const ALPHA_SHIFT = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1 ? 24 : 0;
const ALPHA = (0xff << ALPHA_SHIFT) >>> 0;
const COLOUR = ~ALPHA;

const words = (px: Uint8ClampedArray) => new Uint32Array(px.buffer, px.byteOffset, px.length >> 2);

/** Where `rgba` (rows of w pixels) has any alpha, grown by MARGIN within w × h; null when nowhere. */
export function drawnRect(rgba: Uint8ClampedArray, w: number, h: number): Rect | null {
  const px = words(rgba);
  let top = -1;
  let bottom = -1;
  let left = w;
  let right = -1;
  for (let y = 0; y < h; y++) {
    const row = y * w;
    let first = -1;
    let last = -1;
    for (let x = 0; x < w; x++) {
      if ((px[row + x] & ALPHA) !== 0) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    if (top < 0) top = y;
    bottom = y;
    left = Math.min(left, first);
    right = Math.max(right, last);
  }
  if (top < 0) return null;
  const x = Math.max(0, left - MARGIN);
  const y = Math.max(0, top - MARGIN);
  return { x, y, w: Math.min(w, right + 1 + MARGIN) - x, h: Math.min(h, bottom + 1 + MARGIN) - y };
}

/** x × k / 255, rounded, at (k << 8) | x: blending by table keeps a division out of every pixel. */
let scaledTable: Uint8Array | null = null;
function scaled(): Uint8Array {
  if (!scaledTable) {
    scaledTable = new Uint8Array(256 * 256);
    for (let k = 0; k < 256; k++) for (let x = 0; x < 256; x++) scaledTable[(k << 8) | x] = Math.round((x * k) / 255);
  }
  return scaledTable;
}

/** A layer's pixels with their colour premultiplied by their alpha, as `blendLayer` takes them. */
export function premultiply(rgba: Uint8ClampedArray): Uint8ClampedArray {
  const out = new Uint8ClampedArray(rgba.length);
  const t = scaled();
  for (let i = 0; i < rgba.length; i += 4) {
    const a = rgba[i + 3] << 8;
    out[i] = t[a | rgba[i]];
    out[i + 1] = t[a | rgba[i + 1]];
    out[i + 2] = t[a | rgba[i + 2]];
    out[i + 3] = rgba[i + 3];
  }
  return out;
}

/**
 * Lays `layer` (premultiplied) over the picture `dst` (RGBA rows of width W) by its alpha, as
 * the canvas does: each colour becomes src + round(dst × (255 − a) / 255), and dst's alpha stays.
 * It works on whole pixels, two bytes of each at a time in 16-bit lanes, with the exact
 * rounding ((t + (t >> 8)) >> 8 for t = x·k + 128), since a caption covers a fifth of the
 * frame on most frames of an edit.
 */
export function blendLayer(dst: Uint8ClampedArray, W: number, layer: { rect: Rect; premul: Uint8ClampedArray }): void {
  const { x, y, w, h } = layer.rect;
  const src = words(layer.premul);
  const out = words(dst);
  for (let r = 0; r < h; r++) {
    let d = (y + r) * W + x;
    let s = r * w;
    for (const end = s + w; s < end; s++, d++) {
      const p = src[s];
      if (p === 0) continue;
      const a = (p >>> ALPHA_SHIFT) & 0xff;
      if (a === 255) {
        out[d] = (p & COLOUR) | (out[d] & ALPHA);
        continue;
      }
      const k = 255 - a;
      const q = out[d];
      let lo = (q & 0x00ff00ff) * k + 0x00800080;
      lo = ((lo + ((lo >>> 8) & 0x00ff00ff)) >>> 8) & 0x00ff00ff;
      let hi = ((q >>> 8) & 0x00ff00ff) * k + 0x00800080;
      hi = (hi + ((hi >>> 8) & 0x00ff00ff)) & 0xff00ff00;
      // Each colour's sum stays within a byte (src ≤ a and the scaled part ≤ 255 − a), so no lane carries.
      out[d] = (((lo | hi) & COLOUR) + (p & COLOUR)) | (q & ALPHA);
    }
  }
}

/**
 * A decoded picture kept as it came from the decoder: 4:2:0 planes (Y, then U and V at
 * half size each way) in `data` where `layout` says, in the colours `colorSpace` names.
 */
export interface Planes {
  data: Uint8Array;
  width: number;
  height: number;
  layout: PlaneLayout[];
  colorSpace: VideoColorSpaceInit;
  /** The picture scaled into the box of the frame it is to cover, when its reader was asked for that. */
  face?: Face;
}

/** The planes as a frame (a copy), with `timestamp` and `duration` in microseconds. */
export function planesFrame(planes: Planes, timestamp: number, duration?: number): VideoFrame {
  const { data, width, height, layout, colorSpace } = planes;
  return new VideoFrame(data, {
    format: "I420",
    codedWidth: width,
    codedHeight: height,
    layout,
    colorSpace,
    timestamp,
    duration,
  });
}

/**
 * A layer made ready for 4:2:0 planes: each plane's premultiplied value and its alpha, the
 * colour planes' averaged over each 2 × 2 block. Its rect starts and ends on even pixels.
 */
export interface PlanarLayer {
  rect: Rect;
  y: Uint8Array;
  ya: Uint8Array;
  u: Uint8Array;
  v: Uint8Array;
  ca: Uint8Array;
}

/** Luma weights of red and blue: BT.601 for pictures that say so, else BT.709. */
function weights(matrix: VideoMatrixCoefficients | null | undefined): [number, number] {
  return matrix === "bt470bg" || matrix === "smpte170m" ? [0.299, 0.114] : [0.2126, 0.0722];
}

/**
 * The layer (premultiplied RGBA over `rect`) as premultiplied planes in `colorSpace`. Since
 * the colours are a linear function of red, green and blue, laying it over the planes gives
 * the picture the canvas gives laid over the RGB picture, the colour planes averaged over
 * each 2 × 2 block as the 4:2:0 picture has them.
 */
export function planarLayer(
  layer: { rect: Rect; premul: Uint8ClampedArray },
  colorSpace: VideoColorSpaceInit,
  W: number,
  H: number,
): PlanarLayer {
  const [kr, kb] = weights(colorSpace.matrix);
  const kg = 1 - kr - kb;
  const full = colorSpace.fullRange === true;
  const ys = full ? 1 : 219 / 255;
  const cs = full ? 1 : 224 / 255;
  const black = full ? 0 : 16;
  const { x: lx, y: ly, w: lw, h: lh } = layer.rect;
  // Grown to even edges inside the picture (whose sides are even), so each 2 × 2 block is whole.
  const [x0, y0] = [lx & ~1, ly & ~1];
  const rect = { x: x0, y: y0, w: Math.min(W, (lx + lw + 1) & ~1) - x0, h: Math.min(H, (ly + lh + 1) & ~1) - y0 };
  const n = rect.w * rect.h;
  const cw = rect.w >> 1;
  const ch = rect.h >> 1;
  const out: PlanarLayer = {
    rect,
    y: new Uint8Array(n),
    ya: new Uint8Array(n),
    u: new Uint8Array(cw * ch),
    v: new Uint8Array(cw * ch),
    ca: new Uint8Array(cw * ch),
  };
  const { premul } = layer;
  for (let r = 0; r < lh; r++)
    for (let c = 0; c < lw; c++) {
      const s = (r * lw + c) * 4;
      const a = premul[s + 3];
      if (a === 0) continue;
      const lum = kr * premul[s] + kg * premul[s + 1] + kb * premul[s + 2];
      const d = (ly + r - rect.y) * rect.w + (lx + c - rect.x);
      out.ya[d] = a;
      out.y[d] = Math.round((black * a) / 255 + ys * lum);
    }
  // Each colour sample is the mean of its block's four unrounded values, summed in the
  // block's order; samples outside the layer count as clear. No whole-layer scratch
  // planes: a caption's were megabytes made and dropped for each caption.
  for (let r = 0; r < ch; r++)
    for (let c = 0; c < cw; c++) {
      let sa = 0;
      let su = 0;
      let sv = 0;
      for (let k = 0; k < 4; k++) {
        const lr = rect.y + 2 * r + (k >> 1) - ly;
        const lc = rect.x + 2 * c + (k & 1) - lx;
        if (lr < 0 || lc < 0 || lr >= lh || lc >= lw) continue;
        const s = (lr * lw + lc) * 4;
        const a = premul[s + 3];
        if (a === 0) continue;
        const rp = premul[s];
        const bp = premul[s + 2];
        const lum = kr * rp + kg * premul[s + 1] + kb * bp;
        sa += a;
        su += (128 * a) / 255 + (cs * (bp - lum)) / (2 * (1 - kb));
        sv += (128 * a) / 255 + (cs * (rp - lum)) / (2 * (1 - kr));
      }
      const k = r * cw + c;
      out.ca[k] = Math.round(sa / 4);
      out.u[k] = Math.round(su / 4);
      out.v[k] = Math.round(sv / 4);
    }
  return out;
}

/** A run's alpha where its samples differ from each other. */
const MIXED = -1;
/** The shortest run of like samples laid in as one; shorter ones go sample by sample. */
const SHORTEST_RUN = 8;

/**
 * One plane of a layer as each row's runs (start, end, alpha, value, in fours), clear
 * samples left out: a caption's bar is one alpha and value over most of its width, laid in
 * a run at a time without reading either again. Runs of samples that differ say MIXED.
 */
function runsOf(value: Uint8Array, alpha: Uint8Array, w: number, h: number): Int32Array[] {
  const rows: Int32Array[] = [];
  for (let r = 0; r < h; r++) {
    const runs: number[] = [];
    let mixedFrom = -1;
    const endMixed = (end: number) => {
      if (mixedFrom >= 0) runs.push(mixedFrom, end, MIXED, 0);
      mixedFrom = -1;
    };
    for (let q = 0; q < w;) {
      const i = r * w + q;
      const [a, v] = [alpha[i], value[i]];
      let e = q + 1;
      while (e < w && alpha[r * w + e] === a && value[r * w + e] === v) e++;
      if (a === 0) endMixed(q);
      else if (e - q >= SHORTEST_RUN) {
        endMixed(q);
        runs.push(q, e, a, v);
      } else if (mixedFrom < 0) mixedFrom = q;
      q = e;
    }
    endMixed(w);
    rows.push(Int32Array.from(runs));
  }
  return rows;
}

/** Lays one plane of a layer (premultiplied `value` with `alpha`, rows of w) over `plane` from `offset`, by its runs. */
function blendPlane(
  plane: Uint8Array,
  offset: number,
  stride: number,
  value: Uint8Array,
  alpha: Uint8Array,
  w: number,
  rows: Int32Array[],
): void {
  const t = scaled();
  for (let r = 0; r < rows.length; r++) {
    const d0 = offset + r * stride;
    const s0 = r * w;
    const runs = rows[r];
    for (let k = 0; k < runs.length; k += 4) {
      const q0 = runs[k];
      const q1 = runs[k + 1];
      const a = runs[k + 2];
      const v = runs[k + 3];
      // The value and the picture's share stay within a byte, as for the canvas's rule.
      if (a === 255) plane.fill(v, d0 + q0, d0 + q1);
      else if (a !== MIXED) {
        const keep = (255 - a) << 8;
        for (let d = d0 + q0, end = d0 + q1; d < end; d++) {
          const x = v + t[keep | plane[d]];
          plane[d] = x > 255 ? 255 : x;
        }
      } else
        for (let q = q0; q < q1; q++) {
          const s = s0 + q;
          const aa = alpha[s];
          if (aa === 0) continue;
          const x = value[s] + t[((255 - aa) << 8) | plane[d0 + q]];
          plane[d0 + q] = x > 255 ? 255 : x;
        }
    }
  }
}

/** Each planar layer's runs, per plane, made when it is first laid in. */
const layerRuns = new WeakMap<PlanarLayer, { y: Int32Array[]; u: Int32Array[]; v: Int32Array[] }>();

/** Lays a planar layer over 4:2:0 planes. */
export function blendPlanes(planes: Planes, layer: PlanarLayer): void {
  const { x, y, w, h } = layer.rect;
  let runs = layerRuns.get(layer);
  if (!runs) {
    runs = {
      y: runsOf(layer.y, layer.ya, w, h),
      u: runsOf(layer.u, layer.ca, w >> 1, h >> 1),
      v: runsOf(layer.v, layer.ca, w >> 1, h >> 1),
    };
    layerRuns.set(layer, runs);
  }
  const [py, pu, pv] = planes.layout;
  blendPlane(planes.data, py.offset + y * py.stride + x, py.stride, layer.y, layer.ya, w, runs.y);
  const co = (l: PlaneLayout) => l.offset + (y >> 1) * l.stride + (x >> 1);
  blendPlane(planes.data, co(pu), pu.stride, layer.u, layer.ca, w >> 1, runs.u);
  blendPlane(planes.data, co(pv), pv.stride, layer.v, layer.ca, w >> 1, runs.v);
}

/** How much of each sample of a box a shape covers: per luma sample, and averaged per colour sample. */
interface Mask {
  y: Uint8Array;
  c: Uint8Array;
}

/** Lays w × h samples of `src` (from `from`, rows `srcStride` apart) over `plane` by `alpha`. */
function mixPlane(
  plane: Uint8Array,
  offset: number,
  stride: number,
  src: Uint8Array,
  from: number,
  srcStride: number,
  alpha: Uint8Array,
  w: number,
  h: number,
): void {
  const t = scaled();
  for (let r = 0; r < h; r++) {
    const d0 = offset + r * stride;
    const s0 = from + r * srcStride;
    const a0 = r * w;
    for (let c = 0; c < w; c++) {
      const a = alpha[a0 + c];
      if (a === 0) continue;
      const d = d0 + c;
      plane[d] = a === 255 ? src[s0 + c] : Math.min(255, t[(a << 8) | src[s0 + c]] + t[((255 - a) << 8) | plane[d]]);
    }
  }
}

/** Lays a scaled picture over 4:2:0 planes where `mask` covers its box. */
export function blendFace(planes: Planes, face: Face, mask: Mask): void {
  const { x, y, w, h } = face.rect;
  const [py, pu, pv] = planes.layout;
  const [fy, fu, fv] = face.layout;
  const d = planes.data;
  mixPlane(d, py.offset + y * py.stride + x, py.stride, face.data, fy.offset, fy.stride, mask.y, w, h);
  const co = (l: PlaneLayout) => l.offset + (y >> 1) * l.stride + (x >> 1);
  mixPlane(d, co(pu), pu.stride, face.data, fu.offset, fu.stride, mask.c, w >> 1, h >> 1);
  mixPlane(d, co(pv), pv.stride, face.data, fv.offset, fv.stride, mask.c, w >> 1, h >> 1);
}

/**
 * A picture laid in between two drawings that are the same on every frame (the bubble's
 * shadow under its picture, its ring over it), as one pass: each sample of `rect` becomes
 * (a × itself + b × the picture's + c) / 65536. Per plane: the luma's a, b and c, the
 * colour planes' a and b and each one's c.
 */
export interface Sandwich {
  rect: Box;
  face: Box;
  y: { a: Int32Array; b: Int32Array; c: Int32Array };
  uv: { a: Int32Array; b: Int32Array; cu: Int32Array; cv: Int32Array };
}

const ONE = 65536;

/** The one pass for `under`, then the picture by `mask` over `face`, then `over`; null layers are left out. */
export function sandwich(under: PlanarLayer | null, face: Box, mask: Mask, over: PlanarLayer | null): Sandwich {
  const parts = [under?.rect, face, over?.rect].filter((r): r is Rect => !!r);
  const x0 = Math.min(...parts.map((r) => r.x));
  const y0 = Math.min(...parts.map((r) => r.y));
  const rect = {
    x: x0,
    y: y0,
    w: Math.max(...parts.map((r) => r.x + r.w)) - x0,
    h: Math.max(...parts.map((r) => r.y + r.h)) - y0,
  };
  // A layer's sample at (x, y) of a plane scaled down by `k`: its value and alpha, or nothing.
  const at = (l: PlanarLayer | null, k: number, x: number, y: number, value: Uint8Array | undefined) => {
    if (!l) return [0, 0];
    const [lx, ly, lw, lh] = [l.rect.x >> k, l.rect.y >> k, l.rect.w >> k, l.rect.h >> k];
    if (x < lx || y < ly || x >= lx + lw || y >= ly + lh) return [0, 0];
    const i = (y - ly) * lw + (x - lx);
    return [value![i], (k ? l.ca : l.ya)[i]];
  };
  const build = (k: 0 | 1) => {
    const [w, h] = [rect.w >> k, rect.h >> k];
    const [fx, fy, fw, fh] = [face.x >> k, face.y >> k, face.w >> k, face.h >> k];
    const a = new Int32Array(w * h);
    const b = new Int32Array(w * h);
    const c = [new Int32Array(w * h), new Int32Array(w * h)];
    const values = k
      ? ([
          ["u", "u"],
          ["v", "v"],
        ] as const)
      : ([["y", "y"]] as const);
    for (let r = 0; r < h; r++)
      for (let q = 0; q < w; q++) {
        const [x, y] = [(rect.x >> k) + q, (rect.y >> k) + r];
        const inFace = x >= fx && y >= fy && x < fx + fw && y < fy + fh;
        const af = inFace ? (k ? mask.c : mask.y)[(y - fy) * fw + (x - fx)] / 255 : 0;
        const i = r * w + q;
        let as = 0;
        let ar = 0;
        values.forEach(([name], j) => {
          const [vs, sa] = at(under, k, x, y, under?.[name]);
          const [vr, ra] = at(over, k, x, y, over?.[name]);
          as = sa / 255;
          ar = ra / 255;
          c[j][i] = Math.round((vr + (1 - ar) * (1 - af) * vs) * ONE);
        });
        a[i] = Math.round((1 - ar) * (1 - af) * (1 - as) * ONE);
        b[i] = Math.round((1 - ar) * af * ONE);
      }
    return { a, b, c };
  };
  const luma = build(0);
  const colour = build(1);
  return {
    rect,
    face,
    y: { a: luma.a, b: luma.b, c: luma.c[0] },
    uv: { a: colour.a, b: colour.b, cu: colour.c[0], cv: colour.c[1] },
  };
}

/** One plane of a sandwich: `src` is the picture's plane, over the face box `f` (in this plane's samples). */
function sandwichPlane(
  plane: Uint8Array,
  offset: number,
  stride: number,
  rect: Box,
  a: Int32Array,
  b: Int32Array,
  c: Int32Array,
  src: Uint8Array,
  from: number,
  srcStride: number,
  f: Box,
): void {
  for (let r = 0; r < rect.h; r++) {
    const d0 = offset + (rect.y + r) * stride + rect.x;
    const i0 = r * rect.w;
    const fr = rect.y + r - f.y;
    // Samples fl to fe of the row have the picture's under them; the rest only the drawings.
    const inRows = fr >= 0 && fr < f.h;
    const fl = inRows ? f.x - rect.x : rect.w;
    const fe = inRows ? fl + f.w : rect.w;
    for (let q = 0; q < fl; q++) {
      const k = a[i0 + q];
      if (k === ONE) continue;
      const v = (k * plane[d0 + q] + c[i0 + q] + 32768) >> 16;
      plane[d0 + q] = v > 255 ? 255 : v;
    }
    const s0 = from + fr * srcStride - fl;
    for (let q = fl; q < fe; q++) {
      const i = i0 + q;
      const v = (a[i] * plane[d0 + q] + b[i] * src[s0 + q] + c[i] + 32768) >> 16;
      plane[d0 + q] = v > 255 ? 255 : v;
    }
    for (let q = fe; q < rect.w; q++) {
      const k = a[i0 + q];
      if (k === ONE) continue;
      const v = (k * plane[d0 + q] + c[i0 + q] + 32768) >> 16;
      plane[d0 + q] = v > 255 ? 255 : v;
    }
  }
}

/** Lays a sandwich into 4:2:0 planes, with `pic` (scaled to its face box) between. */
export function blendSandwich(planes: Planes, s: Sandwich, pic: Face): void {
  const [py, pu, pv] = planes.layout;
  const [fy, fu, fv] = pic.layout;
  const d = planes.data;
  sandwichPlane(d, py.offset, py.stride, s.rect, s.y.a, s.y.b, s.y.c, pic.data, fy.offset, fy.stride, s.face);
  const half = (r: Box) => ({ x: r.x >> 1, y: r.y >> 1, w: r.w >> 1, h: r.h >> 1 });
  const [rect, face] = [half(s.rect), half(s.face)];
  sandwichPlane(d, pu.offset, pu.stride, rect, s.uv.a, s.uv.b, s.uv.cu, pic.data, fu.offset, fu.stride, face);
  sandwichPlane(d, pv.offset, pv.stride, rect, s.uv.a, s.uv.b, s.uv.cv, pic.data, fv.offset, fv.stride, face);
}

/** Whether two pictures' colours are coded alike, so one's planes can be laid into the other's. */
function sameColours(a: VideoColorSpaceInit, b: VideoColorSpaceInit): boolean {
  const of = (c: VideoColorSpaceInit) => [c.matrix, c.primaries, c.transfer, c.fullRange].map((v) => v ?? null).join();
  return of(a) === of(b);
}

const sameBox = (a: Box, b: Box) => a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;

export class Overdraw {
  private clear: { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: Ctx } | null = null;
  private caption: Layer | null = null;
  private planar: { key: string; layer: PlanarLayer } | null = null;
  /** The bubble's shadow, edge and ring, made ready for planes once per place and colours. */
  private bubble: { key: string; sandwich: Sandwich } | null = null;
  /** The edge of a corner B-roll, per place. */
  private pips = new Map<string, Mask>();

  constructor(
    private readonly W: number,
    private readonly H: number,
  ) {}

  /**
   * Lays the frame's caption into `pixels` (its main picture, of the frame's size); false,
   * with `pixels` untouched, when a bubble or B-roll is drawn too and the compositor is to
   * draw the frame whole. Putting those in by their areas on the canvas, read back, cost
   * more than drawing the frame whole.
   */
  apply(pixels: ImageData, frame: FrameToDraw): boolean {
    if (!onlyCaptionOverMain(frame)) return false;
    if (frame.caption) {
      const layer = this.captionLayer(frame);
      if (layer) blendLayer(pixels.data, this.W, layer);
    }
    return true;
  }

  /**
   * `apply` for a main picture kept as 4:2:0 planes of the frame's size. A bubble or corner
   * B-roll goes in too when `planesOf` gives its picture's planes scaled into its place
   * (see coverPlanes), in the main picture's colours: the compositor's shadow and ring,
   * drawn once, are laid round it, and its edge is the shape the canvas clips it to.
   */
  applyPlanes(planes: Planes, frame: FrameToDraw, planesOf: (v: Visual) => Planes | null = () => null): boolean {
    const over = onlyCaptionOverMain(frame) ? [] : this.overPlanes(planes, frame, planesOf);
    if (!over) return false;
    for (const step of over) step();
    if (frame.caption) {
      const layer = this.captionLayer(frame);
      if (layer) {
        const key = `${layer.key} ${JSON.stringify(planes.colorSpace)}`;
        if (this.planar?.key !== key)
          this.planar = { key, layer: planarLayer(layer, planes.colorSpace, this.W, this.H) };
        blendPlanes(planes, this.planar.layer);
      }
    }
    return true;
  }

  /** What goes over the main picture before the caption, as steps on its planes; null when the canvas must draw it. */
  private overPlanes(
    planes: Planes,
    frame: FrameToDraw,
    planesOf: (v: Visual) => Planes | null,
  ): (() => void)[] | null {
    const { W, H } = this;
    const colours = JSON.stringify(planes.colorSpace);
    const faceOf = (v: Visual, place: Box): Face | null => {
      const pic = planesOf(v);
      const face = pic?.face;
      return face && sameBox(face.cover, place) && sameColours(pic.colorSpace, planes.colorSpace) ? face : null;
    };
    const steps: (() => void)[] = [];
    const b = frame.bubble && frame.bubble.visual.w > 0 ? frame.bubble : null;
    if (b) {
      const r = bubbleRect(W, H, b);
      const face = faceOf(b.visual, r);
      if (!face) return null;
      const key = `${b.corner} ${b.size} ${b.shape} ${colours}`;
      if (this.bubble?.key !== key) {
        const shadow = this.layer(planes, (ctx) => drawBubbleShadow(ctx, W, H, b));
        const mask = this.mask(face.rect, (ctx) => bubbleOutline(ctx, W, H, b));
        const ring = this.layer(planes, (ctx) => drawBubbleBorder(ctx, W, H, b));
        this.bubble = { key, sandwich: sandwich(shadow, face.rect, mask, ring) };
      }
      const bubble = this.bubble.sandwich;
      steps.push(() => blendSandwich(planes, bubble, face));
    }
    for (const o of frame.overlays) {
      if (o.layout !== "pip") return null;
      const r = pipRect(W, H, o.visual);
      const face = faceOf(o.visual, r);
      if (!face) return null;
      const key = `${r.x} ${r.y} ${r.w} ${r.h}`;
      if (!this.pips.has(key))
        this.pips.set(
          key,
          this.mask(face.rect, (ctx) => pipOutline(ctx, W, H, r)),
        );
      const mask = this.pips.get(key)!;
      steps.push(() => blendFace(planes, face, mask));
    }
    return steps;
  }

  /** A drawing that is the same on every frame (the bubble's shadow or ring), ready for planes in their colours. */
  private layer(planes: Planes, draw: (ctx: Ctx) => Extent | null): PlanarLayer | null {
    const drawn = this.drawn(draw);
    return drawn
      ? planarLayer({ rect: drawn.rect, premul: premultiply(drawn.rgba) }, planes.colorSpace, this.W, this.H)
      : null;
  }

  /** How much of `box` the shape `outline` starts covers, as the canvas clips a picture to it. */
  private mask(box: Box, outline: (ctx: Ctx) => void): Mask {
    const ctx = this.clearCanvas();
    ctx.save();
    outline(ctx);
    ctx.fillStyle = "#fff";
    ctx.fill();
    ctx.restore();
    const px = ctx.getImageData(box.x, box.y, box.w, box.h).data;
    const y = new Uint8Array(box.w * box.h);
    for (let i = 0; i < y.length; i++) y[i] = px[i * 4 + 3];
    const [cw, ch] = [box.w >> 1, box.h >> 1];
    const c = new Uint8Array(cw * ch);
    for (let r = 0; r < ch; r++)
      for (let k = 0; k < cw; k++) {
        const i = 2 * r * box.w + 2 * k;
        c[r * cw + k] = (y[i] + y[i + 1] + y[i + box.w] + y[i + box.w + 1] + 2) >> 2;
      }
    return { y, c };
  }

  private clearCanvas(): Ctx {
    if (!this.clear) {
      const canvas = newCanvas(this.W, this.H);
      const ctx = canvas.getContext("2d", { willReadFrequently: true }) as Ctx | null;
      if (!ctx) throw new Error("Couldn’t draw the video frames on this device.");
      this.clear = { canvas, ctx };
    }
    this.clear.ctx.clearRect(0, 0, this.W, this.H);
    return this.clear.ctx;
  }

  /**
   * Where `draw` puts anything on a clear canvas of the frame's size, and those pixels. Only
   * the area `draw` says it drew in (and a little round it) is read back and searched: the
   * whole frame took about 30 ms a caption.
   */
  private drawn(draw: (ctx: Ctx) => Extent | null): { rect: Rect; rgba: Uint8ClampedArray } | null {
    const ctx = this.clearCanvas();
    const ext = draw(ctx);
    if (!ext) return null;
    const whole = ![ext.left, ext.top, ext.right, ext.bottom].every(Number.isFinite);
    const x0 = whole ? 0 : Math.max(0, Math.floor(ext.left) - SLACK);
    const y0 = whole ? 0 : Math.max(0, Math.floor(ext.top) - SLACK);
    const x1 = whole ? this.W : Math.min(this.W, Math.ceil(ext.right) + SLACK);
    const y1 = whole ? this.H : Math.min(this.H, Math.ceil(ext.bottom) + SLACK);
    if (x1 <= x0 || y1 <= y0) return null;
    const rw = x1 - x0;
    const area = ctx.getImageData(x0, y0, rw, y1 - y0).data;
    const found = drawnRect(area, rw, y1 - y0);
    if (!found) return null;
    // The layer's pixels are cut from the area already read, row by row.
    const rgba = new Uint8ClampedArray(found.w * found.h * 4);
    for (let r = 0; r < found.h; r++) {
      const from = ((found.y + r) * rw + found.x) * 4;
      rgba.set(area.subarray(from, from + found.w * 4), r * found.w * 4);
    }
    return { rect: { ...found, x: found.x + x0, y: found.y + y0 }, rgba };
  }

  /** The caption drawn once on a clear canvas; the next caption replaces it. */
  private captionLayer(frame: FrameToDraw): Layer | null {
    const b = frame.bubble && frame.bubble.visual.w > 0 ? frame.bubble : null;
    const key = JSON.stringify([frame.caption, frame.captionStyle, b && [b.corner, b.size, b.shape]]);
    if (this.caption?.key !== key) {
      const drawn = this.drawn((ctx) => drawFrameCaption(ctx, this.W, this.H, frame));
      this.caption = drawn
        ? { key, rect: drawn.rect, premul: premultiply(drawn.rgba) }
        : { key, rect: { x: 0, y: 0, w: 0, h: 0 }, premul: new Uint8ClampedArray() };
    }
    return this.caption.rect.w > 0 ? this.caption : null;
  }
}
