// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PrompterPhase, Script } from "../link/messages";
import { browserError, camera, display, FakeRecorder, FakeStream, microphone } from "./mediaFakes.testkit";

/** The takes' recorders: not the throwaway one that gets the browser's recorder going at arming. */
const takeRecorders = () => FakeRecorder.made.filter((r) => r.timeslice !== 250);

vi.mock("../frame/report", () => ({ reportError: vi.fn() }));

const db = await import("./studioDb");
const rec = await import("./recorder");
const {
  formatSize,
  CAMERA_LOST_TEXT,
  NOTHING_RECORDED_TEXT,
  SCREEN_LOST_TEXT,
  SAVE_FAILED_TEXT,
  usePrompterRecording,
} = await import("./prompterRecording");

const script = { id: "s1", title: "Launch", body: "one two three four" } as Script;
const getUserMedia = vi.fn();
const getDisplayMedia = vi.fn();
let cameraRefusal: string | null = null;

beforeEach(async () => {
  await db.closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
  FakeRecorder.supported = new Set(["video/webm;codecs=vp8,opus", "audio/webm;codecs=opus"]);
  FakeRecorder.made = [];
  cameraRefusal = null;
  getUserMedia.mockReset();
  getUserMedia.mockImplementation(async (c: { video?: unknown }) => {
    if (!c.video) return microphone();
    if (cameraRefusal) throw browserError(cameraRefusal);
    return camera(720, 1280);
  });
  getDisplayMedia.mockReset();
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("MediaStream", FakeStream);
  // jsdom plays no media, so no thumbnail is made.
  vi.spyOn(HTMLMediaElement.prototype, "play").mockRejectedValue(new Error("no media"));
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia, getDisplayMedia }, configurable: true });
});

afterEach(async () => {
  await rec.stopRecording().catch(() => null);
  rec.closeRecordingStream();
  rec.closeScreenStream();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function mount(onScreenLost = vi.fn()) {
  const hook = renderHook((phase: PrompterPhase) => usePrompterRecording({ phase, cursor: 0, script, onScreenLost }), {
    initialProps: "idle" as PrompterPhase,
  });
  return { ...hook, onScreenLost };
}

describe("size text", () => {
  it.each([
    [0, "1 KB"],
    [400, "1 KB"],
    [1_500, "2 KB"],
    [999_499, "999 KB"],
    [1_000_000, "1000 KB"],
    [1_000_001, "1.0 MB"],
    [2_500_000, "2.5 MB"],
    [10_000_000, "10.0 MB"],
    [10_000_001, "10 MB"],
    [734_600_000, "735 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("recording follows the prompter", () => {
  it("records from live to the end through a pause, then offers the saved take", async () => {
    const { result, rerender } = mount();
    expect([result.current.available, result.current.screenAvailable]).toEqual([true, true]);
    await act(async () => result.current.toggle());
    expect(result.current.on).toBe(true);
    expect(result.current.armed).toBe(true);
    expect(result.current.stream).toBe(rec.recordingStream());

    rerender("countdown");
    expect(rec.isRecording()).toBe(false);
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(1));
    const [main] = takeRecorders();
    main.slice(new Blob(["abc"]));
    // Arming changes nothing while the take runs.
    act(() => result.current.toggle());
    expect(result.current.on).toBe(true);
    rerender("paused");
    expect(main.state).toBe("paused");
    rerender("live");
    expect(main.state).toBe("recording");
    rerender("ended");
    expect(result.current.saving).toBe(true);
    await waitFor(() => expect(result.current.saving).toBe(false));
    const saved = result.current.saved!;
    expect(saved).toMatchObject({ status: "ready", scriptId: "s1", title: "Launch", width: 720, height: 1280 });
    expect(await db.getTake(saved.id)).toMatchObject({ status: "ready", size: saved.size });
    expect(db.newProjectFromTake(saved).aspect).toBe("9:16");
    // The next take clears the toast.
    await act(async () => rerender("live"));
    expect(result.current.saved).toBeNull();
  });

  it("puts the cursor's moves on the running take's timeline only", async () => {
    const { result, rerender } = renderHook(
      ({ phase, cursor }: { phase: PrompterPhase; cursor: number }) =>
        usePrompterRecording({ phase, cursor, script, onScreenLost() {} }),
      { initialProps: { phase: "idle" as PrompterPhase, cursor: 0 } },
    );
    await act(async () => result.current.toggle());
    rerender({ phase: "idle", cursor: 1 }); // no take yet: dropped
    await act(async () => rerender({ phase: "live", cursor: 1 }));
    expect(rec.isRecording()).toBe(true);
    rerender({ phase: "live", cursor: 2 });
    rerender({ phase: "live", cursor: 2 });
    rerender({ phase: "paused", cursor: 3 }); // paused: dropped
    rerender({ phase: "live", cursor: 4 });
    takeRecorders()[0].slice(new Blob(["abc"]));
    rerender({ phase: "ended", cursor: 4 });
    await waitFor(() => expect(result.current.saved).not.toBeNull());
    expect(result.current.saved!.timeline.cursor.map((p) => p[1])).toEqual([1, 2, 4]);
    rerender({ phase: "ended", cursor: 5 }); // after the take: dropped
    expect(rec.isRecording()).toBe(false);
  });

  it("starts a take armed during a paused run when the run resumes", async () => {
    const { result, rerender } = mount();
    rerender("live");
    rerender("paused");
    await act(async () => result.current.toggle());
    expect(rec.isRecording()).toBe(false);
    await act(async () => rerender("live"));
    expect(rec.isRecording()).toBe(true);
  });

  it("keeps the screen's voice when the camera is refused", async () => {
    const { result } = mount();
    getDisplayMedia.mockResolvedValue(display(1920, 1080, true, "monitor"));
    await act(async () => result.current.toggleScreen());
    expect([result.current.screen, result.current.surface]).toEqual([true, "monitor"]);
    cameraRefusal = "NotAllowedError";
    await act(async () => result.current.toggle());
    expect(result.current.error).toBe(
      "Norvela isn’t allowed to use the camera. Allow it in your browser or device settings.",
    );
    expect(result.current.on).toBe(false);
    expect(result.current.screen).toBe(true);
    expect(rec.recordingStream()?.getAudioTracks().length).toBe(1);
    act(() => result.current.clearError());
    expect(result.current.error).toBeNull();
  });

  it("shows nothing for a cancelled picker and the browser's text for another failure", async () => {
    const { result } = mount();
    getDisplayMedia.mockRejectedValueOnce(browserError("NotAllowedError"));
    await act(async () => result.current.toggleScreen());
    expect([result.current.screen, result.current.error]).toEqual([false, null]);
    getDisplayMedia.mockRejectedValueOnce(browserError("InvalidStateError", "Not from a user gesture."));
    await act(async () => result.current.toggleScreen());
    expect([result.current.screen, result.current.error]).toEqual([false, "Not from a user gesture."]);
    expect(rec.screenStreamNow()).toBeNull();
  });

  it("ends and saves the take when the user stops sharing mid-take", async () => {
    const { result, rerender, onScreenLost } = mount();
    const share = display(1280, 720, false);
    getDisplayMedia.mockResolvedValue(share);
    await act(async () => result.current.toggleScreen());
    await act(async () => rerender("live"));
    expect(rec.isRecording()).toBe(true);
    act(() => share.tracks[0].end());
    expect(result.current.error).toBe(SCREEN_LOST_TEXT);
    expect(onScreenLost).toHaveBeenCalledTimes(1);
    expect([result.current.screen, result.current.screenStream]).toEqual([false, null]);
    rerender("ended");
    await waitFor(() => expect(result.current.saved).not.toBeNull());
    expect(result.current.saved!.screen).toMatchObject({ width: 1280, height: 720, sound: false });
  });

  it("ends and saves the take when the camera's picture ends mid-take, then lets the camera go", async () => {
    const { result, rerender, onScreenLost } = mount();
    await act(async () => result.current.toggle());
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(1));
    const [main] = takeRecorders();
    main.slice(new Blob(["before the camera went"]));
    const stream = rec.recordingStream() as unknown as FakeStream;
    act(() => stream.tracks.find((t) => t.kind === "video")!.end());
    expect(result.current.error).toBe(CAMERA_LOST_TEXT);
    expect(onScreenLost).toHaveBeenCalledTimes(1);
    rerender("ended");
    await waitFor(() => expect(result.current.saved).not.toBeNull());
    expect(result.current.saved!.size).toBeGreaterThan(0);
    expect(result.current.error).toBe(CAMERA_LOST_TEXT);
    // The dead camera is closed and disarmed; arming again asks for a new one.
    expect([result.current.on, result.current.stream, rec.recordingStream()]).toEqual([false, null, null]);
    expect(stream.tracks.every((t) => t.readyState === "ended")).toBe(true);
    // A picture that ends after the take was saved ends nothing more.
    await act(async () => result.current.toggle());
    rerender("idle");
    act(() => (rec.recordingStream() as unknown as FakeStream).tracks[0].end());
    expect(onScreenLost).toHaveBeenCalledTimes(1);
  });

  it("says the take couldn't be saved when joining fails", async () => {
    const { result, rerender } = mount();
    await act(async () => result.current.toggle());
    await act(async () => rerender("live"));
    await rec.writesSettled();
    await db.closeStudioDb();
    vi.stubGlobal("indexedDB", {
      open: () => {
        throw new Error("disk full");
      },
    });
    rerender("ended");
    await waitFor(() => expect(result.current.error).toBe(SAVE_FAILED_TEXT));
    expect(result.current.saving).toBe(false);
  });

  it("gets the browser's recorder going at arming, once, and lets that recording go when the take starts", async () => {
    const { result, rerender } = mount();
    await act(async () => result.current.toggle());
    await waitFor(() => expect(FakeRecorder.made.length).toBe(1));
    const [warm] = FakeRecorder.made;
    expect(warm.state).toBe("recording");
    await act(async () => rerender("countdown"));
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(1));
    expect(warm.state).toBe("inactive");
    expect(takeRecorders()[0].state).toBe("recording");
    // Later takes find it going already: no second throwaway recording.
    rerender("ended");
    await waitFor(() => expect(result.current.saved).not.toBeNull());
    await act(async () => rerender("countdown"));
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(2));
    expect(FakeRecorder.made.length).toBe(3);
  });

  it("a take the recorder handed nothing for says so, not that this device is out of space", async () => {
    const { result, rerender } = mount();
    await act(async () => result.current.toggle());
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(1));
    const id = rec.currentTake()!.id;
    // The browser's recorder hasn't handed over a byte when the take ends, and hands over none at its stop.
    const empty = takeRecorders()[0];
    empty.stop = () => {
      empty.state = "inactive";
      setTimeout(() => empty.dispatchEvent(new Event("stop")), 5);
    };
    rerender("ended");
    await waitFor(() => expect(result.current.error).toBe(NOTHING_RECORDED_TEXT));
    expect(result.current.saved).toBeNull();
    expect(result.current.saving).toBe(false);
    expect(await db.getTake(id)).toBeUndefined();
  });

  it("shows the save failure, never a saved take, when slices can't be written", async () => {
    const { IDBObjectStore } = await import("fake-indexeddb");
    let refusing = false;
    const put = IDBObjectStore.prototype.put;
    vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (this: IDBObjectStore, ...args) {
      if (refusing && this.name === "chunks")
        throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      return put.apply(this, args);
    });
    const { result, rerender } = mount();
    await act(async () => result.current.toggle());
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(1));
    const id = rec.currentTake()!.id;
    refusing = true;
    takeRecorders()[0].slice(new Blob(["abc"]));
    rerender("ended");
    await waitFor(() => expect(result.current.error).toBe(SAVE_FAILED_TEXT), { timeout: 5000 });
    expect(result.current.saved).toBeNull();
    expect((await db.getTake(id))!.status).toBe("recording");

    // A take the recorder itself had to end shows the failure at once, mid-run, and no new take starts.
    refusing = true;
    act(() => result.current.clearError());
    await act(async () => rerender("live"));
    await waitFor(() => expect(takeRecorders().length).toBe(2));
    for (let n = 0; n < 9; n++) takeRecorders()[1].slice(new Blob([new Uint8Array(8 * 1024 * 1024)]));
    await waitFor(() => expect(result.current.error).toBe(SAVE_FAILED_TEXT));
    expect(rec.isRecording()).toBe(false);
    rerender("paused");
    await act(async () => rerender("live"));
    expect(takeRecorders().length).toBe(2);
  });

  it("saves a running take quietly and lets go of the devices when the page closes", async () => {
    const { result, rerender, unmount } = mount();
    await act(async () => result.current.toggle());
    const cam = rec.recordingStream() as unknown as FakeStream;
    await act(async () => rerender("live"));
    const id = rec.currentTake()!.id;
    unmount();
    expect(rec.isRecording()).toBe(false);
    expect(rec.recordingStream()).toBeNull();
    expect(cam.tracks.every((t) => t.readyState === "ended")).toBe(true);
    await waitFor(async () => expect((await db.getTake(id))?.status).toBe("ready"));
  });
});
