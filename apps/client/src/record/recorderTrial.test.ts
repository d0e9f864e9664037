import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeRecorder, FakeStream, FakeTrack } from "./mediaFakes.testkit";

const TYPE = "video/webm;codecs=vp8,opus";

/** A camera whose picture track can be copied, as the trial does; the copies are kept. */
function cameraStream() {
  const copies: FakeTrack[] = [];
  const picture = Object.assign(new FakeTrack("video", { width: 1280, height: 720 }), {
    clone: () => {
      const copy = new FakeTrack("video");
      copies.push(copy);
      return copy;
    },
  });
  return { stream: new FakeStream([picture, new FakeTrack("audio")]) as unknown as MediaStream, copies };
}

const slice = (r: FakeRecorder, bytes: number) => r.slice(new Blob([new Uint8Array(bytes)]));

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  FakeRecorder.made = [];
  FakeRecorder.supported = new Set([TYPE]);
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal(
    "MediaStream",
    class {
      constructor(readonly tracks: FakeTrack[]) {}
    },
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the browser recorder's trial", () => {
  it.each([
    // A busy machine: the first bytes (the file's head) come seconds after the start.
    { name: "its first bytes come late", after: [3000], slices: [36], records: true },
    { name: "its first bytes come at once", after: [250], slices: [900], records: true },
    { name: "an empty slice comes before the bytes", after: [250, 6000], slices: [0, 36], records: true },
    // An engine that claims the type but whose encoder never runs.
    { name: "its slices come empty", after: [250, 250, 250], slices: [0, 0, 0], records: false },
  ])("$name: records video $records", async ({ after, slices, records }) => {
    const { recorderRecordsVideo } = await import("./recorderTrial");
    const { stream, copies } = cameraStream();
    const answer = recorderRecordsVideo(stream, TYPE);
    await vi.advanceTimersByTimeAsync(0);
    const trial = FakeRecorder.made[0];
    expect(trial.timeslice).toBeGreaterThan(0);
    for (let i = 0; i < slices.length; i++) {
      await vi.advanceTimersByTimeAsync(after[i]);
      slice(trial, slices[i]);
    }
    expect(await answer).toBe(records);
    // The trial recorded a copy of the picture alone, and let it and itself go.
    expect(trial.stream.tracks).toEqual(copies);
    expect(copies.map((t) => t.stops)).toEqual([1]);
    expect(trial.state).toBe("inactive");
  });

  it("is asked once per page: a later camera gets the first answer without a second trial", async () => {
    const { recorderRecordsVideo } = await import("./recorderTrial");
    const first = recorderRecordsVideo(cameraStream().stream, TYPE);
    await vi.advanceTimersByTimeAsync(5000);
    slice(FakeRecorder.made[0], 36);
    expect(await first).toBe(true);
    expect(await recorderRecordsVideo(cameraStream().stream, TYPE)).toBe(true);
    expect(FakeRecorder.made).toHaveLength(1);
  });

  it.each([
    { name: "the recorder fails", act: (r: FakeRecorder) => r.dispatchEvent(new Event("error")) },
    // Nothing at all, not even an empty slice, long past any working recorder's first bytes.
    { name: "the recorder never hands anything over", act: () => vi.advanceTimersByTimeAsync(30_000) },
  ])("says no when $name", async ({ act }) => {
    const { recorderRecordsVideo } = await import("./recorderTrial");
    const answer = recorderRecordsVideo(cameraStream().stream, TYPE);
    await vi.advanceTimersByTimeAsync(0);
    await act(FakeRecorder.made[0]);
    expect(await answer).toBe(false);
  });

  it("says no without a trial where no recorder or no type is there", async () => {
    const { recorderRecordsVideo } = await import("./recorderTrial");
    expect(await recorderRecordsVideo(cameraStream().stream, "")).toBe(false);
    vi.resetModules();
    vi.stubGlobal("MediaRecorder", undefined);
    const again = await import("./recorderTrial");
    expect(await again.recorderRecordsVideo(cameraStream().stream, TYPE)).toBe(false);
    expect(FakeRecorder.made).toHaveLength(0);
  });

  // The window's recorder says nothing at all for a picture: a trial there would hold a take's
  // start back for its whole wait.
  it("says no at once, without a trial, in the desktop program's window", async () => {
    vi.stubGlobal("window", { addEventListener: () => {}, __NORVELA__: { invoke: async () => null, platform: "linux" } });
    const { recorderRecordsVideo } = await import("./recorderTrial");
    expect(await recorderRecordsVideo(cameraStream().stream, TYPE)).toBe(false);
    expect(FakeRecorder.made).toHaveLength(0);
  });
});
