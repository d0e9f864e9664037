import "fake-indexeddb/auto";
import { IDBFactory, IDBObjectStore } from "fake-indexeddb";
import {
  ALL_FORMATS,
  AppendOnlyStreamTarget,
  BlobSource,
  EncodedAudioPacketSource,
  EncodedPacket,
  EncodedPacketSink,
  Input,
  Output,
  WebMOutputFormat,
} from "mediabunny";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { browserError, camera, display, FakeLocks, FakeRecorder, FakeStream, microphone } from "./mediaFakes.testkit";

vi.mock("../frame/report", () => ({ reportError: vi.fn() }));
vi.mock("./studioDb", async (original) => {
  const real = await original<typeof import("./studioDb")>();
  return { ...real, putChunk: vi.fn(real.putChunk), putTake: vi.fn(real.putTake) };
});

const { reportError } = await import("../frame/report");
const db = await import("./studioDb");
const rec = await import("./recorder");
const { recordingStream: speechStream } = await import("../lib/speech/recordingLink");
const { timelineRecorder } = await import("./timeline");
const { storedSeconds, unfinishedTakeSeconds } = await import("./takeLength");
const { takeIsLive, takeLockName } = await import("./takeLock");

const ALL_TYPES = [...new Set([...rec.CAMERA_TYPES, ...rec.AUDIO_TYPES, ...rec.SCREEN_TYPES])];
const WEBM_ONLY = ["video/webm;codecs=vp8,opus", "video/webm", "audio/webm;codecs=opus", "audio/webm"];

const getUserMedia = vi.fn();
const getDisplayMedia = vi.fn();
const start = { scriptId: "s1", title: "Morning news", scriptBody: "Hello there world", cursor: 0 };
const wait = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
const settle = () => rec.writesSettled();
const bytes = (text: string) => new Blob([text]);

function recorders() {
  return FakeRecorder.made;
}

beforeEach(async () => {
  await db.closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
  FakeRecorder.supported = new Set(WEBM_ONLY);
  FakeRecorder.made = [];
  FakeRecorder.reports = null;
  getUserMedia.mockReset();
  getDisplayMedia.mockReset();
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("MediaStream", FakeStream);
  vi.stubGlobal("navigator", { mediaDevices: { getUserMedia, getDisplayMedia } });
  vi.mocked(reportError).mockClear();
  vi.mocked(db.putChunk).mockClear();
  vi.mocked(db.putTake).mockClear();
});

afterEach(async () => {
  await rec.stopRecording().catch(() => null);
  rec.closeRecordingStream();
  rec.closeScreenStream();
  rec.setTakeSender(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("what this browser can record", () => {
  it.each([
    // WebM wins where it is recorded: its slices play even when the take was cut short.
    {
      name: "everything",
      types: ALL_TYPES,
      camera: "video/webm;codecs=vp9,opus",
      audio: "audio/webm;codecs=opus",
      screen: "video/webm;codecs=vp9,opus",
      can: true,
      canScreen: true,
    },
    {
      name: "MP4 only",
      types: rec.SCREEN_TYPES.filter((t) => t.includes("mp4")).concat("audio/mp4"),
      camera: rec.CAMERA_TYPES[0],
      audio: "audio/mp4",
      screen: rec.SCREEN_TYPES[0],
      can: true,
      canScreen: true,
    },
    {
      name: "bare MP4 and WebM",
      types: ["video/mp4", "video/webm"],
      camera: "video/webm",
      audio: "",
      screen: "video/webm",
      can: true,
      canScreen: false,
    },
    {
      name: "WebM only",
      types: WEBM_ONLY,
      camera: "video/webm;codecs=vp8,opus",
      audio: "audio/webm;codecs=opus",
      screen: "video/webm;codecs=vp8,opus",
      can: true,
      canScreen: true,
    },
    {
      name: "video without a sound-only type",
      types: ["video/webm"],
      camera: "video/webm",
      audio: "",
      screen: "video/webm",
      can: true,
      canScreen: false,
    },
    { name: "nothing", types: [], camera: "", audio: "", screen: "", can: false, canScreen: false },
  ])("$name", ({ types, camera: cam, audio, screen, can, canScreen }) => {
    FakeRecorder.supported = new Set(types);
    expect([rec.pickType(rec.CAMERA_TYPES), rec.pickType(rec.AUDIO_TYPES), rec.pickType(rec.SCREEN_TYPES)]).toEqual([
      cam,
      audio,
      screen,
    ]);
    expect([rec.canRecord(), rec.canRecordScreen()]).toEqual([can, canScreen]);
  });

  it("is nothing without a recorder or without screen capture", () => {
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia } });
    expect([rec.canRecord(), rec.canRecordScreen()]).toEqual([true, false]);
    vi.stubGlobal("MediaRecorder", undefined);
    expect(rec.canRecord()).toBe(false);
  });
});

describe("opening streams", () => {
  it.each([
    ["NotAllowedError", rec.CAMERA_DENIED_TEXT, true],
    ["SecurityError", rec.CAMERA_DENIED_TEXT, true],
    ["NotFoundError", "No camera found on this device.", false],
    ["OverconstrainedError", "No camera found on this device.", false],
    ["NotReadableError", "The camera is busy. Close other apps using it and try again.", false],
    ["TypeError", "Bad constraint", false],
    ["UnknownError", "Couldn’t open the camera.", false],
  ])("camera refused with %s", async (name, text, denied) => {
    getUserMedia.mockRejectedValue(browserError(name, name === "TypeError" ? "Bad constraint" : ""));
    const err = await rec.openCameraStream().catch((e: Error) => e);
    expect((err as Error).message).toBe(text);
    expect(err instanceof rec.CameraDeniedError).toBe(denied);
    expect(rec.recordingStream()).toBeNull();
  });

  it.each([
    ["NotAllowedError", "Norvela isn’t allowed to use the microphone. Allow it in your browser or device settings."],
    ["SecurityError", "Norvela isn’t allowed to use the microphone. Allow it in your browser or device settings."],
    ["NotFoundError", "No microphone found on this device."],
    ["NotReadableError", "Couldn’t open the microphone."],
  ])("microphone refused with %s", async (name, text) => {
    getUserMedia.mockRejectedValue(browserError(name));
    await expect(rec.openMicStream()).rejects.toThrow(text);
  });

  it("asks for the front camera with the voice settings, reuses a picture stream and replaces a sound-only one", async () => {
    const mic = microphone();
    const cam = camera();
    getUserMedia.mockResolvedValueOnce(mic).mockResolvedValueOnce(cam);
    expect(await rec.openMicStream()).toBe(mic);
    expect(getUserMedia.mock.calls[0][0]).toEqual({ audio: rec.MIC_CONSTRAINTS });
    // A sound-only stream serves as the microphone too.
    expect(await rec.openMicStream()).toBe(mic);
    expect(await rec.openCameraStream()).toBe(cam);
    expect(mic.tracks[0].stops).toBe(1);
    expect(getUserMedia.mock.calls[1][0]).toEqual({
      video: { facingMode: "user", width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30, max: 30 } },
      audio: rec.MIC_CONSTRAINTS,
    });
    expect(await rec.openCameraStream()).toBe(cam);
    expect(await rec.openMicStream()).toBe(cam);
    expect(getUserMedia).toHaveBeenCalledTimes(2);
    // The speech host listens to this very stream.
    expect(speechStream()).toBe(cam);
    rec.closeRecordingStream();
    expect(cam.tracks.every((t) => t.stops === 1)).toBe(true);
    expect(speechStream()).toBeNull();
  });

  it("shares one camera ask between callers that come while it is open, and asks again after", async () => {
    const cam = camera();
    let answer!: (s: unknown) => void;
    getUserMedia.mockReturnValueOnce(new Promise((ok) => (answer = ok)));
    const first = rec.openCameraStream();
    const second = rec.openCameraStream();
    answer(cam);
    expect(await first).toBe(cam);
    expect(await second).toBe(cam);
    expect(getUserMedia).toHaveBeenCalledTimes(1);
    rec.closeRecordingStream();
    getUserMedia.mockRejectedValueOnce(browserError("NotAllowedError"));
    await expect(rec.openCameraStream()).rejects.toBeInstanceOf(rec.CameraDeniedError);
    expect(getUserMedia).toHaveBeenCalledTimes(2);
  });

  it.each([
    { name: "picker cancelled", first: "NotAllowedError", second: null, calls: 1, result: "cancelled" },
    { name: "picker aborted", first: "AbortError", second: null, calls: 1, result: "cancelled" },
    {
      name: "invalid state is not retried",
      first: "InvalidStateError",
      second: null,
      calls: 1,
      result: "Couldn’t start sharing the screen.",
    },
    { name: "sound refused, video alone works", first: "NotSupportedError", second: "ok", calls: 2, result: "ok" },
    { name: "retry cancelled", first: "TypeError", second: "NotAllowedError", calls: 2, result: "cancelled" },
    {
      name: "retry fails",
      first: "TypeError",
      second: "NotReadableError",
      calls: 2,
      result: "Couldn’t start sharing the screen.",
    },
  ])("screen share: $name", async ({ first, second, calls, result }) => {
    const share = display();
    getDisplayMedia.mockRejectedValueOnce(browserError(first));
    if (second === "ok") getDisplayMedia.mockResolvedValueOnce(share);
    else if (second) getDisplayMedia.mockRejectedValueOnce(browserError(second));
    const out = await rec
      .openScreenStream(() => {})
      .then(
        (s) => (s === (share as unknown as MediaStream) ? "ok" : "other"),
        (e: Error) => (e instanceof rec.ScreenShareCancelled ? "cancelled" : e.message),
      );
    expect(out).toBe(result);
    expect(getDisplayMedia).toHaveBeenCalledTimes(calls);
    expect(getDisplayMedia.mock.calls[0][0]).toMatchObject({
      audio: true,
      systemAudio: "include",
      selfBrowserSurface: "exclude",
      surfaceSwitching: "include",
    });
    if (calls === 2) expect(getDisplayMedia.mock.calls[1][0]).not.toHaveProperty("audio");
  });

  it("closes the share and runs the on-ended action once when the user stops sharing", async () => {
    const share = display(1280, 800, true, "monitor");
    getDisplayMedia.mockResolvedValue(share);
    const ended = vi.fn();
    await rec.openScreenStream(ended);
    expect(rec.screenSurface()).toBe("monitor");
    share.tracks[0].end();
    share.tracks[0].end();
    expect(ended).toHaveBeenCalledTimes(1);
    expect(rec.screenStreamNow()).toBeNull();
    expect(rec.screenSurface()).toBeNull();
    // A share we closed ourselves calls nothing when its track ends later.
    const next = display(1280, 800, false, "tab-ish");
    getDisplayMedia.mockResolvedValue(next);
    await rec.openScreenStream(ended);
    expect(rec.screenSurface()).toBe("unknown");
    rec.closeScreenStream();
    next.tracks[0].end();
    expect(ended).toHaveBeenCalledTimes(1);
  });
});

async function armCamera(width = 1920, height = 1080) {
  const cam = camera(width, height);
  getUserMedia.mockResolvedValueOnce(cam);
  await rec.openCameraStream();
  return cam;
}

/** Makes the database refuse slice writes while `on` is set, as a full disk does; counts the refusals. */
function refuseSliceWrites() {
  const state = { on: false, refused: 0, before: 0 };
  const put = IDBObjectStore.prototype.put;
  vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (this: IDBObjectStore, ...args) {
    if (state.on && this.name === "chunks") {
      state.refused++;
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    }
    return put.apply(this, args);
  });
  return state;
}

async function fileText(id: string) {
  const file = await db.getStudioFile(id);
  return file ? file.blob.text() : null;
}

describe("recording a take", () => {
  it("writes slices as they come, hands them to the crew, and joins them into a ready take", async () => {
    await armCamera(1080, 1920);
    const seen: string[] = [];
    rec.setTakeSender({ start: (t) => seen.push("start:" + t.status), chunk: (b) => seen.push("chunk:" + b.size) });
    await rec.startRecording({ ...start, cursor: 3 });
    expect(rec.isRecording()).toBe(true);
    const [main] = recorders();
    expect(main.options).toEqual({
      mimeType: "video/webm;codecs=vp8,opus",
      videoBitsPerSecond: 6_000_000,
      audioBitsPerSecond: 128_000,
    });
    expect(main.timeslice).toBe(1000);
    main.slice(bytes("aa"));
    main.slice(bytes(""));
    main.slice(bytes("bbb"));
    await settle();
    const during = await db.getTake(rec.currentTake()!.id);
    expect(during).toMatchObject({
      status: "recording",
      width: 1080,
      height: 1920,
      scriptId: "s1",
      title: "Morning news",
      size: 0,
    });
    expect(seen).toEqual(["start:recording", "chunk:2", "chunk:3"]);

    // Ended, the take is no longer recording but is under way until it is saved.
    const stopping = rec.stopRecording();
    expect(rec.isRecording()).toBe(false);
    expect(rec.isTakeUnderWay()).toBe(true);
    const take = (await stopping)!;
    expect(rec.isTakeUnderWay()).toBe(false);
    expect(take).toMatchObject({ status: "ready", mime: "video/webm;codecs=vp8,opus", width: 1080, height: 1920 });
    expect(take.screen).toBeUndefined();
    expect(take.camera).toBeUndefined();
    const last = "last-video/webm;codecs=vp8,opus";
    expect(await fileText(take.id)).toBe("aabbb" + last);
    expect(take.size).toBe(5 + last.length);
    expect(take.timeline.cursor[0]).toEqual([0, 3]);
    expect(take.duration).toBe(take.timeline.duration);
    expect(take.duration).toBeGreaterThan(0);
    expect(await db.getTake(take.id)).toMatchObject({ status: "ready", size: take.size });
    expect(db.newProjectFromTake(take).aspect).toBe("9:16");
    expect(seen.length).toBe(4);
  });

  it("keeps the order of writes: the first take record, then each slice and save in turn", async () => {
    await armCamera();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await rec.startRecording(start);
    const [main] = recorders();
    main.slice(bytes("1"));
    vi.advanceTimersByTime(5000);
    main.slice(bytes("2"));
    const id = rec.currentTake()!.id;
    await settle();
    const calls = vi
      .mocked(db.putChunk)
      .mock.invocationCallOrder.concat(vi.mocked(db.putTake).mock.invocationCallOrder);
    const order = calls
      .sort((a, b) => a - b)
      .map((n) => (vi.mocked(db.putChunk).mock.invocationCallOrder.includes(n) ? "chunk" : "take"));
    expect(order).toEqual(["take", "chunk", "take", "chunk"]);
    const saved = await db.getTake(id);
    expect(saved!.size).toBe(1);
    expect(saved!.timeline.cursor).toEqual([[0, 0]]);
  });

  it("ignores a second start and a stop with nothing recording", async () => {
    expect(await rec.stopRecording()).toBeNull();
    // No stream open: nothing to record.
    await rec.startRecording(start);
    expect(rec.isRecording()).toBe(false);
    await armCamera();
    await Promise.all([rec.startRecording(start), rec.startRecording({ ...start, title: "Other" })]);
    await rec.startRecording(start);
    expect(recorders().length).toBe(1);
    expect(rec.currentTake()!.title).toBe("Morning news");
  });

  // Before, the stop returned nothing and the start went on with no take to end: no saved
  // message, no error, and a recorder left running.
  it("an End take pressed while the take is still starting ends it once it has started", async () => {
    await armCamera();
    let storageAnswers = () => {};
    const persist = new Promise<boolean>((ok) => (storageAnswers = () => ok(true)));
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia, getDisplayMedia }, storage: { persist: () => persist } });
    const starting = rec.startRecording(start);
    expect(rec.isRecording()).toBe(true);
    const stopping = rec.stopRecording();
    storageAnswers();
    await starting;
    const take = await stopping;
    expect(take).toMatchObject({ status: "ready", title: "Morning news" });
    expect(await fileText(take!.id)).toBe("last-video/webm;codecs=vp8,opus");
    expect(recorders().map((r) => r.state)).toEqual(["inactive"]);
    expect(rec.isRecording()).toBe(false);
  });

  // A busy page got its recorder going seconds after the take went live, and past End take: the
  // take still runs from going live to End take, no longer.
  it("a take lasts from going live to End take, however long its start takes", async () => {
    await armCamera();
    let now = 10_000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    let storageAnswers = () => {};
    const persist = new Promise<boolean>((ok) => (storageAnswers = () => ok(true)));
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia, getDisplayMedia }, storage: { persist: () => persist } });
    const starting = rec.startRecording({ ...start, liveAt: 8_500 });
    now = 11_000;
    const stopping = rec.stopRecording();
    now = 14_000;
    storageAnswers();
    await starting;
    const take = (await stopping)!;
    expect(take.duration).toBeCloseTo(2.5, 3);
    expect(take.timeline.cursor[0]).toEqual([0, 0]);
  });

  it("writes the chosen type when the recorder reports none", async () => {
    FakeRecorder.reports = "";
    await armCamera();
    await rec.startRecording(start);
    const take = (await rec.stopRecording())!;
    expect(take.mime).toBe("video/webm;codecs=vp8,opus");
    expect((await db.getStudioFile(take.id))!.type).toBe("video/webm;codecs=vp8,opus");
  });

  it("pauses and resumes the recorders and the timeline together", async () => {
    await armCamera();
    getDisplayMedia.mockResolvedValue(display());
    await rec.openScreenStream(() => {});
    await rec.startRecording(start);
    const [main, screen] = recorders();
    rec.resumeRecording(); // not paused: nothing
    expect(main.state).toBe("recording");
    rec.pauseRecording();
    expect([main.state, screen.state]).toEqual(["paused", "paused"]);
    await wait(120);
    const pausedAt = timelineRecorder.elapsed();
    await wait(120);
    expect(timelineRecorder.elapsed()).toBe(pausedAt);
    rec.resumeRecording();
    expect([main.state, screen.state]).toEqual(["recording", "recording"]);
    const take = (await rec.stopRecording())!;
    expect(take.duration).toBeLessThan(0.2);
  });

  it("records a screen take with the voice alone when the camera is off", async () => {
    getUserMedia.mockResolvedValueOnce(microphone());
    await rec.openMicStream();
    getDisplayMedia.mockResolvedValue(display(2560, 1440, false));
    await rec.openScreenStream(() => {});
    await rec.startRecording(start);
    const [main, screen] = recorders();
    expect(main.options).toEqual({ mimeType: "audio/webm;codecs=opus", audioBitsPerSecond: 128_000 });
    expect(screen.options).toEqual({
      mimeType: "video/webm;codecs=vp8,opus",
      videoBitsPerSecond: 8_000_000,
      audioBitsPerSecond: 128_000,
    });
    main.slice(bytes("voice"));
    screen.slice(bytes("s1"));
    screen.slice(bytes("s2"));
    const take = (await rec.stopRecording())!;
    expect(take).toMatchObject({ camera: false, width: 2560, height: 1440, mime: "audio/webm;codecs=opus" });
    const screenText = "s1s2last-video/webm;codecs=vp8,opus";
    expect(take.screen).toEqual({
      mime: "video/webm;codecs=vp8,opus",
      width: 2560,
      height: 1440,
      size: screenText.length,
      sound: false,
    });
    expect(await fileText(db.screenFileId(take.id))).toBe(screenText);
    expect(await fileText(take.id)).toBe("voicelast-audio/webm;codecs=opus");
  });

  it("records no screen when its share already ended", async () => {
    await armCamera();
    const share = display();
    getDisplayMedia.mockResolvedValue(share);
    await rec.openScreenStream(() => {});
    share.tracks[0].readyState = "ended";
    await rec.startRecording(start);
    expect(recorders().length).toBe(1);
    const take = (await rec.stopRecording())!;
    expect(take.screen).toBeUndefined();
    expect(take.width).toBe(1920);
  });

  it("writes slices refused for a while again, in order, so the saved file has no hole", async () => {
    const refuse = refuseSliceWrites();
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    // Eight one-second slices; the database refuses slice writes from 3 s to 5 s.
    for (let n = 0; n < 8; n++) {
      refuse.on = n === 3 || n === 4;
      main.slice(bytes(`s${n}.`));
      if (refuse.on) await vi.waitFor(() => expect(refuse.refused).toBeGreaterThan(refuse.before));
      refuse.before = refuse.refused;
      await new Promise((ok) => setTimeout(ok, 0));
    }
    refuse.on = false;
    const take = (await rec.stopRecording())!;
    const last = "last-video/webm;codecs=vp8,opus";
    expect(await fileText(take.id)).toBe("s0.s1.s2.s3.s4.s5.s6.s7." + last);
    expect(take).toMatchObject({ status: "ready", size: 24 + last.length });
    expect(refuse.refused).toBeGreaterThan(1);
    // One report per take, however many tries were refused.
    expect(reportError).toHaveBeenCalledTimes(1);
  });

  it("fails the stop of a take whose slices are still refused, keeps writing them, and recovers the whole take", async () => {
    const refuse = refuseSliceWrites();
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    main.slice(bytes("s0."));
    main.slice(bytes("s1."));
    await settle();
    refuse.on = true;
    main.slice(bytes("s2."));
    await expect(rec.stopRecording()).rejects.toThrow();
    expect(rec.isRecording()).toBe(false);
    expect(rec.isTakeUnderWay()).toBe(false);
    expect((await db.getTake(id))!.status).toBe("recording");
    refuse.on = false;
    const back = (await rec.recoverTake(id))!;
    expect(back.status).toBe("ready");
    // The slices refused at the stop (the recorder's last one too) are written once the store takes writes again.
    expect(await fileText(id)).toMatch(/^s0\.s1\.s2\.last-/);
  });

  it("ends the take with a failure once the unwritten slices pass what it may hold", async () => {
    const refuse = refuseSliceWrites();
    const failed = vi.fn();
    const off = rec.onTakeFailed(failed);
    try {
      await armCamera();
      await rec.startRecording(start);
      const [main] = recorders();
      const id = rec.currentTake()!.id;
      await settle();
      refuse.on = true;
      const MB = 1024 * 1024;
      for (let n = 0; n < 8; n++) main.slice(new Blob([new Uint8Array(8 * MB)]));
      expect(failed).not.toHaveBeenCalled();
      expect(rec.isRecording()).toBe(true);
      main.slice(new Blob([new Uint8Array(MB)]));
      expect(failed).toHaveBeenCalledTimes(1);
      expect(rec.isRecording()).toBe(false);
      expect(main.state).toBe("inactive");
      // Nothing more is written; the take stays as it was, to be recovered.
      refuse.on = false;
      expect(await rec.stopRecording()).toBeNull();
      expect((await db.getTake(id))!.status).toBe("recording");
    } finally {
      off();
    }
  });

  it("rejects the stop when the slices can't be joined", async () => {
    await armCamera();
    await rec.startRecording(start);
    await settle();
    await db.closeStudioDb();
    vi.stubGlobal("indexedDB", {
      open: () => {
        throw new Error("gone");
      },
    });
    await expect(rec.stopRecording()).rejects.toThrow();
    expect(rec.isRecording()).toBe(false);
  });

  it("fails the stop and leaves nothing behind when the recorder handed over no data", async () => {
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    // A recorder whose encoder never runs: it stops without a byte.
    main.stop = () => {
      main.state = "inactive";
      setTimeout(() => main.dispatchEvent(new Event("stop")), 5);
    };
    await expect(rec.stopRecording()).rejects.toThrow(rec.EMPTY_TAKE_TEXT);
    expect(rec.isRecording()).toBe(false);
    expect(await db.getTake(id)).toBeUndefined();
    expect(await db.getStudioFile(id)).toBeUndefined();
  });
});

/** A recorder's live WebM (no length in its header) of `seconds` of sound, as written. */
/** `seconds` of sound as the recorder's slices hold it; `claims` adds a packet that far in, as a damaged file may. */
async function liveWebm(seconds: number, claims?: number, clusterAt?: number[]): Promise<Uint8Array<ArrayBuffer>> {
  const parts: Uint8Array[] = [];
  const target = new AppendOnlyStreamTarget(
    new WritableStream({ write: (chunk: Uint8Array) => void parts.push(chunk.slice()) }),
  );
  const format = new WebMOutputFormat({
    appendOnly: true,
    minimumClusterDuration: 1,
    onCluster: (_bytes, at) => clusterAt?.push(at),
  });
  const output = new Output({ format, target });
  const sound = new EncodedAudioPacketSource("opus");
  output.addAudioTrack(sound);
  await output.start();
  const step = 0.02;
  const config = { decoderConfig: { codec: "opus", numberOfChannels: 1, sampleRate: 48_000 } };
  for (let k = 0; k < Math.round(seconds / step); k++)
    await sound.add(
      new EncodedPacket(new Uint8Array(40).fill(k & 0xff), "key", k * step, step),
      k === 0 ? config : undefined,
    );
  if (claims !== undefined) await sound.add(new EncodedPacket(new Uint8Array(40), "key", claims, step));
  await output.finalize();
  return new Uint8Array(await new Blob(parts as BlobPart[]).arrayBuffer());
}

describe("recovering a take", () => {
  it("gives a take cut short one length, the media stored of it: on the Studio's row, the prompter's card and recovered", async () => {
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    const begun = rec.currentTake()!.createdAt;
    vi.spyOn(Date, "now").mockReturnValue(begun + 6_000);
    const media = await liveWebm(6);
    // The WebCodecs road tells how far the media of each slice goes; the last slice holds it all.
    main.slice(new Blob([media.subarray(0, 900)]), 2);
    main.slice(new Blob([media.subarray(900)]), 6);
    await settle();
    // The page dies here: the record was never saved again after its start.
    const left = (await db.getTake(id))!;
    expect(left.duration).toBe(0);
    expect(await storedSeconds(left)).toBe(6);
    expect(await unfinishedTakeSeconds("s1", begun + 6_000)).toBe(6);
    expect(await unfinishedTakeSeconds("s1", begun - 1)).toBeNull();
    const back = (await rec.recoverTake(id))!;
    expect(back.duration).toBeCloseTo(6, 2);
    expect(await storedSeconds(back)).toBeCloseTo(6, 2);
  });

  it.each([
    { name: "a file that claims 98,101 s", claims: 98_101, mark: undefined },
    { name: "a slice that says it holds an hour", claims: undefined, mark: 3600 },
  ])("bounds a take cut short by the time it was live: $name", async ({ claims, mark }) => {
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    vi.spyOn(Date, "now").mockReturnValue(rec.currentTake()!.createdAt + 4_000);
    main.slice(new Blob([await liveWebm(4, claims)]), mark);
    await settle();
    const left = (await db.getTake(id))!;
    const row = await storedSeconds(left);
    const back = (await rec.recoverTake(id))!;
    // Live 4 s: neither reads longer than that and a slice's slack; what was filmed is kept.
    expect(Math.max(row, back.duration)).toBeLessThan(6.5);
    expect(back.duration).toBeGreaterThanOrEqual(4);
  });

  it("puts a take cut short whose slices went in twice in order again, so it plays without an error", async () => {
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    vi.spyOn(Date, "now").mockReturnValue(rec.currentTake()!.createdAt + 4_000);
    const clusterAt: number[] = [];
    const media = await liveWebm(4, undefined, clusterAt);
    const cuts = [0, ...clusterAt.slice(1), media.length];
    const slices = cuts.slice(0, -1).map((from, k) => media.subarray(from, cuts[k + 1]));
    // The second second's slice is stored twice over: its sound comes again at the same times.
    for (const slice of [slices[0], slices[1], slices[1], ...slices.slice(2)]) main.slice(new Blob([slice]));
    await settle();
    await rec.recoverTake(id);
    const input = new Input({ formats: ALL_FORMATS, source: new BlobSource((await db.getStudioFile(id))!.blob) });
    const times: number[] = [];
    for await (const p of new EncodedPacketSink((await input.getAudioTracks())[0]).packets()) times.push(p.timestamp);
    input.dispose();
    // Each moment once: the repeated second's sound goes.
    expect(times.length).toBe(4 * 50);
    expect(times.every((t, i) => i === 0 || t > times[i - 1])).toBe(true);
  });

  it("leaves a take alone while a page of this browser still films it, and recovers it once that page is gone", async () => {
    const locks = new FakeLocks();
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia, getDisplayMedia }, locks });
    await armCamera();
    await rec.startRecording(start);
    const id = rec.currentTake()!.id;
    recorders()[0].slice(bytes("m1"));
    await settle();
    // This page films it: held for as long as it records.
    expect(await takeIsLive(id)).toBe(true);
    expect((await rec.recoverTake(id))!.status).toBe("recording");
    await rec.stopRecording();
    expect(await takeIsLive(id)).toBe(false);

    // A take another page (a paused camera tab) still films.
    const other = { ...(await db.getTake(id))!, id: "other", status: "recording" as const, title: "Other tab" };
    await db.putTake(other);
    await db.putChunk("other", 0, bytes("o1"));
    const leave = locks.holdElsewhere(takeLockName("other"));
    const kept = (await rec.recoverTake("other"))!;
    expect([kept.status, kept.title]).toEqual(["recording", "Other tab"]);
    expect(await db.getStudioFile("other")).toBeUndefined();
    leave();
    await vi.waitFor(async () => expect(await takeIsLive("other")).toBe(false));
    const back = (await rec.recoverTake("other"))!;
    expect([back.status, back.title]).toEqual(["ready", "Other tab (recovered)"]);
  });

  it("gives a take cut short before its first save the length its slices hold", async () => {
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    // Four seconds in, the page dies: the slices are stored, the take record still says 0 s.
    const begun = rec.currentTake()!.createdAt;
    vi.spyOn(Date, "now").mockReturnValue(begun + 4_000);
    const media = await liveWebm(4);
    const cuts = [0, 700, 1900, media.length];
    for (let n = 0; n + 1 < cuts.length; n++) main.slice(new Blob([media.subarray(cuts[n], cuts[n + 1])]));
    await settle();
    expect((await db.getTake(id))!.duration).toBe(0);

    const back = (await rec.recoverTake(id))!;
    expect(back.duration).toBeCloseTo(4, 2);
    expect((await db.getTake(id))!.duration).toBeCloseTo(4, 2);
  });

  it("gives a take whose last slice was cut mid-cluster the length up to its last whole packet", async () => {
    await armCamera();
    await rec.startRecording(start);
    const [main] = recorders();
    const id = rec.currentTake()!.id;
    const begun = rec.currentTake()!.createdAt;
    vi.spyOn(Date, "now").mockReturnValue(begun + 6_000);
    const media = await liveWebm(6);
    main.slice(new Blob([media.subarray(0, Math.round(media.length * 0.6))]));
    await settle();
    const back = (await rec.recoverTake(id))!;
    expect(back.duration).toBeGreaterThan(2.5);
    expect(back.duration).toBeLessThan(4.5);
  });

  it("joins what a closed page left and marks it recovered; a ready take comes back unchanged", async () => {
    await armCamera();
    getDisplayMedia.mockResolvedValue(display());
    await rec.openScreenStream(() => {});
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await rec.startRecording(start);
    const [main, screen] = recorders();
    const id = rec.currentTake()!.id;
    main.slice(bytes("m1"));
    main.slice(bytes("m2"));
    screen.slice(bytes("sc"));
    vi.advanceTimersByTime(5000);
    await settle();
    // The page goes away: the recording is simply never stopped.
    const left = (await db.getTake(id))!;
    expect(left.status).toBe("recording");

    const back = (await rec.recoverTake(id))!;
    expect(back).toMatchObject({ status: "ready", title: "Morning news (recovered)", size: 4 });
    expect(back.screen!.size).toBe(2);
    expect(back.timeline).toEqual(left.timeline);
    expect(await fileText(id)).toBe("m1m2");
    expect(await fileText(db.screenFileId(id))).toBe("sc");
    expect(await rec.recoverTake(id)).toEqual(back);
    expect(await rec.recoverTake("missing")).toBeNull();
  });
});
