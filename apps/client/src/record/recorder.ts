// The take recorder: records the open streams in one-second slices straight into the Studio
// database, so a closed page loses at most the last moments; at the end the slices become the
// take's files. The streams, the road, thumbnails and recovery live beside it; their names are
// handed on from here for the screens that use the recorder as one.

import { reportError } from "../frame/report";
import { sharedAudioContext } from "../lib/speech";
import { CameraPictures } from "./cameraPictures";
import { CodecRecorder, codecRoadExists } from "./codec/codecRecorder";
import { fileLoudness } from "./loudness";
import {
  AUDIO_BPS,
  AUDIO_TYPES,
  CAMERA_TYPES,
  CAMERA_VIDEO_BPS,
  LEVEL_MS,
  LEVEL_SAMPLES,
  pickType,
  SCREEN_TYPES,
  SCREEN_VIDEO_BPS,
  SLICE_MS,
  TAKE_SAVE_MS,
} from "./recorderFormats";
import { hasPicture, recordingStream, screenStreamNow } from "./recordingStreams";
import { HELD_BYTES_MAX, sliceQueue, type SliceQueue } from "./sliceQueue";
import {
  assembleChunks,
  deleteTake,
  persistStorage,
  putChunk,
  putTake,
  screenFileId,
  type ChunkMark,
  type Take,
  type TakeCrew,
  type TakeScreen,
} from "./studioDb";
import { holdTakeLock } from "./takeLock";
import { keepWriting } from "./takeRecovery";
import {
  codecRoadFor,
  endWarmRecorder,
  readyRecorderFor,
  takeReadyRecorder,
  trackSize,
  warmBrowserRecorder,
} from "./takeRoad";
import { fitTimeline } from "./takeLength";
import { sendTakeChunk, sendTakeStart } from "./takeSender";
import { takeShortfall, type TakeShortfall } from "./takeShortfall";
import { dropTakeSound, keepTakeSoundFrom, readyTakeSound } from "./codec/soundTap";
import { makeThumbnail } from "./thumbnail";
import { TIMELINE_STEP, timelineRecorder, type TakeTimeline } from "./timeline";

export * from "./recorderFormats";
export * from "./recordingStreams";
export { makeThumbnail } from "./thumbnail";
export { RECOVERED_SUFFIX, recoverTake } from "./takeRecovery";
export { setCameraCrew, setTakeSender, type TakeSender } from "./takeSender";

export const EMPTY_TAKE_TEXT = "The recorder produced no data.";
export const UNSAVED_SLICES_TEXT = "Parts of the recording couldn’t be written to this device.";

export interface RecordingStart {
  scriptId: string;
  title: string;
  scriptBody: string;
  cursor: number;
  /** The crew this device films for as a camera, if it does. */
  crew?: TakeCrew;
  /** When the take went live (page time, ms): its start, however long the recorder takes to get going. */
  liveAt?: number;
}

/** What a take needs of a recorder: the browser's own, or the WebCodecs road. */
type TakeMediaRecorder = Pick<
  MediaRecorder,
  "state" | "mimeType" | "start" | "pause" | "resume" | "stop" | "addEventListener"
>;

interface Recording {
  take: Take;
  /** The take records the microphone's sound itself (the WebCodecs road with a microphone). */
  sound: boolean;
  main: TakeMediaRecorder;
  mainNext: number;
  screen: TakeMediaRecorder | null;
  screenNext: number;
  /** The camera's pictures while the take is live, weighed against those its file holds. */
  pictures: CameraPictures | null;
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


let current: Recording | null = null;
const failListeners = new Set<(err: Error) => void>();
const cameraLostListeners = new Set<() => void>();

export function isRecording(): boolean {
  return current !== null;
}

/** Takes ended and still being saved. */
let saving = 0;

/** A take is live, or ended and not yet saved (or failed to save). */
export function isTakeUnderWay(): boolean {
  return current !== null || saving > 0;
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

/** Ends a take whose unwritten slices passed the cap: nothing more is recorded. */
function failTake(rec: Recording): void {
  if (current !== rec) return;
  current = null;
  rec.unwatchCamera();
  if (rec.saveTimer !== null) clearInterval(rec.saveTimer);
  rec.saveTimer = null;
  stopLevels(rec);
  timelineRecorder.stop();
  keepWriting(rec.take.id, rec.screenWrites ? [rec.writes, rec.screenWrites] : [rec.writes]);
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
  const stream = recordingStream();
  if (current || !stream) return;
  // Claim the slot before the first wait, so a second start can't slip in.
  const claim = {} as Recording;
  current = claim;
  // However long the road takes to get going, the sound heard from going live on is kept.
  keepTakeSoundFrom(input.liveAt ?? performance.now());
  const picture = hasPicture(stream);
  const id = crypto.randomUUID();
  // Held before the take is first stored, so no other page ever finds it unfinished and free. The
  // storage is asked to persist meanwhile: asking is all we can do, and no wait on it delays the take.
  const [codec, releaseLock] = await Promise.all([
    picture ? codecRoadFor(stream).catch(() => null) : null,
    holdTakeLock(id),
    persistStorage().catch(() => {}),
  ]);
  endWarmRecorder();
  if (current !== claim || recordingStream() !== stream) {
    releaseLock();
    if (current === claim) current = null;
    return;
  }

  const chosen = codec ? codec.road.mime : pickType(picture ? CAMERA_TYPES : AUDIO_TYPES);
  let main: TakeMediaRecorder;
  try {
    if (codec) main = takeReadyRecorder(stream) ?? new CodecRecorder(stream, codec.road, codec.options, codec.video);
    else if (picture) main = makeRecorder(stream, chosen, CAMERA_VIDEO_BPS, AUDIO_BPS);
    else main = makeRecorder(stream, chosen, null, AUDIO_BPS);
  } catch (err) {
    releaseLock();
    current = null;
    throw err;
  }

  let screenRec: TakeMediaRecorder | null = null;
  let screen: TakeScreen | undefined;
  const share = screenStreamNow();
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
    sound: !!codec?.road.audio && stream.getAudioTracks().length > 0,
    main,
    mainNext: 0,
    screen: screenRec,
    screenNext: 0,
    pictures: null,
    writes: writesFor(take.id, cap, report, marks),
    marks,
    screenWrites: screenRec ? writesFor(screenFileId(take.id), cap, report) : null,
    levelTimer: null,
    levelSource: null,
    saveTimer: null,
    unwatchCamera: () => {},
    releaseLock,
  };

  timelineRecorder.start(input.cursor, input.liveAt);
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

  sendTakeStart({ ...take });

  // A road that fails says why in a report; the take then says at End take what it lacks.
  main.addEventListener("error", (e: Event & { error?: unknown }) => report(e.error ?? new Error("the recorder failed")));
  main.addEventListener("dataavailable", (e: BlobEvent & { mediaEnd?: number }) => {
    const blob = e.data;
    if (!blob || blob.size === 0) return;
    const n = rec.mainNext++;
    rec.take.size += blob.size;
    // The media the file holds with this slice: the WebCodecs road reads it from what it wrote;
    // the browser's own recorder hands over what it has filmed up to now.
    rec.marks.set(n, { end: e.mediaEnd ?? timelineRecorder.elapsed(), at: Date.now() });
    if (!rec.writes.push(n, blob)) failTake(rec);
    sendTakeChunk(blob);
  });
  screenRec?.addEventListener("dataavailable", (e: BlobEvent) => {
    const blob = e.data;
    if (!blob || blob.size === 0 || !rec.take.screen) return;
    const n = rec.screenNext++;
    rec.take.screen.size += blob.size;
    if (!rec.screenWrites?.push(n, blob)) failTake(rec);
  });

  if (picture) rec.pictures = new CameraPictures(stream.getVideoTracks()[0]);
  try {
    if (main instanceof CodecRecorder) main.start(SLICE_MS, input.liveAt);
    else main.start(SLICE_MS);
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
  rec.pictures?.pause();
  if (rec.screen?.state === "recording") rec.screen.pause();
  timelineRecorder.pause();
}

export function resumeRecording(): void {
  const rec = current;
  if (!rec || !rec.main || rec.main.state !== "paused") return;
  rec.main.resume();
  rec.pictures?.resume();
  if (rec.screen?.state === "paused") rec.screen.resume();
  timelineRecorder.resume();
}

export function recordCursor(index: number): void {
  if (current && current.main) timelineRecorder.cursor(index);
}

function stopped(recorder: TakeMediaRecorder | null, at?: number): Promise<void> {
  if (!recorder || recorder.state === "inactive") return Promise.resolve();
  return new Promise<void>((ok) => {
    recorder.addEventListener("stop", () => ok(), { once: true });
    try {
      if (recorder instanceof CodecRecorder) recorder.stop(at);
      else recorder.stop();
    } catch {
      ok();
    }
  });
}

/**
 * A take just saved, and what it lost on the way (not stored: the saved message says it): pictures
 * the machine let go, its whole picture or sound, or the seconds at its start without sound.
 */
export type SavedTake = Take & TakeShortfall & { missing?: "picture" | "sound"; soundLate?: number };

// Sound that starts later than this into a take is said to be missing there.
const SOUND_LATE_TOLD_S = 0.5;

/** What the saved message says a take lost, from what its file holds. */
function lost(held: CodecRecorder["held"], sound: boolean): Pick<SavedTake, "missing" | "soundLate"> {
  if (!held.picture) return { missing: "picture" };
  if (sound && !held.sound) return { missing: "sound" };
  const late = held.sound ? held.sound.fromUs / 1e6 : 0;
  return late > SOUND_LATE_TOLD_S ? { soundLate: Math.round(late * 10) / 10 } : {};
}

/**
 * What the joined file holds against the time the take ran (less, on any road, is said), and its
 * length where it can be read.
 */
async function readBack(
  file: Blob,
  liveSeconds: number,
  cameraRate: number | null,
): Promise<{ less: TakeShortfall; seconds: number | null }> {
  // Fetched with the reader's screens; where it never came (the network went first), the take is
  // saved all the same, just without this check.
  const length = await import("./mediaLength").catch(() => null);
  const holds = length ? await length.mediaHolds(file).catch(() => null) : null;
  const seconds = holds?.seconds ?? null;
  const less = takeShortfall({
    liveSeconds,
    fileSeconds: seconds,
    pictures: holds?.pictures ?? null,
    cameraRate,
    longestGap: holds?.gap ?? null,
  });
  return { less, seconds };
}

/**
 * Makes the next take's recorder and sound ready, hearing and filming, before it goes live, where
 * the take goes by the WebCodecs road: its first words and pictures are then in the file.
 */
export function readyNextTake(): void {
  const stream = recordingStream();
  if (!stream || current || !hasPicture(stream)) return;
  // The sound first, without waiting for the road to be found: a busy page's first audio context
  // takes longest of all to start hearing. Where the road turns out to be the browser's own
  // recorder, which records the sound itself, it goes again.
  if (codecRoadExists()) readyTakeSound(stream.getAudioTracks());
  void codecRoadFor(stream)
    .then((choice) => {
      if (current || recordingStream() !== stream) return;
      if (!choice?.road.audio) dropTakeSound();
      if (choice) readyRecorderFor(stream, choice);
      else warmBrowserRecorder(stream, pickType(CAMERA_TYPES));
    })
    .catch(() => {});
}

export async function stopRecording(): Promise<SavedTake | null> {
  // The take ends when End take is pressed, however long what comes next takes.
  const endAt = performance.now();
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
  timelineRecorder.pause(endAt);
  const cameraRate = rec.pictures?.rate(endAt) ?? null;
  saving += 1;
  try {
    await Promise.all([stopped(rec.main, endAt), stopped(rec.screen)]);
    const held = rec.main instanceof CodecRecorder ? rec.main.held : null;

    const timeline = timelineRecorder.stop() ?? rec.take.timeline;
    // Every slice must be in before the file is joined: a file with a hole would
    // only pretend to be saved. Left unwritten, the take stays "recording" (recoverable).
    try {
      await Promise.all([rec.writes.flush(), rec.screenWrites?.flush()]);
    } catch (err) {
      keepWriting(rec.take.id, rec.screenWrites ? [rec.writes, rec.screenWrites] : [rec.writes]);
      throw err;
    }

    const file = await assembleChunks(rec.take.id, rec.take.mime);
    // Neither picture nor sound (a recorder that got going only after End take) is nothing too.
    if (file.size === 0 || (held && !held.picture && !held.sound)) {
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
    const liveSeconds = timeline.duration || rec.take.duration;
    let take: Take = { ...rec.take, status: "ready", timeline, duration: liveSeconds, size: file.size };
    if (screen) take.screen = screen;
    // Saved before the file is read back, so a page closed meanwhile leaves a finished take.
    await putTake(take);
    const back = await readBack(file, liveSeconds, cameraRate);
    // One take, one length: the one its file holds, wherever the take is shown.
    if (back.seconds !== null && back.seconds !== liveSeconds) {
      const fitted: Take = { ...take, timeline: fitTimeline(timeline, back.seconds), duration: back.seconds };
      // Refused, the take stays as first saved, and says the length it was saved with.
      if (await putTake(fitted).then(() => true, () => false)) take = fitted;
    }
    const said: SavedTake = held ? { ...take, ...lost(held, rec.sound) } : take;
    // A take without its picture or sound says that alone.
    const less: TakeShortfall = said.missing ? {} : back.less;
    // The WebCodecs road also knows the pictures it let go on the way.
    if (rec.main instanceof CodecRecorder && rec.main.lostPictures) less.lostPictures = true;
    return { ...said, ...less };
  } finally {
    saving -= 1;
    rec.releaseLock();
  }
}

