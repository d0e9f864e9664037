// Lays a frame's caption straight into the pixels of a main picture of the frame's own
// size, from a layer the compositor draws once per caption, so the frame goes to the
// encoder as pixels instead of taking a whole frame through the canvas and back.
import { drawFrameCaption, newCanvas, onlyCaptionOverMain, type Extent, type FrameToDraw } from "../compositor";

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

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
  const yl = new Float64Array(n);
  const al = new Float64Array(n);
  const ul = new Float64Array(n);
  const vl = new Float64Array(n);
  for (let r = 0; r < lh; r++)
    for (let c = 0; c < lw; c++) {
      const s = (r * lw + c) * 4;
      const a = layer.premul[s + 3];
      if (a === 0) continue;
      const [rp, gp, bp] = [layer.premul[s], layer.premul[s + 1], layer.premul[s + 2]];
      const lum = kr * rp + kg * gp + kb * bp;
      const d = (ly + r - rect.y) * rect.w + (lx + c - rect.x);
      al[d] = a;
      yl[d] = (black * a) / 255 + ys * lum;
      ul[d] = (128 * a) / 255 + (cs * (bp - lum)) / (2 * (1 - kb));
      vl[d] = (128 * a) / 255 + (cs * (rp - lum)) / (2 * (1 - kr));
    }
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
  for (let i = 0; i < n; i++) {
    out.y[i] = Math.round(yl[i]);
    out.ya[i] = al[i];
  }
  for (let r = 0; r < ch; r++)
    for (let c = 0; c < cw; c++) {
      const i = 2 * r * rect.w + 2 * c;
      const mean = (a: Float64Array) => Math.round((a[i] + a[i + 1] + a[i + rect.w] + a[i + rect.w + 1]) / 4);
      const k = r * cw + c;
      out.ca[k] = mean(al);
      out.u[k] = mean(ul);
      out.v[k] = mean(vl);
    }
  return out;
}

/** Lays `value` (premultiplied) with `alpha` over w × h values of `plane` from `offset`, rows `stride` apart. */
function blendPlane(
  plane: Uint8Array,
  offset: number,
  stride: number,
  value: Uint8Array,
  alpha: Uint8Array,
  w: number,
  h: number,
): void {
  const t = scaled();
  for (let r = 0; r < h; r++) {
    let d = offset + r * stride;
    let s = r * w;
    for (const end = s + w; s < end; s++, d++) {
      const a = alpha[s];
      if (a === 0) continue;
      // The value and the picture's share stay within a byte, as for the canvas's rule.
      plane[d] = Math.min(255, value[s] + t[((255 - a) << 8) | plane[d]]);
    }
  }
}

/** Lays a planar layer over 4:2:0 planes. */
export function blendPlanes(planes: Planes, layer: PlanarLayer): void {
  const { x, y, w, h } = layer.rect;
  const [py, pu, pv] = planes.layout;
  blendPlane(planes.data, py.offset + y * py.stride + x, py.stride, layer.y, layer.ya, w, h);
  const co = (l: PlaneLayout) => l.offset + (y >> 1) * l.stride + (x >> 1);
  blendPlane(planes.data, co(pu), pu.stride, layer.u, layer.ca, w >> 1, h >> 1);
  blendPlane(planes.data, co(pv), pv.stride, layer.v, layer.ca, w >> 1, h >> 1);
}

export class Overdraw {
  private clear: { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: Ctx } | null = null;
  private caption: Layer | null = null;
  private planar: { key: string; layer: PlanarLayer } | null = null;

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

  /** `apply` for a main picture kept as 4:2:0 planes of the frame's size. */
  applyPlanes(planes: Planes, frame: FrameToDraw): boolean {
    if (!onlyCaptionOverMain(frame)) return false;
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
