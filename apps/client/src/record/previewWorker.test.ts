import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PreviewWorkerIn, PreviewWorkerOut } from "./previewWorker";

const sent: PreviewWorkerOut[] = [];
let onmessage: ((e: { data: PreviewWorkerIn }) => void) | null = null;
const post = (m: PreviewWorkerIn) => onmessage!({ data: m });
const settle = () => new Promise((ok) => setTimeout(ok, 0));

/** A 4 × 2 BGRA camera frame whose left half is blue and right half red. */
function cameraFrame() {
  const bgra = [255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255];
  return {
    format: "BGRA",
    codedWidth: 4,
    codedHeight: 2,
    displayWidth: 4,
    displayHeight: 2,
    closed: false,
    allocationSize: () => 32,
    copyTo: async (dest: Uint8Array) => {
      dest.set([...bgra, ...bgra]);
      return [{ offset: 0, stride: 16 }];
    },
    close() {
      this.closed = true;
    },
  };
}

/** A camera track whose frames the test hands in one at a time. */
function cameraTrack() {
  const track = { stopped: false, stop: () => (track.stopped = true) };
  let waiting: ((r: { done: boolean; value?: unknown }) => void) | null = null;
  const reader = {
    cancelled: false,
    read: () => new Promise((ok) => (waiting = ok)),
    cancel: async () => {
      reader.cancelled = true;
      waiting?.({ done: true });
    },
  };
  const give = async (value: unknown) => {
    const w = waiting;
    waiting = null;
    w?.({ done: false, value });
    await settle();
    await settle();
  };
  return { track, reader, give };
}

/** The engine's track processor, reading `cam`. */
function readsFrom(cam: ReturnType<typeof cameraTrack>) {
  vi.stubGlobal(
    "MediaStreamTrackProcessor",
    class {
      readable = { getReader: () => cam.reader };
    },
  );
}

let now = 0;

beforeEach(async () => {
  sent.length = 0;
  vi.resetModules();
  vi.stubGlobal("self", {
    postMessage: (m: PreviewWorkerOut) => sent.push(m),
    set onmessage(fn: typeof onmessage) {
      onmessage = fn;
    },
  });
  vi.spyOn(performance, "now").mockImplementation(() => now);
  await import("./previewWorker");
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("the preview worker", () => {
  it("sends a small picture at most at its rate, closes every frame, and stops its track when told", async () => {
    const cam = cameraTrack();
    readsFrom(cam);
    post({ type: "start", track: cam.track as unknown as MediaStreamTrack, width: 2, height: 2, fps: 15 });
    await settle();
    expect(sent).toEqual([{ type: "reading", ok: true }]);
    // A second of a 60-a-second camera.
    const frames = [];
    for (let k = 0; k < 60; k++) {
      now = k * (1000 / 60);
      const f = cameraFrame();
      frames.push(f);
      await cam.give(f);
    }
    const pictures = sent.filter((m) => m.type === "picture");
    expect(pictures.length).toBeGreaterThanOrEqual(14);
    expect(pictures.length).toBeLessThanOrEqual(16);
    expect(frames.every((f) => f.closed)).toBe(true);
    // Shrunk to 2 × 1, the frame's shape kept, as RGBA: blue, then red.
    const first = pictures[0] as Extract<PreviewWorkerOut, { type: "picture" }>;
    expect([first.width, first.height]).toEqual([2, 1]);
    expect([...new Uint8ClampedArray(first.pixels)]).toEqual([0, 0, 255, 255, 255, 0, 0, 255]);

    post({ type: "stop" });
    await settle();
    expect(cam.track.stopped).toBe(true);
    expect(cam.reader.cancelled).toBe(true);
    expect(sent.at(-1)).toEqual({ type: "stopped" });
  });

  it("says it stopped only once the picture it was making is done, and the track stopped after", async () => {
    const cam = cameraTrack();
    readsFrom(cam);
    let finish: () => void = () => {};
    post({ type: "start", track: cam.track as unknown as MediaStreamTrack, width: 2, height: 2, fps: 15 });
    await settle();
    // A frame whose pixels take a while to read.
    const frame = cameraFrame();
    const copy = frame.copyTo;
    frame.copyTo = (dest: Uint8Array) => new Promise<void>((ok) => (finish = ok)).then(() => copy(dest));
    await cam.give(frame);
    post({ type: "stop" });
    await settle();
    await settle();
    expect(sent.some((m) => m.type === "stopped")).toBe(false);
    expect(cam.track.stopped).toBe(false);
    finish();
    await settle();
    await settle();
    expect(frame.closed).toBe(true);
    expect(cam.track.stopped).toBe(true);
    expect(sent.at(-1)).toEqual({ type: "stopped" });
  });

  it.each([
    ["no track processor", undefined],
    [
      "a processor that refuses the track",
      class {
        constructor() {
          throw new Error("not here");
        }
      },
    ],
  ])("says it can't read with %s, and stops the copy it was given", async (_, Processor) => {
    vi.stubGlobal("MediaStreamTrackProcessor", Processor);
    const cam = cameraTrack();
    post({ type: "start", track: cam.track as unknown as MediaStreamTrack, width: 2, height: 2, fps: 15 });
    await settle();
    expect(sent).toEqual([{ type: "reading", ok: false }]);
    expect(cam.track.stopped).toBe(true);
  });

  it("gives up on frames that make no picture, so the page shows the camera its own way", async () => {
    const cam = cameraTrack();
    readsFrom(cam);
    post({ type: "start", track: cam.track as unknown as MediaStreamTrack, width: 2, height: 2, fps: 15 });
    await settle();
    for (let k = 0; k < 3; k++) {
      now = k * 100;
      await cam.give({ ...cameraFrame(), format: "NV12" });
    }
    expect(sent.at(-1)).toEqual({ type: "reading", ok: false });
    expect(cam.track.stopped).toBe(true);
  });
});
