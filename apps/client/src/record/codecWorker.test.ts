import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CodecWorkerIn, CodecWorkerOut } from "./codecRecorder";

// The worker's world: its scope, the encoder and frames, all stand-ins.
const sent: CodecWorkerOut[] = [];
let onmessage: ((e: { data: CodecWorkerIn }) => void) | null = null;
const encoded: { timestamp: number; key: boolean }[] = [];
let backlog = 0;

class FakeEncoder {
  state = "configured";
  get encodeQueueSize() {
    return backlog;
  }
  constructor(private readonly init: { output: (chunk: unknown, meta?: unknown) => void }) {}
  configure() {}
  encode(frame: { timestamp: number }, options: { keyFrame: boolean }) {
    encoded.push({ timestamp: frame.timestamp, key: options.keyFrame });
  }
  async flush() {}
  close() {
    this.state = "closed";
  }
}

class FakeFrame {
  readonly timestamp: number;
  constructor(_data: unknown, init: { timestamp: number }) {
    this.timestamp = init.timestamp;
  }
  close() {}
}

/** A 4 × 2 camera frame as the page hands it over; `closed` says when its buffer went back. */
function cameraFrame(timestamp: number) {
  return {
    format: "RGBA",
    codedWidth: 4,
    codedHeight: 2,
    timestamp,
    duration: 33_333,
    closed: false,
    allocationSize: () => 32,
    copyTo: async () => [{ offset: 0, stride: 16 }],
    close() {
      this.closed = true;
    },
  };
}

const post = (m: CodecWorkerIn) => onmessage!({ data: m });
const settle = () => new Promise((ok) => setTimeout(ok, 0));

beforeEach(async () => {
  sent.length = 0;
  encoded.length = 0;
  backlog = 0;
  vi.resetModules();
  const scope = {
    postMessage: (m: CodecWorkerOut) => sent.push(m),
    set onmessage(fn: typeof onmessage) {
      onmessage = fn;
    },
  };
  vi.stubGlobal("self", scope);
  vi.stubGlobal("VideoEncoder", FakeEncoder);
  vi.stubGlobal("VideoFrame", FakeFrame);
  vi.useFakeTimers({ toFake: ["setInterval"] });
  await import("./codecWorker");
  post({ type: "configure", config: { codec: "vp8", width: 4, height: 2 } });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the encoding worker", () => {
  it("lets a frame go while the encoder's backlog is full, and the next frame encoded carries its key", async () => {
    const frames = [0, 1, 2, 3].map((i) => cameraFrame(i * 33_333));
    post({ type: "frame", frame: frames[0] as unknown as VideoFrame, key: true, sentAt: 0 });
    await settle();
    backlog = 3;
    post({ type: "frame", frame: frames[1] as unknown as VideoFrame, key: true, sentAt: 0 });
    await settle();
    backlog = 1;
    post({ type: "frame", frame: frames[2] as unknown as VideoFrame, key: false, sentAt: 0 });
    post({ type: "frame", frame: frames[3] as unknown as VideoFrame, key: false, sentAt: 0 });
    await settle();

    expect(encoded).toEqual([
      { timestamp: 0, key: true },
      { timestamp: 66_666, key: true },
      { timestamp: 99_999, key: false },
    ]);
    const done = sent.filter((m) => m.type === "done-frame");
    expect(done).toEqual([
      { type: "done-frame", timestamp: 0, dropped: false },
      { type: "done-frame", timestamp: 33_333, dropped: true },
      { type: "done-frame", timestamp: 66_666, dropped: false },
      { type: "done-frame", timestamp: 99_999, dropped: false },
    ]);
    // Every frame's camera buffer went back, the one let go too.
    expect(frames.every((f) => f.closed)).toBe(true);
  });

  it("hands each frame's buffer back as soon as it is copied, before earlier frames are encoded", async () => {
    let release: () => void = () => {};
    const slow = cameraFrame(0);
    slow.copyTo = () => new Promise((ok) => (release = () => ok([{ offset: 0, stride: 16 }])));
    const next = cameraFrame(33_333);
    post({ type: "frame", frame: slow as unknown as VideoFrame, key: true, sentAt: 0 });
    post({ type: "frame", frame: next as unknown as VideoFrame, key: false, sentAt: 0 });
    await settle();
    expect(next.closed).toBe(true);
    expect(encoded).toEqual([]);
    release();
    await settle();
    // Still encoded in the order they came.
    expect(encoded.map((e) => e.timestamp)).toEqual([0, 33_333]);
  });

  it("reports its figures, the frames it let go among them", async () => {
    backlog = 3;
    post({ type: "frame", frame: cameraFrame(0) as unknown as VideoFrame, key: true, sentAt: 0 });
    await settle();
    vi.advanceTimersByTime(1000);
    const stats = sent.filter((m) => m.type === "stats").at(-1);
    expect(stats).toMatchObject({ stats: { skipped: 1, copy: { n: 1 }, transfer: { n: 1 } } });
  });
});
