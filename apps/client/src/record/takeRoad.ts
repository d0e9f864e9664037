// Which road a camera's take records on: the browser's own recorder, or the WebCodecs road
// where that can't film. Found once per camera stream, when it opens, so a take starts without
// the wait. Either road is got going at arming, before the take goes live.

import {
  CodecRecorder,
  codecRoadExists,
  findCodecRoad,
  playingCamera,
  releaseCamera,
  type CodecRoad,
} from "./codec/codecRecorder";
import { recorderRecordsVideo } from "./recorderTrial";
import { AUDIO_BPS, CAMERA_TYPES, CAMERA_VIDEO_BPS, pickType } from "./recorderFormats";

// The longest side of the picture on the WebCodecs road (1280 × 720 for a landscape camera).
const CODEC_ROAD_EDGE = 1280;
export interface CodecRoadChoice {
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
export function codecRoadFor(stream: MediaStream): Promise<CodecRoadChoice | null> {
  if (roadChoice?.stream === stream) return roadChoice.ready;
  const ready = findRoad(stream).catch(() => null);
  const choice: NonNullable<typeof roadChoice> = { stream, ready };
  roadChoice = choice;
  void ready.then((found) => {
    if (found) choice.video = found.video;
  });
  return ready;
}

// The next take's recorder on the WebCodecs road, made ready before the take goes live (see
// `CodecRecorder.prepare`): a busy page takes seconds to get its encoders and camera going.
let readyRecorder: { stream: MediaStream; recorder: CodecRecorder } | null = null;

/** Makes a recorder ready for the next take of `stream` on the road chosen for it, unless one is. */
export function readyRecorderFor(stream: MediaStream, choice: CodecRoadChoice): void {
  if (readyRecorder?.stream === stream) return;
  dropReadyRecorder();
  const recorder = new CodecRecorder(stream, choice.road, choice.options, choice.video);
  recorder.prepare();
  readyRecorder = { stream, recorder };
}

/** The recorder made ready for a take of `stream`, now the take's; null when there is none. */
export function takeReadyRecorder(stream: MediaStream): CodecRecorder | null {
  const ready = readyRecorder;
  if (ready?.stream !== stream) return null;
  readyRecorder = null;
  return ready.recorder;
}

/** Lets go of a recorder made ready that no take started. */
export function dropReadyRecorder(): void {
  const left = readyRecorder;
  readyRecorder = null;
  left?.recorder.discard();
}

// The browser's own recorder gets its encoders going at its first start, which a busy page takes
// long over: the page's first take lost its first moments to it. A throwaway recording at arming
// does that before the take, and ends with its first slice or when a take starts.
const WARM_SLICE_MS = 250;
let warmRecorder: MediaRecorder | null = null;
let warmedStream: MediaStream | null = null;

/** Gets the browser's own recorder going once for `stream`, ahead of its first take. */
export function warmBrowserRecorder(stream: MediaStream, type: string): void {
  if (warmedStream === stream || typeof globalThis.MediaRecorder !== "function") return;
  warmedStream = stream;
  try {
    const recorder = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
    warmRecorder = recorder;
    recorder.addEventListener("dataavailable", endWarmRecorder, { once: true });
    recorder.start(WARM_SLICE_MS);
  } catch {
    warmRecorder = null;
  }
}

/** Ends the throwaway recording of `warmBrowserRecorder`, if it still runs. */
export function endWarmRecorder(): void {
  const left = warmRecorder;
  warmRecorder = null;
  try {
    if (left && left.state !== "inactive") left.stop();
  } catch {
    // Already stopped.
  }
}

export function forgetRoad(): void {
  dropReadyRecorder();
  endWarmRecorder();
  warmedStream = null;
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
  await keepWithinEdge(stream);
  const size = trackSize(stream) ?? { width: 1280, height: 720 };
  const options = { videoBitsPerSecond: CAMERA_VIDEO_BPS, audioBitsPerSecond: AUDIO_BPS };
  const road = await findCodecRoad(size.width, size.height, stream.getAudioTracks().length > 0, options);
  if (!road) return null;
  return { road, options, video: await playingCamera(stream) };
}

// This road encodes every frame in the page's own worker: a take at 720p keeps it within what a
// desktop encodes live (beside busy processes Chromium's encoder kept a few pictures a second at
// 1080p, three times as many at 720p). A camera that can't go lower stays as it is.
async function keepWithinEdge(stream: MediaStream): Promise<void> {
  const camera = stream.getVideoTracks()[0];
  const now = camera?.getSettings?.() ?? {};
  const wide = (now.width ?? 16) >= (now.height ?? 9);
  const long = { ideal: CODEC_ROAD_EDGE, max: CODEC_ROAD_EDGE };
  const short = { ideal: Math.round((CODEC_ROAD_EDGE * 9) / 16), max: CODEC_ROAD_EDGE };
  await camera
    ?.applyConstraints({ width: wide ? long : short, height: wide ? short : long, frameRate: { ideal: 30, max: 30 } })
    .catch(() => {});
}

export function trackSize(stream: MediaStream | null): { width: number; height: number } | null {
  const settings = stream?.getVideoTracks()[0]?.getSettings?.();
  return settings && settings.width && settings.height ? { width: settings.width, height: settings.height } : null;
}
