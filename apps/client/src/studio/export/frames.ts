// Forward-only picture readers: each video file is decoded once, at a list of times
// fixed when it is opened, so the frame loop never seeks.
import { ALL_FORMATS, BlobSource, Input, VideoSampleSink, type VideoSample } from "mediabunny";
import { isWebKitEngine } from "../../lib/webkitAudio";
import type { Visual } from "../compositor";

export const READER_POOL = 3;

/** Readers open right now; the cancel test checks that an export leaves none behind. */
let openReaders = 0;
export const openReaderCount = () => openReaders;

type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
type AnyCanvas = HTMLCanvasElement | OffscreenCanvas;

function newCanvas(w: number, h: number): AnyCanvas {
  if (typeof document !== "undefined") {
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    return c;
  }
  return new OffscreenCanvas(w, h);
}

const context = (c: AnyCanvas) => c.getContext("2d", { alpha: false }) as Ctx;

/**
 * Where a picture of w × h square pixels, turned by `rotation` degrees, is drawn on a canvas of cw × ch:
 * the size to draw it at before turning, about the canvas centre. "contain" keeps its
 * shape, otherwise it fills the canvas.
 */
export function placement(
  w: number,
  h: number,
  rotation: number,
  cw: number,
  ch: number,
  contain: boolean,
): { dw: number; dh: number } {
  const turned = rotation % 180 !== 0;
  const [rw, rh] = turned ? [h, w] : [w, h];
  const sx = contain ? Math.min(cw / rw, ch / rh) : cw / rw;
  const sy = contain ? sx : ch / rh;
  const [nw, nh] = [rw * sx, rh * sy];
  return turned ? { dw: nh, dh: nw } : { dw: nw, dh: nh };
}

/**
 * Drawing a decoded frame straight onto a canvas makes Chromium keep a growing cache of
 * converted frames (hundreds of megabytes over a long file), so its pixels are read out
 * and put on the canvas instead. WebKit's web process doesn't survive reading decoded
 * media back, so it draws the frame as it is.
 */
function readsPixelsBack(): boolean {
  if (typeof navigator === "undefined" || typeof VideoFrame === "undefined") return false;
  return !isWebKitEngine(navigator.userAgent);
}

/**
 * A decoded picture on one of a reader's canvases. When its pixels were read out upright
 * at its own size, they are kept in `pixels` and the canvas waits for `paint`, so a
 * caller that puts the pixels somewhere itself skips that copy.
 */
export interface Picture extends Visual {
  pixels: ImageData | null;
  /** Puts the picture on `source` (once; nothing to do when it is there already). */
  paint(): void;
}

const painted = () => undefined;

interface Slot {
  canvas: AnyCanvas;
  ctx: Ctx;
  /** The slot's own pixels, so a picture waiting for its paint keeps them until the pool comes round. */
  image: ImageData | null;
}

/** Turns decoded samples into pictures on a small pool of canvases. */
class Painter {
  private pool: Slot[] = [];
  private next = 0;
  private staging: { canvas: AnyCanvas; ctx: Ctx; image: ImageData } | null = null;
  private pixels: boolean;

  constructor(
    private readonly fitTo: { w: number; h: number } | null,
    pixels: boolean,
  ) {
    this.pixels = pixels;
  }

  private target(w: number, h: number): Slot {
    let slot = this.pool[this.next];
    if (!slot || slot.canvas.width !== w || slot.canvas.height !== h) {
      const canvas = newCanvas(w, h);
      slot = { canvas, ctx: context(canvas), image: null };
      this.pool[this.next] = slot;
    }
    this.next = (this.next + 1) % READER_POOL;
    return slot;
  }

  /**
   * Reads the sample's pixels out: into the slot's own image when they fit the slot as
   * they are (returned as "direct"), else onto the staging canvas, which is returned;
   * false when they can't be read out.
   */
  private async readOut(sample: VideoSample, slot: Slot, rotation: number): Promise<"direct" | AnyCanvas | false> {
    if (!this.pixels || sample.flip) return false;
    const frame = sample.toVideoFrame();
    try {
      const { width: w, height: h } = frame.visibleRect ?? { width: frame.codedWidth, height: frame.codedHeight };
      if (rotation === 0 && slot.canvas.width === w && slot.canvas.height === h) {
        if (!slot.image) slot.image = new ImageData(w, h);
        await frame.copyTo(slot.image.data, { format: "RGBA" } as VideoFrameCopyToOptions);
        return "direct";
      }
      if (!this.staging || this.staging.image.width !== w || this.staging.image.height !== h) {
        const canvas = newCanvas(w, h);
        this.staging = { canvas, ctx: context(canvas), image: new ImageData(w, h) };
      }
      await frame.copyTo(this.staging.image.data, { format: "RGBA" } as VideoFrameCopyToOptions);
      this.staging.ctx.putImageData(this.staging.image, 0, 0);
      return this.staging.canvas;
    } catch {
      // This platform can't convert frames on copy: draw them instead from now on.
      this.pixels = false;
      return false;
    } finally {
      frame.close();
    }
  }

  async paint(sample: VideoSample): Promise<Picture> {
    const rotation = sample.rotation;
    const turned = rotation % 180 !== 0;
    const w = this.fitTo?.w ?? (turned ? sample.squarePixelHeight : sample.squarePixelWidth);
    const h = this.fitTo?.h ?? (turned ? sample.squarePixelWidth : sample.squarePixelHeight);
    const contain = this.fitTo !== null;
    const slot = this.target(w, h);
    const { canvas, ctx } = slot;
    const src = await this.readOut(sample, slot, rotation);
    if (src === "direct") {
      const image = slot.image!;
      let done = false;
      const paint = () => {
        if (done) return;
        done = true;
        ctx.putImageData(image, 0, 0);
      };
      return { source: canvas, w, h, pixels: image, paint };
    }
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, w, h);
    if (!src) {
      sample.drawWithFit(ctx, { fit: contain ? "contain" : "fill" });
      return { source: canvas, w, h, pixels: null, paint: painted };
    }
    const { dw, dh } = placement(sample.squarePixelWidth, sample.squarePixelHeight, rotation, w, h, contain);
    ctx.save();
    ctx.translate(w / 2, h / 2);
    ctx.rotate((rotation * Math.PI) / 180);
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(src, -dw / 2, -dh / 2, dw, dh);
    ctx.restore();
    return { source: canvas, w, h, pixels: null, paint: painted };
  }
}

export class FrameReader {
  private index = 0;
  private closed = false;

  private constructor(
    private readonly input: Input,
    private readonly samples: AsyncGenerator<VideoSample | null, void, unknown>,
    private readonly painter: Painter,
    private readonly count: number,
  ) {
    openReaders++;
  }

  static async open(blob: Blob, times: readonly number[], fit = false): Promise<FrameReader | null> {
    if (times.length === 0) return null;
    const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
    try {
      const track = await input.getPrimaryVideoTrack();
      if (!track || !(await track.canDecode())) {
        input.dispose();
        return null;
      }
      const painter = new Painter(fit ? { w: track.displayWidth, h: track.displayHeight } : null, readsPixelsBack());
      return new FrameReader(input, new VideoSampleSink(track).samplesAtTimestamps(times), painter, times.length);
    } catch {
      input.dispose();
      return null;
    }
  }

  /** The next picture, on its canvas. */
  async next(): Promise<Visual | null> {
    const picture = await this.nextPicture();
    picture?.paint();
    return picture;
  }

  /**
   * The next picture, whose canvas may wait for `paint`; it stays valid until the pool of
   * canvases comes round again.
   */
  async nextPicture(): Promise<Picture | null> {
    if (this.closed || this.index >= this.count) return null;
    this.index++;
    const r = await this.samples.next();
    if (r.done || !r.value) return null;
    const sample = r.value;
    try {
      return await this.painter.paint(sample);
    } finally {
      sample.close();
    }
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    openReaders--;
    try {
      await this.samples.return(undefined);
    } catch {
      // a reader that failed mid-way has nothing left to end
    }
    try {
      this.input.dispose();
    } catch {
      // already gone
    }
  }
}
