// Draws one frame of an edit on a 2D canvas (main picture, camera bubble, B-roll,
// caption) for both the preview and the export; every measure is a fraction of the frame.
import {
  projectBubble,
  projectScreen,
  type Aspect,
  type BubbleCorner,
  type BubbleSettings,
  type LayoutId,
  type Project,
  type Take,
} from "../record/studioDb";
import { defaultLayout } from "./plan/layouts";

export interface Visual {
  source: CanvasImageSource;
  w: number;
  h: number;
}

export type Fit = "contain" | "cover";

export interface FrameBubble {
  visual: Visual;
  corner: BubbleCorner;
  size: BubbleSettings["size"];
  shape: BubbleSettings["shape"];
}

export interface FrameSources {
  main: Visual | null;
  mainFit: Fit;
  bubble: FrameBubble | null;
}

export interface FrameOverlay {
  visual: Visual;
  layout: "full" | "pip";
}

export interface FrameToDraw extends FrameSources {
  overlays: FrameOverlay[];
  caption: string | null;
  captionStyle: "bar" | "bold";
}

export const BUBBLE_SIZES: Readonly<Record<BubbleSettings["size"], number>> = { s: 0.18, m: 0.26, l: 0.36 };

const ASPECTS: Readonly<Record<Aspect, [number, number]>> = { "16:9": [16, 9], "9:16": [9, 16], "1:1": [1, 1] };
const CAPTION_FONT = `"Atkinson Hyperlegible", Arial, sans-serif`;

const even = (x: number) => Math.round(x / 2) * 2;

export function frameSize(aspect: Aspect, q: number): { w: number; h: number } {
  const [a, b] = ASPECTS[aspect] ?? ASPECTS["16:9"];
  return a >= b ? { w: even((q * a) / b), h: q } : { w: q, h: even((q * b) / a) };
}

export function bubbleRect(
  W: number,
  H: number,
  b: Pick<BubbleSettings, "corner" | "size" | "shape">,
): { x: number; y: number; w: number; h: number; m: number } {
  const short = Math.min(W, H);
  const h = Math.round(short * BUBBLE_SIZES[b.size]);
  const w = b.shape === "rounded" ? Math.round(h * 1.34) : h;
  const m = Math.round(short * 0.04);
  const x = b.corner === "tl" || b.corner === "bl" ? m : W - w - m;
  const y = b.corner === "tl" || b.corner === "tr" ? m : H - h - m;
  return { x, y, w, h, m };
}

function drawContain(ctx: CanvasRenderingContext2D, v: Visual, x: number, y: number, w: number, h: number): void {
  if (!(v.w > 0 && v.h > 0)) return;
  const scale = Math.min(w / v.w, h / v.h);
  const dw = v.w * scale;
  const dh = v.h * scale;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(v.source, x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
}

function drawCover(ctx: CanvasRenderingContext2D, v: Visual, x: number, y: number, w: number, h: number): void {
  if (!(v.w > 0 && v.h > 0)) return;
  const scale = Math.max(w / v.w, h / v.h);
  const sw = w / scale;
  const sh = h / scale;
  ctx.drawImage(v.source, (v.w - sw) / 2, (v.h - sh) / 2, sw, sh, x, y, w, h);
}

function draw(ctx: CanvasRenderingContext2D, v: Visual, fit: Fit, x: number, y: number, w: number, h: number): void {
  if (fit === "contain") drawContain(ctx, v, x, y, w, h);
  else drawCover(ctx, v, x, y, w, h);
}

function roundedRect(
  ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D,
  x: number,
  y: number,
  w: number,
  h: number,
  r: number,
): void {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

/** Greedy line filling on spaces: a word that would push a non-empty line past the limit starts a new line. */
export function wrapCaption(ctx: Pick<CanvasRenderingContext2D, "measureText">, text: string, limit: number): string[] {
  const lines: string[] = [];
  let line = "";
  for (const word of text.split(" ")) {
    if (word === "") continue;
    const next = line ? `${line} ${word}` : word;
    if (line && ctx.measureText(next).width > limit) {
      lines.push(line);
      line = word;
    } else line = next;
  }
  if (line) lines.push(line);
  return lines;
}

/** An area of the frame by its edges, in pixels. */
export interface Extent {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The area the lines' ink covers, grown by `grow` on every side. */
function inkOf(
  ctx: CanvasRenderingContext2D,
  lines: string[],
  cx: number,
  firstY: number,
  lineH: number,
  grow: number,
): Extent {
  const ink = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  lines.forEach((l, k) => {
    const m = ctx.measureText(l);
    const y = firstY + k * lineH;
    ink.left = Math.min(ink.left, cx - m.actualBoundingBoxLeft - grow);
    ink.right = Math.max(ink.right, cx + m.actualBoundingBoxRight + grow);
    ink.top = Math.min(ink.top, y - m.actualBoundingBoxAscent - grow);
    ink.bottom = Math.max(ink.bottom, y + m.actualBoundingBoxDescent + grow);
  });
  return ink;
}

/** Draws the caption; returns the area it drew in (its ink and box), or null when it drew nothing. */
function drawCaption(
  ctx: CanvasRenderingContext2D,
  W: number,
  H: number,
  text: string,
  style: "bar" | "bold",
  lowBubble: { w: number; m: number } | null,
): Extent | null {
  const s = Math.min(W, H);
  const bold = style === "bold";
  const size = Math.round(s * (bold ? 0.075 : 0.05));
  ctx.font = `${bold ? 800 : 600} ${size}px ${CAPTION_FONT}`;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  const shown = bold ? text.toUpperCase() : text;
  const limit = lowBubble ? Math.max(W * 0.4, W - 2 * (lowBubble.w + 2 * lowBubble.m)) : W * 0.84;
  const lines = wrapCaption(ctx, shown, limit);
  if (lines.length === 0) return null;
  const lineH = size * 1.25;
  const landscape = W > H;
  const firstY = H - s * (landscape ? 0.1 : 0.22) - (lines.length - 1) * lineH;
  const cx = W / 2;
  if (bold) {
    ctx.lineJoin = "round";
    ctx.lineWidth = size * 0.18;
    ctx.strokeStyle = "#000";
    ctx.fillStyle = "#fff";
    lines.forEach((l, k) => {
      ctx.strokeText(l, cx, firstY + k * lineH);
      ctx.fillText(l, cx, firstY + k * lineH);
    });
    return inkOf(ctx, lines, cx, firstY, lineH, ctx.lineWidth);
  }
  const widest = Math.max(...lines.map((l) => ctx.measureText(l).width));
  const padX = size * 0.6;
  const padY = size * 0.35;
  const box = {
    x: cx - widest / 2 - padX,
    y: firstY - lineH / 2 - padY,
    w: widest + 2 * padX,
    h: lineH * lines.length + 2 * padY,
  };
  ctx.fillStyle = "rgba(0,0,0,0.62)";
  roundedRect(ctx, box.x, box.y, box.w, box.h, size * 0.3);
  ctx.fill();
  ctx.fillStyle = "#fff";
  lines.forEach((l, k) => ctx.fillText(l, cx, firstY + k * lineH));
  const ink = inkOf(ctx, lines, cx, firstY, lineH, 0);
  return {
    left: Math.min(ink.left, box.x),
    top: Math.min(ink.top, box.y),
    right: Math.max(ink.right, box.x + box.w),
    bottom: Math.max(ink.bottom, box.y + box.h),
  };
}

function bubblePath(
  ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D,
  r: { x: number; y: number; w: number; h: number },
  s: number,
  shape: BubbleSettings["shape"],
): void {
  if (shape === "circle") {
    ctx.beginPath();
    ctx.arc(r.x + r.w / 2, r.y + r.h / 2, r.w / 2, 0, Math.PI * 2);
    ctx.closePath();
  } else roundedRect(ctx, r.x, r.y, r.w, r.h, Math.round(s * 0.03));
}

const SHADOW_BLUR = 0.03;
const SHADOW_DROP = 0.008;

/** Fills the bubble's shape in black with its shadow; s is the frame's shorter side. */
function shadowBubble(
  g: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D,
  r: { x: number; y: number; w: number; h: number },
  s: number,
  shape: BubbleSettings["shape"],
): void {
  g.shadowColor = "rgba(0,0,0,0.45)";
  g.shadowBlur = s * SHADOW_BLUR;
  g.shadowOffsetX = 0;
  g.shadowOffsetY = s * SHADOW_DROP;
  g.fillStyle = "#000";
  bubblePath(g, r, s, shape);
  g.fill();
}

/** A canvas of w × h: in the page, or off-screen in a worker. */
export function newCanvas(w: number, h: number): HTMLCanvasElement | OffscreenCanvas {
  if (typeof document === "undefined") return new OffscreenCanvas(w, h);
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  return canvas;
}

let shadowCache: { key: string; canvas: HTMLCanvasElement | OffscreenCanvas; pad: number } | null = null;

/**
 * The bubble's shadow and black ground, drawn once for its frame size, place and shape on
 * a clear canvas `pad` pixels bigger than the bubble on every side. Blurring the shadow
 * took longer than the rest of an export's frame over a screen recording; laid down at
 * whole pixels the drawn layer gives the same frame. Null where no canvas can be drawn on.
 */
function bubbleShadow(
  W: number,
  H: number,
  b: Pick<BubbleSettings, "corner" | "size" | "shape">,
): { canvas: HTMLCanvasElement | OffscreenCanvas; pad: number } | null {
  const key = `${W}x${H} ${b.corner} ${b.size} ${b.shape}`;
  if (shadowCache?.key === key) return shadowCache;
  const r = bubbleRect(W, H, b);
  const s = Math.min(W, H);
  // The blur fades out within about twice its size.
  const pad = Math.ceil(2 * s * SHADOW_BLUR + s * SHADOW_DROP) + 2;
  const canvas = newCanvas(r.w + 2 * pad, r.h + 2 * pad);
  const g = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!g) return null;
  shadowBubble(g, { x: pad, y: pad, w: r.w, h: r.h }, s, b.shape);
  shadowCache = { key, canvas, pad };
  return shadowCache;
}

type AnyCtx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
type BubbleShape = Pick<BubbleSettings, "corner" | "size" | "shape">;

/** The bubble's shadow and black ground, under its picture; returns the area drawn in. */
export function drawBubbleShadow(ctx: AnyCtx, W: number, H: number, b: BubbleShape): Extent {
  const r = bubbleRect(W, H, b);
  const s = Math.min(W, H);
  const shadow = bubbleShadow(W, H, b);
  if (shadow) ctx.drawImage(shadow.canvas, r.x - shadow.pad, r.y - shadow.pad);
  else {
    ctx.save();
    shadowBubble(ctx, r, s, b.shape);
    ctx.restore();
  }
  const pad = shadow?.pad ?? Math.ceil(2 * s * SHADOW_BLUR + s * SHADOW_DROP) + 2;
  return { left: r.x - pad, top: r.y - pad, right: r.x + r.w + pad, bottom: r.y + r.h + pad };
}

/** Starts a path along the bubble's edge, which its picture is clipped to. */
export function bubbleOutline(ctx: AnyCtx, W: number, H: number, b: BubbleShape): void {
  bubblePath(ctx, bubbleRect(W, H, b), Math.min(W, H), b.shape);
}

/** The ring drawn round the bubble's picture; returns the area drawn in. */
export function drawBubbleBorder(ctx: AnyCtx, W: number, H: number, b: BubbleShape): Extent {
  const r = bubbleRect(W, H, b);
  const s = Math.min(W, H);
  ctx.lineWidth = Math.max(2, s * 0.005);
  ctx.strokeStyle = "rgba(255,255,255,0.92)";
  bubblePath(ctx, r, s, b.shape);
  ctx.stroke();
  const half = ctx.lineWidth / 2 + 1;
  return { left: r.x - half, top: r.y - half, right: r.x + r.w + half, bottom: r.y + r.h + half };
}

/** Where a B-roll picture of v.w × v.h goes in the corner: the top right, its own shape. */
export function pipRect(
  W: number,
  H: number,
  v: { w: number; h: number },
): { x: number; y: number; w: number; h: number } {
  const w = Math.round(W * (W > H ? 0.36 : 0.5));
  const h = Math.round((w * v.h) / Math.max(1, v.w));
  const u = Math.round(Math.min(W, H) * 0.04);
  return { x: W - w - u, y: u, w, h };
}

/** Starts a path along the corner B-roll's rounded edge, which its picture is clipped to. */
export function pipOutline(ctx: AnyCtx, W: number, H: number, r: { x: number; y: number; w: number; h: number }): void {
  roundedRect(ctx, r.x, r.y, r.w, r.h, Math.round(Math.min(W, H) * 0.02));
}

/**
 * Whether the main picture is the size of the frame, so that either fit draws it pixel
 * for pixel over the whole canvas and its pixels can be put there as they are.
 */
export function mainFillsFrame(frame: FrameSources, W: number, H: number): boolean {
  return !!frame.main && frame.main.w === W && frame.main.h === H;
}

/** Whether a frame shows its main picture and nothing over it. */
export function onlyMain(frame: FrameToDraw): boolean {
  return onlyCaptionOverMain(frame) && !frame.caption;
}

/** Whether only a caption, if anything, goes over the frame's main picture: no bubble and no B-roll. */
export function onlyCaptionOverMain(frame: FrameToDraw): boolean {
  return !(frame.bubble && frame.bubble.visual.w > 0) && frame.overlays.length === 0;
}

/**
 * Draws the frame; with `mainDrawn` the canvas already holds the main picture (one that
 * fills the frame, put there by the caller) and only what goes over it is drawn.
 */
export function drawFrame(
  ctx: CanvasRenderingContext2D,
  W: number,
  H: number,
  frame: FrameToDraw,
  mainDrawn = false,
): void {
  if (!mainDrawn) {
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, W, H);
    if (frame.main) draw(ctx, frame.main, frame.mainFit, 0, 0, W, H);
  }

  const b = frame.bubble;
  if (b && b.visual.w > 0) {
    const r = bubbleRect(W, H, b);
    drawBubbleShadow(ctx, W, H, b);
    ctx.save();
    bubbleOutline(ctx, W, H, b);
    ctx.clip();
    drawCover(ctx, b.visual, r.x, r.y, r.w, r.h);
    ctx.restore();
    drawBubbleBorder(ctx, W, H, b);
  }

  for (const o of frame.overlays) {
    if (o.layout === "full") {
      drawCover(ctx, o.visual, 0, 0, W, H);
      continue;
    }
    const r = pipRect(W, H, o.visual);
    ctx.save();
    pipOutline(ctx, W, H, r);
    ctx.clip();
    drawCover(ctx, o.visual, r.x, r.y, r.w, r.h);
    ctx.restore();
  }

  drawFrameCaption(ctx, W, H, frame);
}

/** The bubble a caption makes room for: one drawn in a bottom corner. */
function lowBubbleOf(W: number, H: number, frame: FrameSources): { w: number; m: number } | null {
  const b = frame.bubble;
  if (!(b && b.visual.w > 0) || (b.corner !== "bl" && b.corner !== "br")) return null;
  const r = bubbleRect(W, H, b);
  return { w: r.w, m: r.m };
}

/**
 * Draws the frame's caption alone, as and where `drawFrame` draws it last; returns the area
 * it drew in, so a caller reading the pixels back need not read the whole frame.
 */
export function drawFrameCaption(
  ctx: CanvasRenderingContext2D,
  W: number,
  H: number,
  frame: FrameToDraw,
): Extent | null {
  return frame.caption ? drawCaption(ctx, W, H, frame.caption, frame.captionStyle, lowBubbleOf(W, H, frame)) : null;
}

const hasWidth = (v: Visual | null | undefined): v is Visual => !!v && v.w > 0;

export function chooseFrameSources(
  take: Pick<Take, "screen" | "camera" | "angles"> | null,
  project: Project,
  layout: LayoutId,
  camera: Visual | null,
  screen: Visual | null,
  angle: Visual | null,
): FrameSources {
  let id = layout;
  if (id.startsWith("angle:")) {
    if (hasWidth(angle)) return { main: angle, mainFit: "cover", bubble: null };
    id = take ? defaultLayout(take, project) : "camera";
  }
  const cam = hasWidth(camera) ? camera : null;
  const scr = take?.screen && hasWidth(screen) ? screen : null;
  if (scr && !(id === "camera" && cam)) {
    const fit: Fit = projectScreen(project).fit === "fill" ? "cover" : "contain";
    const b = projectBubble(project);
    return {
      main: scr,
      mainFit: fit,
      bubble: id === "bubble" && cam ? { visual: cam, corner: b.corner, size: b.size, shape: b.shape } : null,
    };
  }
  return { main: cam, mainFit: "cover", bubble: null };
}

export function visualOf(el: unknown): Visual | null {
  if (typeof HTMLVideoElement !== "undefined" && el instanceof HTMLVideoElement) {
    return el.readyState >= 2 ? { source: el, w: el.videoWidth, h: el.videoHeight } : null;
  }
  if (typeof HTMLImageElement !== "undefined" && el instanceof HTMLImageElement) {
    return el.complete && el.naturalWidth > 0 ? { source: el, w: el.naturalWidth, h: el.naturalHeight } : null;
  }
  return null;
}
