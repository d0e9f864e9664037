// @vitest-environment jsdom
// Letting go of the camera and the page's sound: players first, then the tracks, and on a page load too.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { camera, FakeStream } from "./mediaFakes.testkit";

vi.mock("../frame/report", () => ({ reportError: vi.fn() }));

const rec = await import("./recorder");
const { showStream } = await import("../lib/releaseMedia");
const { releaseSharedAudioContext, sharedAudioContext } = await import("../lib/speech/engine");

const getUserMedia = vi.fn();

beforeEach(() => {
  getUserMedia.mockReset();
  vi.stubGlobal("MediaStream", FakeStream);
  vi.stubGlobal("navigator", { mediaDevices: { getUserMedia } });
  // jsdom has no players: pausing and loading do nothing here.
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
});

afterEach(() => {
  rec.closeRecordingStream();
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** A video element in the page showing `stream`, noting how many track stops had happened when it let go. */
function preview(stream: FakeStream, shows: "stream" | "its tracks") {
  const el = document.createElement("video");
  let src: unknown = shows === "stream" ? stream : new FakeStream(stream.getTracks());
  const stopsWhenLetGo: number[] = [];
  Object.defineProperty(el, "srcObject", {
    configurable: true,
    get: () => src,
    set: (v) => {
      if (v === null) stopsWhenLetGo.push(stream.tracks.reduce((n, t) => n + t.stops, 0));
      src = v;
    },
  });
  document.body.append(el);
  return { el, stopsWhenLetGo };
}

describe("letting go of the camera", () => {
  it.each([
    { how: "closing the stream", leave: () => rec.closeRecordingStream(), shows: "stream" as const },
    { how: "closing the stream", leave: () => rec.closeRecordingStream(), shows: "its tracks" as const },
    { how: "a page load", leave: () => window.dispatchEvent(new Event("pagehide")), shows: "stream" as const },
  ])("$how: the page's players of $shows let go before any track stops", async ({ leave, shows }) => {
    const cam = camera();
    getUserMedia.mockResolvedValueOnce(cam);
    await rec.openCameraStream();
    const shown = preview(cam, shows);
    const other = document.createElement("video");
    const elsewhere = new FakeStream([]);
    other.srcObject = elsewhere as unknown as MediaStream;
    document.body.append(other);

    leave();

    expect(shown.stopsWhenLetGo).toEqual([0]);
    expect(shown.el.srcObject).toBeNull();
    expect(cam.tracks.map((t) => t.stops)).toEqual([1, 1]);
    expect(rec.recordingStream()).toBeNull();
    // A player of something else plays on.
    expect(other.srcObject).toBe(elsewhere);
  });

  // The screen's own clean-up takes its preview out of the page before the stream closes, and
  // the engine pauses a player taken out: it must still let go before the tracks stop.
  it("a player already taken out of the page lets go before any track stops", async () => {
    const cam = camera();
    getUserMedia.mockResolvedValueOnce(cam);
    await rec.openCameraStream();
    const shown = preview(cam, "stream");
    showStream(shown.el, cam as unknown as MediaStream);
    shown.el.remove();

    rec.closeRecordingStream();

    expect(shown.stopsWhenLetGo).toEqual([0]);
    expect(cam.tracks.map((t) => t.stops)).toEqual([1, 1]);
    // Let go once: nothing is held for the next stream.
    rec.closeRecordingStream();
    expect(shown.stopsWhenLetGo).toEqual([0]);
  });

  it("a page kept for coming back to keeps its camera", async () => {
    const cam = camera();
    getUserMedia.mockResolvedValueOnce(cam);
    await rec.openCameraStream();
    const kept = new Event("pagehide");
    Object.defineProperty(kept, "persisted", { value: true });
    window.dispatchEvent(kept);
    expect(cam.tracks.map((t) => t.stops)).toEqual([0, 0]);
    expect(rec.recordingStream()).toBe(cam);
  });
});

describe("the page's audio context", () => {
  class FakeContext {
    static made: FakeContext[] = [];
    state: "running" | "suspended" | "closed" = "running";
    closes = 0;
    constructor() {
      FakeContext.made.push(this);
    }
    resume = () => {
      if (this.state !== "closed") this.state = "running";
      return Promise.resolve();
    };
    suspend = () => {
      if (this.state !== "closed") this.state = "suspended";
      return Promise.resolve();
    };
    close = () => {
      this.closes++;
      this.state = "closed";
      return Promise.resolve();
    };
  }

  // A context left open between takes kept each take's microphone source in WebKit.
  it("for a take's sound is the take's own: it closes when the take ends, or when the page is left", async () => {
    FakeContext.made = [];
    vi.stubGlobal("AudioContext", FakeContext);
    const { endTakeAudio, takeAudioContext } = await import("./codec/soundTap");
    for (let take = 0; take < 3; take++) {
      const ctx = takeAudioContext() as unknown as FakeContext;
      expect(ctx.state).toBe("running");
      endTakeAudio(ctx as unknown as AudioContext);
      expect(ctx.closes).toBe(1);
    }
    expect(FakeContext.made).toHaveLength(3);
    const filming = takeAudioContext() as unknown as FakeContext;
    window.dispatchEvent(new Event("pagehide"));
    expect(filming.closes).toBe(1);
    // Ending it after the page let it go closes nothing twice.
    endTakeAudio(filming as unknown as AudioContext);
    expect(filming.closes).toBe(1);
    expect(FakeContext.made.slice(0, 3).every((c) => c.closes === 1)).toBe(true);
  });

  it.each([
    { how: "released", leave: () => releaseSharedAudioContext() },
    { how: "left with a page load", leave: () => window.dispatchEvent(new Event("pagehide")) },
  ])("is closed when $how, and a fresh one opens when next needed", ({ leave }) => {
    FakeContext.made = [];
    vi.stubGlobal("AudioContext", FakeContext);
    const first = sharedAudioContext() as unknown as FakeContext;
    expect(sharedAudioContext()).toBe(first);
    leave();
    expect(first.closes).toBe(1);
    // Closing twice is harmless.
    releaseSharedAudioContext();
    expect(first.closes).toBe(1);
    const next = sharedAudioContext() as unknown as FakeContext;
    expect(next).not.toBe(first);
    expect(FakeContext.made).toHaveLength(2);
    releaseSharedAudioContext();
  });
});
