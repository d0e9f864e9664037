import { afterEach, describe, expect, it, vi } from "vitest";
import { CameraPictures } from "./cameraPictures";

/** A camera track whose delivered count and clock the test moves. */
function camera(withStats: boolean, frameRate?: number) {
  const state = { frames: 0 };
  const track = { getSettings: () => (frameRate === undefined ? {} : { frameRate }) };
  if (withStats) Object.defineProperty(track, "stats", { get: () => ({ deliveredFrames: state.frames }) });
  return { track: track as unknown as MediaStreamTrack, state };
}

afterEach(() => vi.restoreAllMocks());

describe("the pictures a second a camera gave while a take was live", () => {
  it.each([
    // 10 s live at 30 a second, a 5 s pause at 30 a second left out.
    { name: "counted by the track, a pause left out", stats: true, rate: 30, pausedFrames: 150, out: 30 },
    // A dark room: the camera delivers 12 a second though it is set to 30.
    { name: "a camera slower than it is set to", stats: true, rate: 30, livePerSecond: 12, out: 12 },
    { name: "no count from the track: the rate it is set to", stats: false, rate: 25, out: 25 },
    { name: "neither count nor rate", stats: false, rate: undefined, out: null },
  ])("$name", ({ stats, rate, pausedFrames = 0, livePerSecond = 30, out }) => {
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const { track, state } = camera(stats, rate);
    const pictures = new CameraPictures(track);
    now += 4000;
    state.frames += 4 * livePerSecond;
    pictures.pause();
    now += 5000;
    state.frames += pausedFrames;
    pictures.resume();
    now += 6000;
    state.frames += 6 * livePerSecond;
    expect(pictures.rate()).toBe(out);
  });
});
