// Encodes a take's camera frames off the page's thread: each frame is read into plain
// memory as soon as it arrives (the engine's own video frames can't go to its encoder
// directly, and a frame held keeps the camera's buffer), turned into the encoder's own
// I420 layout here (the engine converting RGBA itself costs about eight times as much),
// and handed to WebCodecs; the encoded chunks go back to the page, which muxes them with
// the sound.
import type { CodecWorkerIn, CodecWorkerOut } from "./codecRecorder";
import { addFigure, emptyFigure, sharedNow, type ReadFigures, type WorkerStats } from "./codecStats";
import { CameraClock } from "./cameraClock";
import { FrameSlots } from "./framePace";
import { isFourBytePixels, rgbaToI420 } from "./i420";
import { trackReader } from "./trackReader";

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<CodecWorkerIn>) => void) | null;
  postMessage(m: CodecWorkerOut, t?: Transferable[]): void;
};

// Frames waiting inside the encoder beyond this are let go. Kept short on purpose: on a
// machine that can't keep up, a longer backlog saved few pictures but put the encoded
// media seconds behind the take, and a killed take lost those seconds.
const ENCODE_QUEUE_MAX = 3;
// Nor may the frames inside the encoder take longer than this (ms) to come out, by the time the
// encoder has been taking for each lately: on a starved machine one frame can take a second, and
// three queued put what is stored seconds behind what was filmed.
const ENCODE_BEHIND_MAX_MS = 1000;
// Camera frames read here and still being copied beyond this are let go, as the page lets
// go of frames it has no room to send.
const COPYING_MAX = 3;

interface Copied {
  pixels: Uint8Array;
  layout: PlaneLayout[];
  format: VideoPixelFormat;
  width: number;
  height: number;
  timestamp: number;
  duration: number | undefined;
  key: boolean;
}

let encoder: VideoEncoder | null = null;
let planes: Uint8Array | null = null;
// Buffers of the size of one copied frame, used again once their frame is encoded.
let spare: Uint8Array[] = [];
let failed = false;
// A key frame that was let go passes its part to the next frame that is encoded.
let keyOwed = false;
// The take has ended: the frames already taken are all encoded, however far behind the encoder is,
// so the picture runs to the take's end.
let flushing = false;
const stats: WorkerStats = {
  transfer: emptyFigure(),
  copy: emptyFigure(),
  convert: emptyFigure(),
  encode: emptyFigure(),
  queueMax: 0,
  skipped: 0,
};
// When each frame still inside the encoder went in, by timestamp.
const encodeStarts = new Map<number, number>();
// How long the encoder has lately been busy with one frame (ms), and when it last gave one out.
let encodeEachMs = 0;
let lastOut = -Infinity;
// Copies start at once; frames are encoded one after the other, in the order they came.
let line: Promise<void> = Promise.resolve();

function fail(err: unknown): void {
  if (failed) return;
  failed = true;
  scope.postMessage({ type: "error", message: err instanceof Error ? err.message : String(err) });
}

/** When a frame is to play and for how long, in microseconds, where not its own. */
interface Stamp {
  timestamp: number;
  duration: number;
}

async function copyFrame(frame: VideoFrame, key: boolean, stamp?: Stamp): Promise<Copied | null> {
  try {
    const size = frame.allocationSize();
    let pixels = spare.pop();
    if (!pixels || pixels.byteLength !== size) pixels = new Uint8Array(size);
    const began = performance.now();
    const layout = await frame.copyTo(pixels);
    addFigure(stats.copy, performance.now() - began);
    return {
      pixels,
      layout,
      format: frame.format ?? "RGBA",
      width: frame.codedWidth,
      height: frame.codedHeight,
      timestamp: stamp ? stamp.timestamp : frame.timestamp,
      duration: stamp ? stamp.duration : (frame.duration ?? undefined),
      key,
    };
  } catch (err) {
    fail(err);
    return null;
  } finally {
    frame.close();
  }
}

function encodeCopied(c: Copied): boolean {
  if (!encoder || encoder.state !== "configured" || failed) return false;
  const behindMs = (encodeStarts.size + 1) * encodeEachMs;
  const behind =
    encoder.encodeQueueSize >= ENCODE_QUEUE_MAX || (encodeStarts.size > 0 && behindMs > ENCODE_BEHIND_MAX_MS);
  if (behind && !flushing) {
    keyOwed ||= c.key;
    stats.skipped++;
    return false;
  }
  const began = performance.now();
  const init = { codedWidth: c.width, codedHeight: c.height, timestamp: c.timestamp, duration: c.duration };
  let frame: VideoFrame;
  const { format, width, height } = c;
  if (isFourBytePixels(format) && width % 2 === 0 && height % 2 === 0) {
    const need = (width * height * 3) / 2;
    if (!planes || planes.byteLength !== need) planes = new Uint8Array(need);
    rgbaToI420(c.pixels, c.layout[0].offset, c.layout[0].stride, width, height, format.startsWith("BGR"), planes);
    frame = new VideoFrame(planes, { ...init, format: "I420" });
  } else {
    frame = new VideoFrame(c.pixels, { ...init, format, layout: c.layout });
  }
  addFigure(stats.convert, performance.now() - began);
  try {
    encodeStarts.set(frame.timestamp, performance.now());
    encoder.encode(frame, { keyFrame: c.key || keyOwed });
    keyOwed = false;
    stats.queueMax = Math.max(stats.queueMax, encoder.encodeQueueSize);
  } finally {
    frame.close();
  }
  return true;
}

/** Copies the frame at once and encodes it in turn; `done` hears whether it was encoded (else the page does). */
function takeFrame(frame: VideoFrame, key: boolean, stamp?: Stamp, done?: (dropped: boolean) => void): void {
  const timestamp = stamp ? stamp.timestamp : frame.timestamp;
  const copied = copyFrame(frame, key, stamp);
  line = line.then(async () => {
    const c = await copied;
    let sent = false;
    try {
      if (c) sent = encodeCopied(c);
    } catch (err) {
      fail(err);
    } finally {
      if (c) spare.push(c.pixels);
      if (done) done(!sent);
      else scope.postMessage({ type: "done-frame", timestamp, dropped: !sent });
    }
  });
}

/**
 * The camera read here, where the engine lets a worker read a camera's frames: each frame
 * takes the slot of the media clock it was taken in, and the pace (see FramePace) decides
 * which slots get a picture, as the page's frame timer does on the other road. Nothing of
 * it waits on the page's thread.
 */
interface Camera {
  track: MediaStreamTrack;
  reader: ReadableStreamDefaultReader<VideoFrame>;
  frameUs: number;
  /** Shared-clock milliseconds of the media clock's start, its pause if paused, and all pauses so far. */
  startedAt: number;
  pausedAt: number | null;
  pausedTotal: number;
  clock: CameraClock;
  copying: number;
  slots: FrameSlots;
  figures: ReadFigures;
}

let camera: Camera | null = null;

function readCamera(m: Extract<CodecWorkerIn, { type: "camera" }>): void {
  const reader = trackReader(m.track);
  if (!reader || failed) {
    m.track.stop();
    scope.postMessage({ type: "camera", reading: false });
    return;
  }
  const figures: ReadFigures = { slots: 0, sent: 0, dropped: 0, late: 0, pace: 1, slowest: 1 };
  const c: Camera = {
    track: m.track,
    reader,
    frameUs: 1e6 / m.frameRate,
    startedAt: m.startedAt,
    pausedAt: m.pausedAt,
    pausedTotal: 0,
    clock: new CameraClock(),
    copying: 0,
    // The camera brings the slots here: one it leaves empty is not the road falling behind.
    slots: new FrameSlots(1e6 / m.frameRate, figures, false),
    figures,
  };
  camera = c;
  scope.postMessage({ type: "camera", reading: true });
  void (async () => {
    for (;;) {
      let frame: VideoFrame | undefined;
      try {
        frame = (await reader.read()).value;
      } catch (err) {
        if (camera === c) fail(err);
        return;
      }
      if (!frame) return;
      if (camera !== c) {
        frame.close();
        return;
      }
      cameraFrame(c, frame);
    }
  })();
}

function cameraFrame(c: Camera, frame: VideoFrame): void {
  // The time the frame was taken, on the shared clock, so a frame that waited isn't put a slot late.
  const at = c.clock.place(frame.timestamp / 1000, sharedNow());
  if (c.pausedAt !== null || failed || at < c.startedAt) {
    frame.close();
    return;
  }
  const picture = c.slots.due(Math.floor(((at - c.startedAt - c.pausedTotal) * 1000) / c.frameUs));
  if (!picture) {
    frame.close();
    return;
  }
  if (c.copying >= COPYING_MAX) {
    frame.close();
    c.slots.lose(picture.slot);
    return;
  }
  const key = c.slots.sent(picture);
  c.copying++;
  takeFrame(frame, key, picture, (dropped) => {
    c.copying--;
    if (dropped) c.slots.lose(picture.slot);
  });
}

function stopCamera(): void {
  const c = camera;
  camera = null;
  if (!c) return;
  c.reader.cancel().catch(() => undefined);
  c.track.stop();
}

/** The worker's figures, with those of the camera's clock where it reads the camera. */
const figures = (c: Camera | null): CodecWorkerOut => ({
  type: "stats",
  stats: c ? { ...stats, ...c.figures } : stats,
});

// The figures go to the page once a second, so a take cut short still shows them.
setInterval(() => scope.postMessage(figures(camera)), 1000);

scope.onmessage = (e) => {
  const m = e.data;
  if (m.type === "configure") {
    encoder = new VideoEncoder({
      output: (chunk, meta) => {
        const began = encodeStarts.get(chunk.timestamp);
        if (began !== undefined) {
          const now = performance.now();
          addFigure(stats.encode, now - began);
          // Frames come out in the order they went in: any before this one were let go inside.
          for (const t of encodeStarts.keys()) if (t <= chunk.timestamp) encodeStarts.delete(t);
          // The encoder's own time for this frame: from when it could start on it.
          const each = now - Math.max(began, lastOut);
          encodeEachMs = encodeEachMs === 0 ? each : encodeEachMs * 0.7 + each * 0.3;
          lastOut = now;
        }
        const data = new ArrayBuffer(chunk.byteLength);
        chunk.copyTo(data);
        scope.postMessage(
          {
            type: "chunk",
            data,
            key: chunk.type === "key",
            timestamp: chunk.timestamp,
            duration: chunk.duration ?? 0,
            decoderConfig: meta?.decoderConfig,
          },
          [data],
        );
      },
      error: (err) => fail(err),
    });
    try {
      encoder.configure(m.config);
    } catch (err) {
      fail(err);
    }
  } else if (m.type === "frame") {
    addFigure(stats.transfer, sharedNow() - m.sentAt);
    takeFrame(m.frame, m.key);
  } else if (m.type === "camera") {
    readCamera(m);
  } else if (m.type === "start") {
    if (camera) camera.startedAt = m.at;
  } else if (m.type === "pause") {
    if (camera && camera.pausedAt === null) camera.pausedAt = m.at;
  } else if (m.type === "resume") {
    if (camera && camera.pausedAt !== null) {
      camera.pausedTotal += m.at - camera.pausedAt;
      camera.pausedAt = null;
      camera.slots.resumed();
    }
  } else if (m.type === "flush") {
    // The last figures of the camera's clock go with the rest.
    const last = camera;
    stopCamera();
    flushing = true;
    line = line.then(async () => {
      try {
        if (encoder && encoder.state === "configured") await encoder.flush();
      } catch (err) {
        fail(err);
      }
      if (encoder && encoder.state !== "closed") encoder.close();
      spare = [];
      scope.postMessage(figures(last));
      scope.postMessage({ type: "flushed" });
    });
  }
};
