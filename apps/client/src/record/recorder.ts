// The take recorder: opens the camera, microphone and screen streams and records
// them in one-second slices straight into the Studio database, so a closed page
// loses at most the last moments; at the end the slices become the take's files.

import { reportError } from "../frame/report";
import { releaseMedia, releasePlayersOf, showStream } from "../lib/releaseMedia";
import { connectRecording, sharedAudioContext } from "../lib/speech";
import {
  CodecRecorder,
  codecRoadExists,
  findCodecRoad,
  cameraReadInWorker,
  playingCamera,
  releaseCamera,
  type CodecRoad,
} from "./codecRecorder";
import { isFourBytePixels } from "./i420";
import { previewSnapshot } from "./previewPictures";
import type { ThumbRequest } from "./thumbWorker";
import { fileLoudness } from "./loudness";
import { recorderRecordsVideo } from "./recorderTrial";
import { HELD_BYTES_MAX, sliceQueue, type SliceQueue } from "./sliceQueue";
import {
  assembleChunks,
  deleteTake,
  getTake,
  persistStorage,
  putChunk,
  putStudioFile,
  putTake,
  screenFileId,
  type ChunkMark,
  type Take,
  type TakeCrew,
  type TakeScreen,
} from "./studioDb";
import { liveSeconds } from "./takeLength";
import { holdTakeLock, takeIsLive } from "./takeLock";
import { TIMELINE_STEP, timelineRecorder, type TakeTimeline } from "./timeline";

export const CAMERA_TYPES: readonly string[] = Object.freeze([
  "video/mp4;codecs=avc1.42E01F,mp4a.40.2",
  "video/mp4;codecs=avc1,mp4a",
  "video/mp4",
  "video/webm;codecs=vp9,opus",
  "video/webm;codecs=vp8,opus",
  "video/webm",
]);

export const AUDIO_TYPES: readonly string[] = Object.freeze([
  "audio/webm;codecs=opus",
  "audio/webm",
  "audio/mp4;codecs=mp4a.40.2",
  "audio/mp4",
]);

export const SCREEN_TYPES: readonly string[] = Object.freeze([
  "video/mp4;codecs=avc3.42E01F,mp4a.40.2",
  "video/mp4;codecs=avc3.42E01F",
  ...CAMERA_TYPES,
]);

export const MIC_CONSTRAINTS: MediaTrackConstraints = Object.freeze({
  channelCount: 1,
  echoCancellation: true,
  noiseSuppression: true,
  autoGainControl: true,
});

export const CAMERA_VIDEO_BPS = 6_000_000;
export const AUDIO_BPS = 128_000;
export const SCREEN_VIDEO_BPS = 8_000_000;
export const SLICE_MS = 1000;
export const TAKE_SAVE_MS = 5000;
export const LEVEL_MS = 100;
export const LEVEL_SAMPLES = 2048;
// The thumbnail waits this long for the picture to settle after it starts playing.
const THUMB_DELAY_MS = 400;
const THUMB_WIDTH = 320;

export const CAMERA_DENIED_TEXT =
  "Norvela isn’t allowed to use the camera. Allow it in your browser or device settings.";
export const NO_CAMERA_TEXT = "No camera found on this device.";
export const CAMERA_BUSY_TEXT = "The camera is busy. Close other apps using it and try again.";
export const CAMERA_FAILED_TEXT = "Couldn’t open the camera.";
export const MIC_DENIED_TEXT =
  "Norvela isn’t allowed to use the microphone. Allow it in your browser or device settings.";
export const NO_MIC_TEXT = "No microphone found on this device.";
export const MIC_FAILED_TEXT = "Couldn’t open the microphone.";
export const SCREEN_FAILED_TEXT = "Couldn’t start sharing the screen.";
export const RECOVERED_SUFFIX = " (recovered)";
export const EMPTY_TAKE_TEXT = "The recorder produced no data.";
export const UNSAVED_SLICES_TEXT = "Parts of the recording couldn’t be written to this device.";

export class CameraDeniedError extends Error {
  constructor() {
    super(CAMERA_DENIED_TEXT);
    this.name = "CameraDeniedError";
  }
}

/** The user closed the screen picker; never shown. */
export class ScreenShareCancelled extends Error {
  constructor() {
    super("Screen sharing was cancelled.");
    this.name = "ScreenShareCancelled";
  }
}

export type ScreenSurface = "monitor" | "window" | "browser" | "unknown";

export interface TakeSender {
  start(take: Take): void;
  chunk(blob: Blob): void;
}

export interface RecordingStart {
  scriptId: string;
  title: string;
  scriptBody: string;
  cursor: number;
  /** The crew this device films for as a camera, if it does. */
  crew?: TakeCrew;
}

/** What a take needs of a recorder: the browser's own, or the WebCodecs road. */
type TakeMediaRecorder = Pick<
  MediaRecorder,
  "state" | "mimeType" | "start" | "pause" | "resume" | "stop" | "addEventListener"
>;

interface Recording {
  take: Take;
  main: TakeMediaRecorder;
  mainNext: number;
  screen: TakeMediaRecorder | null;
  screenNext: number;
  /** The main slices and the take saves, written in order; a refused slice is written again. */
  writes: SliceQueue;
  /** What each main slice not yet written holds: the media's end with it in, and when it was made. */
  marks: Map<number, ChunkMark>;
  screenWrites: SliceQueue | null;
  levelTimer: ReturnType<typeof setInterval> | null;
  levelSource: AudioNode | null;
  saveTimer: ReturnType<typeof setInterval> | null;
  /** Stops listening for the camera's picture ending. */
  unwatchCamera: () => void;
  /** Lets go of the lock that tells other pages the take is being filmed. */
  releaseLock: () => void;
}

let mainStream: MediaStream | null = null;
let screenStream: MediaStream | null = null;
let sender: TakeSender | null = null;
let current: Recording | null = null;
const failListeners = new Set<(err: Error) => void>();
const cameraLostListeners = new Set<() => void>();

// The speech host listens to the take's own sound instead of a second microphone.
connectRecording({ recordingStream: () => mainStream });

const errName = (err: unknown): string => (err && typeof err === "object" && "name" in err ? String(err.name) : "");
const errMessage = (err: unknown): string =>
  err && typeof err === "object" && "message" in err && typeof err.message === "string" ? err.message : "";

/**
 * The type to record with from `list`, else "". WebM comes first wherever the
 * browser records it: Chromium writes an MP4's index only when the recorder
 * stops, so the slices of a take cut short by a crash or a closed tab would
 * never play again, while WebM slices play from any cut. MP4 is kept for
 * browsers that record nothing else.
 */
export function pickType(list: readonly string[]): string {
  const MR = globalThis.MediaRecorder;
  if (!MR || typeof MR.isTypeSupported !== "function") return "";
  const supported = list.filter((type) => {
    try {
      return MR.isTypeSupported(type);
    } catch {
      // A browser that throws on a type doesn't support it.
      return false;
    }
  });
  return supported.find((type) => type.includes("webm")) ?? supported[0] ?? "";
}

function media(): MediaDevices | undefined {
  return typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
}

export function canRecord(): boolean {
  if (typeof media()?.getUserMedia !== "function") return false;
  const recorder = typeof globalThis.MediaRecorder === "function" && pickType(CAMERA_TYPES) !== "";
  return recorder || codecRoadExists();
}

// The longest side of the picture on the WebCodecs road (1280 × 720 for a landscape camera).
const CODEC_ROAD_EDGE = 1280;
interface CodecRoadChoice {
  road: CodecRoad;
  options: { videoBitsPerSecond: number; audioBitsPerSecond: number };
  video: HTMLVideoElement;
}

let roadChoice: {
  stream: MediaStream;
  ready: Promise<CodecRoadChoice | null>;
  video?: HTMLVideoElement;
} | null = null;

/**
 * The WebCodecs road for a camera stream where the browser's recorder can't film, else
 * null. Found once per camera stream, when it opens, so a take starts without the wait.
 */
function codecRoadFor(stream: MediaStream): Promise<CodecRoadChoice | null> {
  if (roadChoice?.stream === stream) return roadChoice.ready;
  const ready = findRoad(stream).catch(() => null);
  const choice: NonNullable<typeof roadChoice> = { stream, ready };
  roadChoice = choice;
  void ready.then((found) => {
    if (found) choice.video = found.video;
  });
  return ready;
}

function forgetRoad(): void {
  const left = roadChoice;
  roadChoice = null;
  if (left?.video) releaseCamera(left.video);
  void left?.ready.then((choice) => {
    if (choice) releaseCamera(choice.video);
  });
}

async function findRoad(stream: MediaStream): Promise<CodecRoadChoice | null> {
  // Only where another road exists is the browser's own recorder put to the trial.
  if (!codecRoadExists() || (await recorderRecordsVideo(stream, pickType(CAMERA_TYPES)))) return null;
  // This road encodes every frame itself: a take at 720p keeps it within what a
  // desktop encodes live. A camera that can't go lower stays as it is.
  const camera = stream.getVideoTracks()[0];
  const now = camera?.getSettings?.() ?? {};
  const wide = (now.width ?? 16) >= (now.height ?? 9);
  const long = { ideal: CODEC_ROAD_EDGE, max: CODEC_ROAD_EDGE };
  const short = { ideal: Math.round((CODEC_ROAD_EDGE * 9) / 16), max: CODEC_ROAD_EDGE };
  await camera
    ?.applyConstraints({ width: wide ? long : short, height: wide ? short : long, frameRate: { ideal: 30, max: 30 } })
    .catch(() => {});
  const size = trackSize(stream) ?? { width: 1280, height: 720 };
  const options = { videoBitsPerSecond: CAMERA_VIDEO_BPS, audioBitsPerSecond: AUDIO_BPS };
  const road = await findCodecRoad(size.width, size.height, stream.getAudioTracks().length > 0, options);
  if (!road) return null;
  return { road, options, video: await playingCamera(stream) };
}

export function canRecordScreen(): boolean {
  return canRecord() && typeof media()?.getDisplayMedia === "function" && pickType(AUDIO_TYPES) !== "";
}

export function recordingStream(): MediaStream | null {
  return mainStream;
}

export function screenStreamNow(): MediaStream | null {
  return screenStream;
}

const hasPicture = (stream: MediaStream | null): boolean => !!stream && stream.getVideoTracks().length > 0;

function stopStream(stream: MediaStream | null): void {
  if (stream) releasePlayersOf(stream);
  stream?.getTracks().forEach((t) => {
    try {
      t.stop();
    } catch {
      // Already gone.
    }
  });
}

let cameraAsk: Promise<MediaStream> | null = null;

export function openCameraStream(): Promise<MediaStream> {
  if (mainStream && hasPicture(mainStream)) return Promise.resolve(mainStream);
  // Callers that come while the camera is being asked for share that ask: a second
  // getUserMedia would put a second permission prompt in front of the user.
  cameraAsk ??= askCamera().finally(() => {
    cameraAsk = null;
  });
  return cameraAsk;
}

async function askCamera(): Promise<MediaStream> {
  stopStream(mainStream);
  mainStream = null;
  const devices = media();
  let stream: MediaStream;
  try {
    if (!devices?.getUserMedia) throw new Error(CAMERA_FAILED_TEXT);
    stream = await devices.getUserMedia({
      video: {
        facingMode: "user",
        width: { ideal: 1920 },
        height: { ideal: 1080 },
        frameRate: { ideal: 30, max: 30 },
      },
      audio: { ...MIC_CONSTRAINTS },
    });
  } catch (err) {
    switch (errName(err)) {
      case "NotAllowedError":
      case "SecurityError":
        throw new CameraDeniedError();
      case "NotFoundError":
      case "OverconstrainedError":
        throw new Error(NO_CAMERA_TEXT);
      case "NotReadableError":
        throw new Error(CAMERA_BUSY_TEXT);
      default:
        throw new Error(errMessage(err) || CAMERA_FAILED_TEXT);
    }
  }
  // A second open that finished first wins; this one's tracks aren't needed.
  if (mainStream && hasPicture(mainStream)) {
    stopStream(stream);
    return mainStream;
  }
  stopStream(mainStream);
  mainStream = stream;
  // Finds out early which road a take will use, so the take starts without the wait.
  if (codecRoadExists()) void codecRoadFor(stream);
  return stream;
}

export async function openMicStream(): Promise<MediaStream> {
  if (mainStream) return mainStream;
  const devices = media();
  let stream: MediaStream;
  try {
    if (!devices?.getUserMedia) throw new Error(MIC_FAILED_TEXT);
    stream = await devices.getUserMedia({ audio: { ...MIC_CONSTRAINTS } });
  } catch (err) {
    switch (errName(err)) {
      case "NotAllowedError":
      case "SecurityError":
        throw new Error(MIC_DENIED_TEXT);
      case "NotFoundError":
        throw new Error(NO_MIC_TEXT);
      default:
        throw new Error(errMessage(err) || MIC_FAILED_TEXT);
    }
  }
  if (mainStream) {
    stopStream(stream);
    return mainStream;
  }
  mainStream = stream;
  return stream;
}

export function closeRecordingStream(): void {
  forgetRoad();
  stopStream(mainStream);
  mainStream = null;
}

// A page being left lets go of its devices at once: the engine may keep a capture running
// past its page, and the screens' own clean-up doesn't run on a page load.
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", (e) => {
    if (e.persisted) return;
    closeRecordingStream();
    closeScreenStream();
  });
}

const CANCELLED_NAMES = new Set(["NotAllowedError", "AbortError", "InvalidStateError"]);

export async function openScreenStream(onEnded: () => void): Promise<MediaStream> {
  if (screenStream) return screenStream;
  const devices = media();
  if (!devices?.getDisplayMedia) throw new Error(SCREEN_FAILED_TEXT);
  const video = { frameRate: { ideal: 30, max: 30 } };
  const hints = { selfBrowserSurface: "exclude", surfaceSwitching: "include" };
  let stream: MediaStream;
  try {
    try {
      stream = await devices.getDisplayMedia({
        video,
        audio: true,
        systemAudio: "include",
        ...hints,
      } as DisplayMediaStreamOptions);
    } catch (first) {
      if (CANCELLED_NAMES.has(errName(first))) throw first;
      stream = await devices.getDisplayMedia({ video, ...hints } as DisplayMediaStreamOptions);
    }
  } catch (err) {
    const name = errName(err);
    if (name === "NotAllowedError" || name === "AbortError") throw new ScreenShareCancelled();
    throw new Error(errMessage(err) || SCREEN_FAILED_TEXT);
  }
  if (screenStream) {
    stopStream(stream);
    return screenStream;
  }
  screenStream = stream;
  const picture = stream.getVideoTracks()[0];
  picture?.addEventListener("ended", () => {
    // A share replaced or closed by us in the meantime is no longer the caller's concern.
    if (screenStream !== stream) return;
    closeScreenStream();
    onEnded();
  });
  return stream;
}

export function closeScreenStream(): void {
  stopStream(screenStream);
  screenStream = null;
}

export function screenSurface(): ScreenSurface | null {
  if (!screenStream) return null;
  const track = screenStream.getVideoTracks()[0];
  const surface = (track?.getSettings?.() as { displaySurface?: string } | undefined)?.displaySurface;
  return surface === "monitor" || surface === "window" || surface === "browser" ? surface : "unknown";
}

export function setTakeSender(next: TakeSender | null): void {
  sender = next;
}

export function isRecording(): boolean {
  return current !== null;
}

/** The take being written now (read-only view for screens), or null. */
export function currentTake(): Take | null {
  return current ? current.take : null;
}

/** Resolves once every database write queued so far by the current take has finished. */
export async function writesSettled(): Promise<void> {
  const rec = current;
  if (!rec || !rec.writes) return;
  await Promise.all([rec.writes.flush(), rec.screenWrites?.flush()]);
}

/**
 * Hears about a take that the recorder had to end on its own: slices it couldn't
 * write piled up past what it may hold. The take stays in the database as
 * "recording" (recoverable up to its last written slice).
 */
export function onTakeFailed(listener: (err: Error) => void): () => void {
  failListeners.add(listener);
  return () => failListeners.delete(listener);
}

/**
 * Hears about the camera's picture ending while a take records (unplugged, taken by
 * another program, permission withdrawn): the recorders would go on with the sound
 * alone, so the caller ends the take.
 */
export function onCameraLost(listener: () => void): () => void {
  cameraLostListeners.add(listener);
  return () => cameraLostListeners.delete(listener);
}

function watchCamera(rec: Recording, stream: MediaStream): void {
  const camera = stream.getVideoTracks()[0];
  if (!camera) return;
  const lost = () => {
    if (current === rec) cameraLostListeners.forEach((fn) => fn());
  };
  camera.addEventListener("ended", lost);
  rec.unwatchCamera = () => camera.removeEventListener("ended", lost);
}

function emptyTimeline(): TakeTimeline {
  return { duration: 0, words: [], levels: { step: TIMELINE_STEP, rms: [] }, cursor: [] };
}

function trackSize(stream: MediaStream | null): { width: number; height: number } | null {
  const settings = stream?.getVideoTracks()[0]?.getSettings?.();
  return settings && settings.width && settings.height ? { width: settings.width, height: settings.height } : null;
}

function queue(rec: Recording, write: () => Promise<void>): void {
  // A save comes after the slices queued before it; a failed one is dropped, as the next carries more.
  rec.writes.after(write);
}

function writesFor(
  fileId: string,
  cap: number,
  report: (err: unknown) => void,
  marks?: Map<number, ChunkMark>,
): SliceQueue {
  const write = async (n: number, blob: Blob) => {
    await putChunk(fileId, n, blob, marks?.get(n));
    marks?.delete(n);
  };
  return sliceQueue(write, { maxHeldBytes: cap, onFirstFailure: report });
}

// Slices of ended takes that the store refused so far, still being tried while the page
// lives, so a recovery joins them too.
const lateWrites = new Map<string, SliceQueue[]>();

function keepWriting(rec: Recording): void {
  lateWrites.set(rec.take.id, rec.screenWrites ? [rec.writes, rec.screenWrites] : [rec.writes]);
}

/** Waits for what is still being written of take `id`; what the store still refuses is let go. */
async function settleLateWrites(id: string): Promise<void> {
  const queues = lateWrites.get(id);
  if (!queues) return;
  lateWrites.delete(id);
  await Promise.all(queues.map((q) => q.flush().catch(() => q.close())));
}

/** Ends a take whose unwritten slices passed the cap: nothing more is recorded. */
function failTake(rec: Recording): void {
  if (current !== rec) return;
  current = null;
  rec.unwatchCamera();
  if (rec.saveTimer !== null) clearInterval(rec.saveTimer);
  rec.saveTimer = null;
  stopLevels(rec);
  timelineRecorder.stop();
  keepWriting(rec);
  void Promise.all([stopped(rec.main), stopped(rec.screen)]).finally(rec.releaseLock);
  const err = new Error(UNSAVED_SLICES_TEXT);
  reportError(err, "recorder");
  failListeners.forEach((fn) => fn(err));
}

function startLevels(rec: Recording, stream: MediaStream): void {
  if (stream.getAudioTracks().length === 0) return;
  try {
    const ctx = sharedAudioContext();
    const source = ctx.createMediaStreamSource(new MediaStream(stream.getAudioTracks()));
    const analyser = ctx.createAnalyser();
    analyser.fftSize = LEVEL_SAMPLES;
    source.connect(analyser);
    const samples = new Float32Array(LEVEL_SAMPLES);
    rec.levelSource = source;
    rec.levelTimer = setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      let sum = 0;
      for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
      timelineRecorder.level(Math.sqrt(sum / samples.length));
    }, LEVEL_MS);
  } catch {
    // Without an audio context the take simply has no levels.
  }
}

function stopLevels(rec: Recording): void {
  if (rec.levelTimer !== null) clearInterval(rec.levelTimer);
  rec.levelTimer = null;
  try {
    rec.levelSource?.disconnect();
  } catch {
    // Already disconnected.
  }
  rec.levelSource = null;
}

// Drawing a camera into a canvas can hold some engines' page for half a second (the Linux
// window's, whose frames hold four-byte pixels); there the engine's own frame of the
// picture goes to a worker that makes the JPEG. Null where that road isn't open: the frame
// holds other pixels (the canvas converts them quickly there) or the worker fails.
async function thumbnailInWorker(video: HTMLVideoElement, width: number, height: number): Promise<Blob | null> {
  if (typeof VideoFrame !== "function" || typeof Worker !== "function") return null;
  let frame: VideoFrame;
  try {
    frame = new VideoFrame(video, { timestamp: 0 });
  } catch {
    return null;
  }
  if (!isFourBytePixels(frame.format)) {
    frame.close();
    return null;
  }
  return askThumbWorker({ frame, width, height }, frame);
}

async function askThumbWorker(request: ThumbRequest, handed: VideoFrame | MediaStreamTrack): Promise<Blob | null> {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./thumbWorker.ts", import.meta.url), { type: "module", name: "thumb-worker" });
  } catch {
    if ("close" in handed) handed.close();
    else handed.stop();
    return null;
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await new Promise<Blob | null>((ok) => {
      worker.onmessage = (e: MessageEvent<Blob | null>) => ok(e.data instanceof Blob ? e.data : null);
      worker.onerror = () => ok(null);
      // A camera that never gives its frame: a worker left waiting would hold the page for good.
      timer = setTimeout(() => ok(null), THUMB_WORKER_WAIT_MS);
      worker.postMessage(request, [handed as unknown as Transferable]);
    });
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
    worker.terminate();
  }
}

// Where the worker reads the camera and the page keeps no player of it, the thumbnail's
// frame is read there too.
async function thumbnailFromTrack(stream: MediaStream, width: number): Promise<Blob | null> {
  const track = stream.getVideoTracks()[0];
  if (!track || typeof Worker !== "function") return null;
  const { width: w, height: h } = track.getSettings?.() ?? {};
  const height = Math.round(width * (w && h ? h / w : 9 / 16));
  let copy: MediaStreamTrack;
  try {
    copy = track.clone();
  } catch {
    return null;
  }
  return askThumbWorker({ track: copy, width, height }, copy);
}

const THUMB_WORKER_WAIT_MS = 10_000;

// The window's preview already holds a picture of the camera; else the worker reads one.
async function thumbnailWithoutPlayer(stream: MediaStream): Promise<Blob | null> {
  return (await previewSnapshot(stream, THUMB_WIDTH)) ?? (await thumbnailFromTrack(stream, THUMB_WIDTH));
}

/** A small JPEG of the stream's picture, or null. */
export async function makeThumbnail(stream: MediaStream, playing?: HTMLVideoElement): Promise<Blob | null> {
  try {
    if (typeof document === "undefined" || stream.getVideoTracks().length === 0) return null;
    if (cameraReadInWorker()) return await thumbnailWithoutPlayer(stream);
    // The camera already playing for the recorder serves as it is: starting and stopping a
    // second player of it holds some engines' page for a moment.
    const own = !playing;
    const video = playing ?? document.createElement("video");
    if (own) {
      video.muted = true;
      video.playsInline = true;
      showStream(video, stream);
    }
    try {
      if (own) await video.play();
      await new Promise((ok) => setTimeout(ok, THUMB_DELAY_MS));
      // The recorder let its player go meanwhile: its worker reads the camera.
      if (!own && !video.srcObject) return await thumbnailWithoutPlayer(stream);
      const w = video.videoWidth;
      const h = video.videoHeight;
      const height = Math.round(THUMB_WIDTH * (w && h ? h / w : 9 / 16));
      const made = await thumbnailInWorker(video, THUMB_WIDTH, height);
      if (made) return made;
      const canvas = document.createElement("canvas");
      canvas.width = THUMB_WIDTH;
      canvas.height = height;
      const g = canvas.getContext("2d");
      if (!g) return null;
      g.drawImage(video, 0, 0, THUMB_WIDTH, height);
      return await new Promise<Blob | null>((ok) => canvas.toBlob((b) => ok(b), "image/jpeg", 0.7));
    } finally {
      if (own) releaseMedia(video);
    }
  } catch {
    return null;
  }
}

function makeRecorder(
  stream: MediaStream,
  mimeType: string,
  videoBps: number | null,
  audioBps: number,
): TakeMediaRecorder {
  const options: MediaRecorderOptions = { audioBitsPerSecond: audioBps };
  if (mimeType) options.mimeType = mimeType;
  if (videoBps !== null) options.videoBitsPerSecond = videoBps;
  return new MediaRecorder(stream, options);
}

// The start under way, if any: an End take pressed meanwhile waits for it.
let starting: Promise<void> | null = null;

export function startRecording(input: RecordingStart): Promise<void> {
  const run = beginRecording(input);
  const settled = run.catch(() => {});
  starting = settled;
  void settled.then(() => {
    if (starting === settled) starting = null;
  });
  return run;
}

async function beginRecording(input: RecordingStart): Promise<void> {
  if (current || !mainStream) return;
  const stream = mainStream;
  // Claim the slot before the first wait, so a second start can't slip in.
  const claim = {} as Recording;
  current = claim;
  try {
    await persistStorage();
  } catch {
    // Asking is all we can do.
  }
  const picture = hasPicture(stream);
  const id = crypto.randomUUID();
  // Held before the take is first stored, so no other page ever finds it unfinished and free.
  const [codec, releaseLock] = await Promise.all([
    picture ? codecRoadFor(stream).catch(() => null) : null,
    holdTakeLock(id),
  ]);
  if (current !== claim || mainStream !== stream) {
    releaseLock();
    if (current === claim) current = null;
    return;
  }

  const chosen = codec ? codec.road.mime : pickType(picture ? CAMERA_TYPES : AUDIO_TYPES);
  let main: TakeMediaRecorder;
  try {
    if (codec) main = new CodecRecorder(stream, codec.road, codec.options, codec.video);
    else if (picture) main = makeRecorder(stream, chosen, CAMERA_VIDEO_BPS, AUDIO_BPS);
    else main = makeRecorder(stream, chosen, null, AUDIO_BPS);
  } catch (err) {
    releaseLock();
    current = null;
    throw err;
  }

  let screenRec: TakeMediaRecorder | null = null;
  let screen: TakeScreen | undefined;
  const share = screenStream;
  const sharePicture = share?.getVideoTracks()[0];
  if (share && sharePicture && sharePicture.readyState === "live") {
    const sound = share.getAudioTracks().length > 0;
    const screenType = pickType(SCREEN_TYPES);
    try {
      screenRec = makeRecorder(share, screenType, SCREEN_VIDEO_BPS, AUDIO_BPS);
      const size = trackSize(share) ?? { width: 1920, height: 1080 };
      screen = { mime: screenRec.mimeType || screenType, width: size.width, height: size.height, size: 0, sound };
    } catch {
      screenRec = null;
    }
  }

  const size =
    trackSize(stream) ?? (screen ? { width: screen.width, height: screen.height } : { width: 1280, height: 720 });
  const take: Take = {
    id,
    scriptId: input.scriptId,
    title: input.title,
    scriptBody: input.scriptBody,
    createdAt: Date.now(),
    duration: 0,
    mime: main.mimeType || chosen,
    width: size.width,
    height: size.height,
    size: 0,
    status: "recording",
    timeline: emptyTimeline(),
    ...(input.crew ? { crew: { ...input.crew } } : {}),
  };
  if (screen) {
    take.screen = screen;
    take.camera = picture;
  }

  // One report per take is enough; the queues keep retrying regardless.
  let reported = false;
  const report = (err: unknown) => {
    if (reported) return;
    reported = true;
    reportError(err, "recorder");
  };
  const cap = screenRec ? HELD_BYTES_MAX / 2 : HELD_BYTES_MAX;
  const marks = new Map<number, ChunkMark>();
  const rec: Recording = {
    take,
    main,
    mainNext: 0,
    screen: screenRec,
    screenNext: 0,
    writes: writesFor(take.id, cap, report, marks),
    marks,
    screenWrites: screenRec ? writesFor(screenFileId(take.id), cap, report) : null,
    levelTimer: null,
    levelSource: null,
    saveTimer: null,
    unwatchCamera: () => {},
    releaseLock,
  };

  timelineRecorder.start(input.cursor);
  startLevels(rec, stream);
  const first = { ...take };
  queue(rec, () => putTake(first));
  rec.saveTimer = setInterval(() => {
    const snap = timelineRecorder.snapshot();
    if (!snap || current !== rec) return;
    rec.take.timeline = snap;
    rec.take.duration = snap.duration;
    const copy = { ...rec.take };
    queue(rec, () => putTake(copy));
  }, TAKE_SAVE_MS);

  try {
    sender?.start({ ...take });
  } catch (err) {
    reportError(err, "take sender");
  }

  main.addEventListener("dataavailable", (e: BlobEvent & { mediaEnd?: number }) => {
    const blob = e.data;
    if (!blob || blob.size === 0) return;
    const n = rec.mainNext++;
    rec.take.size += blob.size;
    // The media the file holds with this slice: the WebCodecs road reads it from what it wrote;
    // the browser's own recorder hands over what it has filmed up to now.
    rec.marks.set(n, { end: e.mediaEnd ?? timelineRecorder.elapsed(), at: Date.now() });
    if (!rec.writes.push(n, blob)) failTake(rec);
    try {
      sender?.chunk(blob);
    } catch (err) {
      reportError(err, "take sender");
    }
  });
  screenRec?.addEventListener("dataavailable", (e: BlobEvent) => {
    const blob = e.data;
    if (!blob || blob.size === 0 || !rec.take.screen) return;
    const n = rec.screenNext++;
    rec.take.screen.size += blob.size;
    if (!rec.screenWrites?.push(n, blob)) failTake(rec);
  });

  try {
    main.start(SLICE_MS);
    screenRec?.start(SLICE_MS);
  } catch (err) {
    if (rec.saveTimer !== null) clearInterval(rec.saveTimer);
    rec.writes.close();
    rec.screenWrites?.close();
    stopLevels(rec);
    timelineRecorder.stop();
    releaseLock();
    current = null;
    throw err;
  }
  current = rec;
  watchCamera(rec, stream);

  const thumbFrom = share && screenRec ? share : stream;
  void makeThumbnail(thumbFrom, thumbFrom === stream ? codec?.video : undefined).then((thumb) => {
    if (thumb && current === rec) rec.take.thumb = thumb;
  });
}

export function pauseRecording(): void {
  const rec = current;
  if (!rec || !rec.main || rec.main.state !== "recording") return;
  rec.main.pause();
  if (rec.screen?.state === "recording") rec.screen.pause();
  timelineRecorder.pause();
}

export function resumeRecording(): void {
  const rec = current;
  if (!rec || !rec.main || rec.main.state !== "paused") return;
  rec.main.resume();
  if (rec.screen?.state === "paused") rec.screen.resume();
  timelineRecorder.resume();
}

export function recordCursor(index: number): void {
  if (current && current.main) timelineRecorder.cursor(index);
}

function stopped(recorder: TakeMediaRecorder | null): Promise<void> {
  if (!recorder || recorder.state === "inactive") return Promise.resolve();
  return new Promise<void>((ok) => {
    recorder.addEventListener("stop", () => ok(), { once: true });
    try {
      recorder.stop();
    } catch {
      ok();
    }
  });
}

/** A take just saved, and whether it lost pictures on the way (not stored: the saved message says it). */
export type SavedTake = Take & { lostPictures?: boolean };

export async function stopRecording(): Promise<SavedTake | null> {
  // End take while the recorder is still starting (its camera, storage or lock on the way): the
  // take ends as soon as it has started, and what it filmed is saved or said to be nothing.
  while (current && !current.main && starting) await starting;
  const rec = current;
  if (!rec) return null;
  current = null;
  if (!rec.main) return null;
  rec.unwatchCamera();
  if (rec.saveTimer !== null) clearInterval(rec.saveTimer);
  rec.saveTimer = null;
  stopLevels(rec);
  // The media ends now, so the take's clock does too, however long the recorders take to finish.
  timelineRecorder.pause();
  try {
    await Promise.all([stopped(rec.main), stopped(rec.screen)]);

    const timeline = timelineRecorder.stop() ?? rec.take.timeline;
    // Every slice must be in before the file is joined: a file with a hole would
    // only pretend to be saved. Left unwritten, the take stays "recording" (recoverable).
    try {
      await Promise.all([rec.writes.flush(), rec.screenWrites?.flush()]);
    } catch (err) {
      keepWriting(rec);
      throw err;
    }

    const file = await assembleChunks(rec.take.id, rec.take.mime);
    if (file.size === 0) {
      // The browser's recorder handed over nothing (an encoder it claims but can't run):
      // an empty take would only pretend to be saved.
      await deleteTake(rec.take.id).catch(() => {});
      throw new Error(EMPTY_TAKE_TEXT);
    }
    let screen = rec.take.screen;
    if (screen) {
      const joined = await assembleChunks(screenFileId(rec.take.id), screen.mime);
      screen = { ...screen, size: joined.size };
      const levels = await fileLoudness(file);
      if (levels) timeline.levels = { step: TIMELINE_STEP, rms: levels };
    }
    const take: Take = {
      ...rec.take,
      status: "ready",
      timeline,
      duration: timeline.duration || rec.take.duration,
      size: file.size,
    };
    if (screen) take.screen = screen;
    await putTake(take);
    return rec.main instanceof CodecRecorder && rec.main.lostPictures ? { ...take, lostPictures: true } : take;
  } finally {
    rec.releaseLock();
  }
}

async function copyBlob(blob: Blob): Promise<Blob | undefined> {
  try {
    return new Blob([await blob.arrayBuffer()], { type: blob.type });
  } catch {
    return undefined;
  }
}

/**
 * How long a take cut short really is. Its record was last saved up to five seconds before
 * the page went (not at all in its first five), so the media's own length counts, within the
 * time the take was live: a damaged file may claim any length.
 */
async function recoveredDuration(take: Take, file: Blob, liveFor: number): Promise<number> {
  const { mediaSeconds } = await import("./mediaLength");
  return Math.min(liveFor, (await mediaSeconds(file).catch(() => null)) ?? take.duration);
}

/**
 * The joined file of a take cut short, put in order again where a track's packets don't move
 * on in time (players fail on it); where that can't be stored, the file stays as it was joined.
 */
async function mended(take: Take, file: Blob): Promise<Blob> {
  if (!take.mime.includes("webm")) return file;
  const { mendedWebm } = await import("./mediaMend");
  // A file the mender can't even open is still the take: recovery keeps it as joined.
  const fixed = await mendedWebm(file).catch(() => null);
  if (!fixed) return file;
  try {
    await putStudioFile({ id: take.id, name: "take", type: take.mime, blob: fixed });
    return fixed;
  } catch {
    return file;
  }
}

export async function recoverTake(id: string): Promise<Take | null> {
  await settleLateWrites(id);
  const take = await getTake(id);
  if (!take) return null;
  if (take.status !== "recording") return take;
  // A page of this browser still films it: it isn't left, so there is nothing to recover yet.
  if (await takeIsLive(id)) return take;
  // The stored thumbnail is copied out before the join: WebKit loses a stored blob that is
  // written back after the take's chunks are joined and deleted. One that can't be read goes.
  const thumb = take.thumb ? await copyBlob(take.thumb) : undefined;
  // Read before the join, which lets the slices go.
  const liveFor = await liveSeconds(take);
  const file = await mended(take, await assembleChunks(take.id, take.mime));
  const out: Take = {
    ...take,
    status: "ready",
    size: file.size,
    title: take.title + RECOVERED_SUFFIX,
    duration: await recoveredDuration(take, file, liveFor),
  };
  if (thumb) out.thumb = thumb;
  else delete out.thumb;
  if (take.screen) {
    const joined = await assembleChunks(screenFileId(take.id), take.screen.mime);
    out.screen = { ...take.screen, size: joined.size };
  }
  await putTake(out);
  return out;
}
