import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CodecWorkerIn, CodecWorkerOut } from "./codecRecorder";

// The worker's world: its scope, the encoder and frames, all stand-ins.
const sent: CodecWorkerOut[] = [];
let onmessage: ((e: { data: CodecWorkerIn }) => void) | null = null;
const encoded: { timestamp: number; key: boolean }[] = [];
let backlog = 0;

let lastEncoder: FakeEncoder | null = null;

class FakeEncoder {
  state = "configured";
  get encodeQueueSize() {
    return backlog;
  }
  constructor(readonly init: { output: (chunk: unknown, meta?: unknown) => void }) {
    lastEncoder = this;
  }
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

  it("encodes the frames already taken when the take ends, however far behind the encoder is", async () => {
    post({ type: "frame", frame: cameraFrame(0) as unknown as VideoFrame, key: true, sentAt: 0 });
    await settle();
    backlog = 3;
    // The last two pictures are still being copied when the take ends.
    post({ type: "frame", frame: cameraFrame(33_333) as unknown as VideoFrame, key: false, sentAt: 0 });
    post({ type: "frame", frame: cameraFrame(66_666) as unknown as VideoFrame, key: false, sentAt: 0 });
    post({ type: "flush" });
    await settle();
    expect(encoded.map((e) => e.timestamp)).toEqual([0, 33_333, 66_666]);
    expect(sent.at(-1)).toEqual({ type: "flushed" });
  });

  it("reports its figures, the frames it let go among them", async () => {
    backlog = 3;
    post({ type: "frame", frame: cameraFrame(0) as unknown as VideoFrame, key: true, sentAt: 0 });
    await settle();
    vi.advanceTimersByTime(1000);
    const stats = sent.filter((m) => m.type === "stats").at(-1);
    expect(stats).toMatchObject({ stats: { skipped: 1, copy: { n: 1 }, transfer: { n: 1 } } });
  });

  describe("reading the camera itself", () => {
    /** A camera track whose frames the test hands the worker's reader, taken at `takenUs` and arriving at `arrivesMs`. */
    function cameraTrack() {
      const queue: ((v: ReadableStreamReadResult<unknown>) => void)[] = [];
      const ready: ReadableStreamReadResult<unknown>[] = [];
      const track = {
        stopped: false,
        stop() {
          this.stopped = true;
        },
      };
      const reader = {
        cancelled: false,
        read: () =>
          new Promise<ReadableStreamReadResult<unknown>>((ok) => {
            const r = ready.shift();
            if (r) ok(r);
            else queue.push(ok);
          }),
        cancel() {
          this.cancelled = true;
          return Promise.resolve();
        },
      };
      const give = (r: ReadableStreamReadResult<unknown>) => {
        const waiting = queue.shift();
        if (waiting) waiting(r);
        else ready.push(r);
      };
      return { track, reader, give };
    }

    it("gives each frame the slot it was taken in, late or not, a key each second, and leaves out the paused time", async () => {
      const cam = cameraTrack();
      vi.stubGlobal(
        "MediaStreamTrackProcessor",
        class {
          readable = { getReader: () => cam.reader };
        },
      );
      let now = 0;
      vi.spyOn(performance, "now").mockImplementation(() => now);
      const start = performance.timeOrigin + 1000;
      post({
        type: "camera",
        track: cam.track as unknown as MediaStreamTrack,
        frameRate: 30,
        startedAt: start,
        pausedAt: null,
      });
      await settle();
      expect(sent.filter((m) => m.type === "camera")).toEqual([{ type: "camera", reading: true }]);
      // The camera's clock runs 5 s behind the page's; frames mostly arrive 5 ms after they
      // are taken, one 40 ms late.
      const frames: ReturnType<typeof cameraFrame>[] = [];
      const give = async (takenMs: number, late = 5) => {
        const f = cameraFrame((takenMs - 5000) * 1000);
        frames.push(f);
        now = takenMs + late;
        cam.give({ done: false, value: f });
        await settle();
      };
      for (let k = 0; k < 40; k++) await give(1000 + k * 33.34, k === 7 ? 40 : 5);
      // Paused for two seconds: frames then are left out, and the media clock stands still.
      post({ type: "pause", at: performance.timeOrigin + 1000 + 40 * 33.34 });
      for (let k = 40; k < 100; k++) await give(1000 + k * 33.34);
      post({ type: "resume", at: performance.timeOrigin + 1000 + 100 * 33.34 });
      for (let k = 100; k < 105; k++) await give(1000 + k * 33.34);

      const slots = encoded.map((e) => Math.round(e.timestamp / (1e6 / 30)));
      expect(slots).toEqual([...Array.from({ length: 40 }, (_, k) => k), 40, 41, 42, 43, 44]);
      expect(encoded.filter((e) => e.key).map((e) => Math.round(e.timestamp / (1e6 / 30)))).toEqual([0, 30, 40]);
      expect(frames.every((f) => f.closed)).toBe(true);
      // The worker, not the page, hears what was encoded.
      expect(sent.some((m) => m.type === "done-frame")).toBe(false);

      post({ type: "flush" });
      await settle();
      expect(cam.track.stopped).toBe(true);
      expect(cam.reader.cancelled).toBe(true);
      expect(sent.filter((m) => m.type === "stats").at(-1)).toMatchObject({
        stats: { slots: 45, sent: 45, dropped: 0 },
      });
    });

    /**
     * A camera read by the worker from a media clock that starts at page time 1000 ms, on a
     * clock of its own 5 s behind the page's; `give` hands over a frame stamped `stampMs` on
     * the page's time line (the camera's clock adds its own 5 s) that arrives at `arrivesMs`.
     */
    let now = 0;
    async function openCamera() {
      const cam = cameraTrack();
      vi.stubGlobal(
        "MediaStreamTrackProcessor",
        class {
          readable = { getReader: () => cam.reader };
        },
      );
      now = 0;
      vi.spyOn(performance, "now").mockImplementation(() => now);
      post({
        type: "camera",
        track: cam.track as unknown as MediaStreamTrack,
        frameRate: 30,
        startedAt: performance.timeOrigin + 1000,
        pausedAt: null,
      });
      await settle();
      return async (stampMs: number, arrivesMs: number) => {
        now = arrivesMs;
        cam.give({ done: false, value: cameraFrame((stampMs - 5000) * 1000) });
        await settle();
      };
    }
    const slotOf = (us: number) => Math.round(us / (1e6 / 30));
    const frameMs = 1000 / 30;

    it.each([
      { name: "the first frame", odd: 0, byMs: 1000, frames: 90 },
      { name: "a frame mid-take", odd: 10, byMs: 1000, frames: 90 },
      // The camera's clock passes the odd stamp 10 s later.
      { name: "a frame mid-take, far ahead", odd: 10, byMs: 10_000, frames: 360 },
      { name: "a frame mid-take, behind", odd: 10, byMs: -1000, frames: 90 },
    ])("$name stamped $byMs ms off the camera's clock moves no other frame", async ({ odd, byMs, frames }) => {
      const give = await openCamera();
      // At 30 a second, each frame arriving 5 ms after it was taken.
      for (let k = 0; k < frames; k++) {
        const taken = 1000 + k * frameMs;
        await give(taken + (k === odd ? byMs : 0), taken + 5);
      }
      const slots = encoded.map((e) => slotOf(e.timestamp));
      // Every other frame keeps its own slot; the odd one takes the slot it arrived in or none.
      const others = Array.from({ length: frames }, (_, k) => k).filter((k) => k !== odd);
      expect(slots.filter((s) => s !== odd)).toEqual(others);
    });

    it("follows a camera clock that jumps for good", async () => {
      const give = await openCamera();
      // The camera's clock jumps 2 s ahead after a second (a camera started again) and stays there.
      for (let k = 0; k < 90; k++) {
        const taken = 1000 + k * frameMs;
        await give(taken + (k >= 30 ? 2000 : 0), taken + 5);
      }
      const slots = encoded.map((e) => slotOf(e.timestamp));
      // At most the first frame after the jump is left out while the clock is learnt again.
      expect(slots.length).toBeGreaterThanOrEqual(89);
      expect(slots.slice(-58)).toEqual(Array.from({ length: 58 }, (_, k) => 32 + k));
    });

    it("keeps a camera whose clock runs slow with the take's time", async () => {
      const give = await openCamera();
      // A camera starved of time: it makes a frame every 100 ms but stamps each 33 ms after the
      // one before, so its clock runs at a third of the page's. Six seconds of it.
      for (let k = 0; k < 60; k++) await give(1000 + k * frameMs, 1000 + k * 100 + 5);
      const slots = encoded.map((e) => slotOf(e.timestamp));
      expect(slots.length).toBeGreaterThanOrEqual(55);
      // The pictures reach within a second of where the last frame arrived (slot 177), not the
      // 2 s the camera's own clock counted.
      expect(slots.at(-1)).toBeGreaterThanOrEqual(177 - 30);
      expect(slots.at(-1)).toBeLessThanOrEqual(177);
    });

    it("keeps no more frames in a slow encoder than come out within a second", async () => {
      const give = await openCamera();
      // A starved encoder: it works on one frame at a time, 1.3 s each, and holds the rest.
      const EACH_MS = 1300;
      const waiting: number[] = [];
      let busyUntil = 0;
      const outAt = new Map<number, number>();
      const latencies: { at: number; ms: number }[] = [];
      const byTimestamp = new Map<number, number>();
      const done = (upTo: number) => {
        while (waiting.length > 0) {
          const t = waiting[0];
          const start = Math.max(busyUntil, byTimestamp.get(t)!);
          if (start + EACH_MS > upTo) break;
          waiting.shift();
          busyUntil = start + EACH_MS;
          outAt.set(t, busyUntil);
          now = busyUntil;
          lastEncoder!.init.output({ byteLength: 0, copyTo() {}, type: "delta", timestamp: t, duration: 0 });
          latencies.push({ at: busyUntil, ms: busyUntil - byTimestamp.get(t)! });
        }
        backlog = Math.max(0, waiting.length - 1);
      };
      for (let k = 0; k < 600; k++) {
        const arrives = 1000 + k * frameMs + 5;
        done(arrives);
        const before = encoded.length;
        await give(1000 + k * frameMs, arrives);
        for (const e of encoded.slice(before)) {
          waiting.push(e.timestamp);
          byTimestamp.set(e.timestamp, arrives);
        }
      }
      // Once the encoder's pace is known (after the frames of the first moment), every frame is
      // out within about one frame's encoding of going in, never behind three others.
      const later = latencies.filter((l) => l.at > 8000);
      expect(later.length).toBeGreaterThan(5);
      expect(Math.max(...later.map((l) => l.ms))).toBeLessThan(2 * EACH_MS);
    });

    it("is back at the camera's rate within 3 s of a camera that paused for 10 s", async () => {
      const give = await openCamera();
      for (let k = 0; k < 60; k++) await give(1000 + k * frameMs, 1000 + k * frameMs + 5);
      // Nothing for 10 s on a machine that keeps up, then 6 s of frames again.
      for (let k = 360; k < 540; k++) await give(1000 + k * frameMs, 1000 + k * frameMs + 5);
      const perSecond = Array(18).fill(0);
      for (const e of encoded) perSecond[Math.floor(slotOf(e.timestamp) / 30)]++;
      expect(perSecond.slice(0, 2)).toEqual([30, 30]);
      expect(perSecond.slice(2, 12)).toEqual(Array(10).fill(0));
      expect(perSecond.slice(15)).toEqual([30, 30, 30]);
    });

    it("steps the rate down for pictures the encoder couldn't take", async () => {
      const give = await openCamera();
      // The encoder is full for two seconds: the pictures it lets go are the road's own losses.
      backlog = 3;
      for (let k = 0; k < 60; k++) await give(1000 + k * frameMs, 1000 + k * frameMs + 5);
      backlog = 0;
      for (let k = 60; k < 90; k++) await give(1000 + k * frameMs, 1000 + k * frameMs + 5);
      const gaps = encoded.map((e) => slotOf(e.timestamp)).map((s, i, all) => (i ? s - all[i - 1] : 0));
      expect(encoded.length).toBeGreaterThan(0);
      expect(Math.min(...gaps.slice(1))).toBeGreaterThan(1);
    });

    it("says so, and lets the track go, where the engine has no way to read a camera here", async () => {
      const cam = cameraTrack();
      post({
        type: "camera",
        track: cam.track as unknown as MediaStreamTrack,
        frameRate: 30,
        startedAt: 0,
        pausedAt: null,
      });
      await settle();
      expect(sent.filter((m) => m.type === "camera")).toEqual([{ type: "camera", reading: false }]);
      expect(cam.track.stopped).toBe(true);
    });
  });
});
