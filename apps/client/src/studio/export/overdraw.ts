// Lays a frame's caption straight into the pixels of a main picture of the frame's own
// size, from a layer the compositor draws once per caption, so the frame goes to the
// encoder as pixels instead of taking a whole frame through the canvas and back.
import { drawFrameCaption, type FrameToDraw } from "../compositor";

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

type Ctx = CanvasRenderingContext2D;

/** Where `rgba` (rows of w pixels) has any alpha, grown by MARGIN within w × h; null when nowhere. */
export function drawnRect(rgba: Uint8ClampedArray, w: number, h: number): Rect | null {
  let top = -1;
  let bottom = -1;
  let left = w;
  let right = -1;
  for (let y = 0; y < h; y++) {
    const row = y * w * 4;
    let first = -1;
    let last = -1;
    for (let x = 0; x < w; x++) {
      if (rgba[row + x * 4 + 3] !== 0) {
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

/** Lays `layer` (premultiplied) over the picture `dst` (RGBA rows of width W) by its alpha, as the canvas does. */
export function blendLayer(dst: Uint8ClampedArray, W: number, layer: { rect: Rect; premul: Uint8ClampedArray }): void {
  const { x, y, w, h } = layer.rect;
  const src = layer.premul;
  const t = scaled();
  for (let r = 0; r < h; r++) {
    let d = ((y + r) * W + x) * 4;
    let s = r * w * 4;
    for (let c = 0; c < w; c++, d += 4, s += 4) {
      const a = src[s + 3];
      if (a === 0) continue;
      const k = (255 - a) << 8;
      dst[d] = src[s] + t[k | dst[d]];
      dst[d + 1] = src[s + 1] + t[k | dst[d + 1]];
      dst[d + 2] = src[s + 2] + t[k | dst[d + 2]];
    }
  }
}

export class Overdraw {
  private clear: { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: Ctx } | null = null;
  private caption: Layer | null = null;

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
    if ((frame.bubble && frame.bubble.visual.w > 0) || frame.overlays.length > 0) return false;
    if (frame.caption) {
      const layer = this.captionLayer(frame);
      if (layer) blendLayer(pixels.data, this.W, layer);
    }
    return true;
  }

  private clearCanvas(): Ctx {
    if (!this.clear) {
      const canvas =
        typeof document !== "undefined" ? document.createElement("canvas") : new OffscreenCanvas(this.W, this.H);
      canvas.width = this.W;
      canvas.height = this.H;
      const ctx = canvas.getContext("2d") as Ctx | null;
      if (!ctx) throw new Error("Couldn’t draw the video frames on this device.");
      this.clear = { canvas, ctx };
    }
    this.clear.ctx.clearRect(0, 0, this.W, this.H);
    return this.clear.ctx;
  }

  /** Where `draw` puts anything on a clear canvas of the frame's size, and those pixels. */
  private drawn(draw: (ctx: Ctx) => void): { rect: Rect; rgba: Uint8ClampedArray } | null {
    const ctx = this.clearCanvas();
    draw(ctx);
    const rect = drawnRect(ctx.getImageData(0, 0, this.W, this.H).data, this.W, this.H);
    return rect ? { rect, rgba: ctx.getImageData(rect.x, rect.y, rect.w, rect.h).data } : null;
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
