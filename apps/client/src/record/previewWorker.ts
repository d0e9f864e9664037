// Reads the camera in a worker and hands the page a small picture a few times a second, for
// the Linux window's camera preview. There, a player of the live stream pushes each picture
// from its own thread into a layer the page's thread may be drawing at that moment, and the
// two can wait on each other for good; a canvas the page draws itself never does.
import { isFourBytePixels, shrinkToRgba } from "./codec/i420";
import { trackReader } from "./codec/trackReader";

export type PreviewWorkerIn =
  | { type: "start"; track: MediaStreamTrack; width: number; height: number; fps: number }
  | { type: "stop" };
export type PreviewWorkerOut =
  | { type: "reading"; ok: boolean }
  | { type: "picture"; width: number; height: number; pixels: ArrayBuffer }
  | { type: "stopped" };

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<PreviewWorkerIn>) => void) | null;
  postMessage(m: PreviewWorkerOut, t?: Transferable[]): void;
};

interface Reading {
  track: MediaStreamTrack;
  reader: ReadableStreamDefaultReader<VideoFrame>;
  /** The picture being made, if any: stopping waits for it. */
  making: Promise<unknown>;
}

let reading: Reading | null = null;

/** Whether a frame taken at `now` (ms) is due, the last picture having gone at `last`. */
function pictureDue(last: number | null, now: number, fps: number): boolean {
  return last === null || now - last >= 1000 / fps - 1;
}

/** The preview's size for a frame: `width` wide at most, the frame's shape kept. */
function fitted(frame: VideoFrame, width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, width / frame.displayWidth, height / frame.displayHeight);
  return {
    width: Math.max(1, Math.round(frame.displayWidth * scale)),
    height: Math.max(1, Math.round(frame.displayHeight * scale)),
  };
}

type Picture = Extract<PreviewWorkerOut, { type: "picture" }>;

// The frame's pixels go into the buffer the last picture used, taken while in use: a reading
// started again may make a picture while the one before finishes its last.
let spare: Uint8Array | null = null;

// The frame's pixels are read and shrunk here, as the recording worker reads them: having the
// engine make a picture of its frame in a worker (createImageBitmap) has crashed the Linux
// window's page as the camera opened.
async function picture(frame: VideoFrame, size: { width: number; height: number }): Promise<Picture | null> {
  if (!isFourBytePixels(frame.format)) return null;
  const bytes = frame.allocationSize();
  const buffer = spare?.byteLength === bytes ? spare : new Uint8Array(bytes);
  spare = null;
  try {
    const [plane] = await frame.copyTo(buffer);
    const pixels = shrinkToRgba(
      buffer,
      plane?.offset ?? 0,
      plane?.stride ?? frame.codedWidth * 4,
      frame.codedWidth,
      frame.codedHeight,
      (frame.format ?? "").startsWith("BGR"),
      size.width,
      size.height,
    );
    return { type: "picture", width: size.width, height: size.height, pixels: pixels.buffer };
  } finally {
    spare = buffer;
  }
}

function start(m: Extract<PreviewWorkerIn, { type: "start" }>): void {
  const reader = trackReader(m.track);
  if (!reader) {
    m.track.stop();
    scope.postMessage({ type: "reading", ok: false });
    return;
  }
  const mine: Reading = { track: m.track, reader, making: Promise.resolve() };
  reading = mine;
  scope.postMessage({ type: "reading", ok: true });
  void (async () => {
    let last: number | null = null;
    let failures = 0;
    while (reading === mine) {
      let frame: VideoFrame | undefined;
      try {
        frame = (await reader.read()).value;
      } catch {
        return;
      }
      if (!frame) return;
      const now = performance.now();
      // One picture at a time, and only as often as the preview shows them.
      if (reading !== mine || !pictureDue(last, now, m.fps)) {
        frame.close();
        continue;
      }
      last = now;
      const made = picture(frame, fitted(frame, m.width, m.height))
        .catch(() => null)
        .finally(() => frame.close());
      mine.making = made;
      const out = await made;
      if (!out) {
        // A camera whose frames make no picture here: the page shows it its own way.
        if (++failures >= 3 && reading === mine) {
          void stop();
          scope.postMessage({ type: "reading", ok: false });
        }
        continue;
      }
      failures = 0;
      scope.postMessage(out, [out.pixels]);
    }
  })();
}

// Everything the reading started has ended when this resolves: the page ends the worker only
// then, as ending a worker midway through reading a camera has crashed the Linux window's page.
async function stop(): Promise<void> {
  const was = reading;
  reading = null;
  if (!was) return;
  await was.reader.cancel().catch(() => {});
  await was.making;
  was.track.stop();
}

scope.onmessage = (e) => {
  const m = e.data;
  if (m.type === "start") {
    void stop();
    start(m);
  } else if (m.type === "stop") {
    void stop().then(() => scope.postMessage({ type: "stopped" }));
  }
};
