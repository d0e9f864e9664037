// Forward-only picture readers: each video file is decoded once, at a list of times
// fixed when it is opened, so the frame loop never seeks.
import {
  ALL_FORMATS,
  BlobSource,
  EncodedPacketSink,
  Input,
  VideoSampleSink,
  type InputVideoTrack,
  type VideoSample,
} from "mediabunny";
import { isWebKitEngine } from "../../lib/webkitAudio";
import { newCanvas, type Visual } from "../compositor";
import type { Box } from "./cover";
import { planesFrame, type Planes } from "./overdraw";
import type { ReadbackReply, ReadbackRequest } from "./readbackWorker";

export const READER_POOL = 3;
/**
 * Pictures a reader decodes and reads out in a worker ahead of the one asked for, so that
 * work runs while the caller draws and encodes. Each holds a decoded frame and its pixels.
 */
export const READ_AHEAD = 2;

/**
 * Pictures asked of one decoding run at most (about 5 minutes at 30 a second). The container
 * library keeps a little for every picture asked of a run until the run ends, which over an
 * hour-long clip grows the page's heap by over 10 MB and makes its collections ever rarer; a
 * longer list is read in runs, each starting where the file has a key frame, so a new run
 * decodes nothing twice.
 */
export const FRAMES_PER_RUN = 9000;

/** The decoded pictures at `times` (non-decreasing), one per time, read in runs of about `perRun`. */
export async function* picturesAt(
  track: InputVideoTrack,
  times: readonly number[],
  perRun = FRAMES_PER_RUN,
): AsyncGenerator<VideoSample | null, void, unknown> {
  const sink = new VideoSampleSink(track);
  const packets = new EncodedPacketSink(track);
  for (let from = 0; from < times.length;) {
    const to = await runEnd(packets, times, from, perRun);
    yield* sink.samplesAtTimestamps(times.slice(from, to));
    from = to;
  }
}

/**
 * Where the run from `from` ends: at the first time `perRun` or more pictures on that a key
 * frame starts, or at the end when none does (a file with key frames only at its start is
 * read in one run).
 */
async function runEnd(
  packets: EncodedPacketSink,
  times: readonly number[],
  from: number,
  perRun: number,
): Promise<number> {
  let at = from + perRun;
  if (at >= times.length) return times.length;
  const key = await packets.getKeyPacket(times[at], { metadataOnly: true });
  const next =
    key && key.timestamp > times[at - 1] ? key : key && (await packets.getNextKeyPacket(key, { metadataOnly: true }));
  if (!next) return times.length;
  while (at < times.length && times[at] < next.timestamp) at++;
  return at;
}

/** Readers open right now; the cancel test checks that an export leaves none behind. */
let openReaders = 0;
export const openReaderCount = () => openReaders;
/** Pictures whose pixels a worker read out; the reader test checks the page really hands them off. */
let workerReads = 0;
export const workerReadCount = () => workerReads;

type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
type AnyCanvas = HTMLCanvasElement | OffscreenCanvas;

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
  /** The picture as the decoder gave it, when its reader keeps planes and it came so; then `pixels` is null. */
  planes: Planes | null;
  /** Puts the picture on `source` (once; nothing to do when it is there already). */
  paint(): void;
}

const painted = () => undefined;

/**
 * Pictures to keep as planes: those of w × h, and of them only the ones whose place in the
 * reader's list `wanted` takes, when given (a frame drawn on the canvas wants pixels). And
 * pictures of any size for which `face` gives the box of the frame they are to cover: kept
 * as planes, with the planes scaled into that box beside them (see coverPlanes).
 */
export interface PlanesAt {
  w: number;
  h: number;
  wanted?: (index: number) => boolean;
  face?: (index: number, w: number, h: number) => Box | null;
}

/** How a picture is asked of the worker. */
interface Ask {
  planes: boolean;
  face?: Box;
}

/** Pixels read out in the worker: RGBA, or a picture's planes. */
type Readout = ImageData | Planes;

const isPlanes = (r: Readout): r is Planes => "layout" in r;

/**
 * Reads decoded pictures out in a worker. Reading a 1080p picture out takes the page a few
 * milliseconds in which it can't hand the encoder its next frame; the encoder then idles.
 * Pixels come back in buffers that are handed back once used.
 */
class Readback {
  private readonly worker: Worker;
  private readonly waiting = new Map<number, (image: Readout | null) => void>();
  private nextId = 0;
  private broken = false;

  private constructor(worker: Worker) {
    this.worker = worker;
    worker.onmessage = (e: MessageEvent<ReadbackReply>) => {
      const { id, pixels } = e.data;
      const done = this.waiting.get(id);
      this.waiting.delete(id);
      if (pixels) workerReads++;
      const { buffer, width, height, layout, colorSpace, face } = pixels ?? {};
      done?.(
        !buffer
          ? null
          : layout
            ? {
                data: new Uint8Array(buffer),
                width: width!,
                height: height!,
                layout,
                colorSpace: colorSpace ?? {},
                ...(face ? { face } : {}),
              }
            : new ImageData(new Uint8ClampedArray(buffer), width!, height!),
      );
    };
    worker.onerror = () => this.fail();
  }

  static start(): Readback | null {
    if (typeof Worker === "undefined") return null;
    try {
      return new Readback(
        new Worker(new URL("./readbackWorker.ts", import.meta.url), { type: "module", name: "readback-worker" }),
      );
    } catch {
      return null;
    }
  }

  /**
   * The sample's pixels at its visible size, or its planes when `ask.planes` and it is 4:2:0
   * (with `ask.face`, scaled into that box too); null when they couldn't be read (the
   * caller then reads them out itself).
   */
  read(sample: VideoSample, ask: Ask): Promise<Readout | null> {
    if (this.broken) return Promise.resolve(null);
    let frame: VideoFrame;
    try {
      frame = sample.toVideoFrame();
    } catch {
      return Promise.resolve(null);
    }
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      const request: ReadbackRequest = { id, frame, planes: ask.planes, ...(ask.face ? { face: ask.face } : {}) };
      try {
        this.worker.postMessage(request, [frame as unknown as Transferable]);
      } catch {
        frame.close();
        this.waiting.delete(id);
        resolve(null);
      }
    });
  }

  /** Hands a used buffer back. */
  recycle(image: Readout): void {
    if (this.broken) return;
    const spare = image.data.buffer as ArrayBuffer;
    const request: ReadbackRequest = { spare };
    this.worker.postMessage(request, [spare]);
  }

  private fail(): void {
    this.broken = true;
    for (const done of this.waiting.values()) done(null);
    this.waiting.clear();
  }

  close(): void {
    this.fail();
    this.worker.terminate();
  }
}

interface Slot {
  canvas: AnyCanvas;
  ctx: Ctx;
  /** The slot's own pixels, so a picture waiting for its paint keeps them until the pool comes round. */
  image: ImageData | null;
  /** The same for a picture kept as planes. */
  planes: Planes | null;
}

/** Turns decoded samples into pictures on a small pool of canvases. */
class Painter {
  private pool: Slot[] = [];
  private next = 0;
  private staging: { canvas: AnyCanvas; ctx: Ctx } | null = null;
  private stagingImage: ImageData | null = null;
  private pixels: boolean;

  constructor(
    private readonly fitTo: { w: number; h: number } | null,
    pixels: boolean,
    private readonly readback: Readback | null = null,
    private readonly planesAt: PlanesAt | null = null,
  ) {
    this.pixels = pixels;
  }

  /** Whether a sample's pixels are read out, and so may be read out ahead in the worker. */
  readsOut(sample: VideoSample): boolean {
    return this.pixels && !sample.flip;
  }

  /**
   * How the `index`th sample is asked for: as its planes when upright, unscaled, of the size
   * wanted and wanted so, or when a box is wanted for it (then of any size, square pixels).
   */
  asks(sample: VideoSample, index: number): Ask {
    const at = this.planesAt;
    const { width: vw, height: vh } = sample.visibleRect;
    const plain =
      !!at &&
      !this.fitTo &&
      this.readsOut(sample) &&
      sample.rotation === 0 &&
      sample.squarePixelWidth === vw &&
      sample.squarePixelHeight === vh;
    const face = plain && at.face ? at.face(index, vw, vh) : null;
    if (face) return { planes: true, face };
    const whole =
      !!at &&
      (!at.wanted || at.wanted(index)) &&
      (!this.fitTo || (this.fitTo.w === at.w && this.fitTo.h === at.h)) &&
      this.readsOut(sample) &&
      sample.rotation === 0 &&
      vw === at.w &&
      vh === at.h &&
      sample.squarePixelWidth === at.w &&
      sample.squarePixelHeight === at.h;
    return { planes: whole };
  }

  private target(w: number, h: number): Slot {
    let slot = this.pool[this.next];
    if (!slot || slot.canvas.width !== w || slot.canvas.height !== h) {
      const canvas = newCanvas(w, h);
      slot = { canvas, ctx: context(canvas), image: null, planes: null };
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
  private async readOut(
    sample: VideoSample,
    slot: Slot,
    rotation: number,
    ready: ImageData | null,
  ): Promise<"direct" | AnyCanvas | false> {
    if (!this.readsOut(sample)) return false;
    if (ready) return this.place(ready, slot, rotation);
    const frame = sample.toVideoFrame();
    try {
      const { width: w, height: h } = frame.visibleRect ?? { width: frame.codedWidth, height: frame.codedHeight };
      if (rotation === 0 && slot.canvas.width === w && slot.canvas.height === h) {
        if (!slot.image) slot.image = new ImageData(w, h);
        await frame.copyTo(slot.image.data, { format: "RGBA" } as VideoFrameCopyToOptions);
        return "direct";
      }
      if (!this.stagingImage || this.stagingImage.width !== w || this.stagingImage.height !== h)
        this.stagingImage = new ImageData(w, h);
      await frame.copyTo(this.stagingImage.data, { format: "RGBA" } as VideoFrameCopyToOptions);
      return this.stage(this.stagingImage);
    } catch {
      // This platform can't convert frames on copy: draw them instead from now on.
      this.pixels = false;
      return false;
    } finally {
      frame.close();
    }
  }

  /** Pixels read out ahead: they become the slot's own image, or go on the staging canvas. */
  private place(ready: ImageData, slot: Slot, rotation: number): "direct" | AnyCanvas {
    const { width: w, height: h } = ready;
    if (rotation === 0 && slot.canvas.width === w && slot.canvas.height === h) {
      if (slot.image) this.readback?.recycle(slot.image);
      slot.image = ready;
      return "direct";
    }
    const staged = this.stage(ready);
    this.readback?.recycle(ready);
    return staged;
  }

  /**
   * A picture kept as planes, which are only drawn on its canvas if a frame wants it there
   * (a frame kept as planes goes to the encoder without one).
   */
  private keepPlanes(planes: Planes, slot: Slot, w: number, h: number): Picture {
    if (slot.planes) this.readback?.recycle(slot.planes);
    slot.planes = planes;
    let done = false;
    const paint = () => {
      if (done) return;
      done = true;
      const frame = planesFrame(planes, 0);
      try {
        slot.ctx.drawImage(frame, 0, 0, w, h);
      } finally {
        frame.close();
      }
    };
    return { source: slot.canvas, w, h, pixels: null, planes, paint };
  }

  /** Puts pixels on the staging canvas, from where they are drawn turned or fitted. */
  private stage(image: ImageData): AnyCanvas {
    const { width: w, height: h } = image;
    if (!this.staging || this.staging.canvas.width !== w || this.staging.canvas.height !== h) {
      const canvas = newCanvas(w, h);
      this.staging = { canvas, ctx: context(canvas) };
    }
    this.staging.ctx.putImageData(image, 0, 0);
    return this.staging.canvas;
  }

  /** `ready`: the sample's pixels (or planes) read out ahead, if they were. */
  async paint(sample: VideoSample, ready: Readout | null = null): Promise<Picture> {
    const rotation = sample.rotation;
    const turned = rotation % 180 !== 0;
    const w = this.fitTo?.w ?? (turned ? sample.squarePixelHeight : sample.squarePixelWidth);
    const h = this.fitTo?.h ?? (turned ? sample.squarePixelWidth : sample.squarePixelHeight);
    const contain = this.fitTo !== null;
    const slot = this.target(w, h);
    const { canvas, ctx } = slot;
    if (ready && isPlanes(ready)) return this.keepPlanes(ready, slot, w, h);
    const src = await this.readOut(sample, slot, rotation, ready);
    if (src === "direct") {
      const image = slot.image!;
      let done = false;
      const paint = () => {
        if (done) return;
        done = true;
        ctx.putImageData(image, 0, 0);
      };
      return { source: canvas, w, h, pixels: image, planes: null, paint };
    }
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, w, h);
    if (!src) {
      sample.drawWithFit(ctx, { fit: contain ? "contain" : "fill" });
      return { source: canvas, w, h, pixels: null, planes: null, paint: painted };
    }
    const { dw, dh } = placement(sample.squarePixelWidth, sample.squarePixelHeight, rotation, w, h, contain);
    ctx.save();
    ctx.translate(w / 2, h / 2);
    ctx.rotate((rotation * Math.PI) / 180);
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(src, -dw / 2, -dh / 2, dw, dh);
    ctx.restore();
    return { source: canvas, w, h, pixels: null, planes: null, paint: painted };
  }
}

/** A picture decoded ahead, with its pixels when they were read out. */
interface Fetched {
  sample: VideoSample;
  ready: Readout | null;
}

export class FrameReader {
  private index = 0;
  private closed = false;
  private readonly ahead: Promise<Fetched | null>[] = [];

  private constructor(
    private readonly input: Input,
    private readonly samples: AsyncGenerator<VideoSample | null, void, unknown>,
    private readonly painter: Painter,
    private readonly count: number,
    private readonly readback: Readback | null,
    /** The pictures' size as shown. */
    readonly size: { w: number; h: number },
  ) {
    openReaders++;
  }

  /**
   * With `planesAt`, pictures of that size that come upright from the decoder as 4:2:0
   * are kept as their planes (see Picture), for a caller that can hand them on as they are.
   */
  static async open(
    blob: Blob,
    times: readonly number[],
    fit = false,
    planesAt: PlanesAt | null = null,
  ): Promise<FrameReader | null> {
    if (times.length === 0) return null;
    const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
    try {
      const track = await input.getPrimaryVideoTrack();
      if (!track || !(await track.canDecode())) {
        input.dispose();
        return null;
      }
      const pixels = readsPixelsBack();
      const readback = pixels ? Readback.start() : null;
      const fitTo = fit ? { w: track.displayWidth, h: track.displayHeight } : null;
      const painter = new Painter(fitTo, pixels, readback, planesAt);
      const samples = picturesAt(track, times);
      return new FrameReader(input, samples, painter, times.length, readback, {
        w: track.displayWidth,
        h: track.displayHeight,
      });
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
    if (this.closed) return null;
    this.fill();
    const next = this.ahead.shift();
    if (!next) return null;
    const got = await next;
    if (this.closed) {
      this.drop(got);
      return null;
    }
    this.fill();
    if (!got) return null;
    try {
      return await this.painter.paint(got.sample, got.ready);
    } finally {
      got.sample.close();
    }
  }

  /** Keeps the next pictures decoding and reading out (ahead only with a worker to read them). */
  private fill(): void {
    const depth = this.readback ? READ_AHEAD : 1;
    while (this.ahead.length < depth && this.index < this.count) {
      this.index++;
      const fetched = this.fetch(this.index - 1);
      // A failure is thrown where that picture is asked for.
      fetched.catch(() => undefined);
      this.ahead.push(fetched);
    }
  }

  private async fetch(index: number): Promise<Fetched | null> {
    const r = await this.samples.next();
    if (r.done || !r.value) return null;
    const sample = r.value;
    const ready =
      this.readback && this.painter.readsOut(sample)
        ? await this.readback.read(sample, this.painter.asks(sample, index))
        : null;
    return { sample, ready };
  }

  private drop(got: Fetched | null): void {
    got?.sample.close();
    if (got?.ready) this.readback?.recycle(got.ready);
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    openReaders--;
    const ahead = this.ahead.splice(0);
    for (const got of await Promise.allSettled(ahead)) if (got.status === "fulfilled") this.drop(got.value);
    this.readback?.close();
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
