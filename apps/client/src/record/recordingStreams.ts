// The streams a take records: the camera and microphone (or the microphone alone) and the
// screen share, opened when the user arms recording and closed when they disarm it or leave.

import { releasePlayersOf } from "../lib/releaseMedia";
import { connectRecording } from "../lib/speech";
import { codecRoadExists } from "./codec/codecRecorder";
import { AUDIO_TYPES, CAMERA_TYPES, MIC_CONSTRAINTS, pickType } from "./recorderFormats";
import { dropTakeSound } from "./codec/soundTap";
import { codecRoadFor, forgetRoad } from "./takeRoad";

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

let mainStream: MediaStream | null = null;
let screenStream: MediaStream | null = null;

// The speech host listens to the take's own sound instead of a second microphone.
connectRecording({ recordingStream: () => mainStream });

const errName = (err: unknown): string => (err && typeof err === "object" && "name" in err ? String(err.name) : "");
const errMessage = (err: unknown): string =>
  err && typeof err === "object" && "message" in err && typeof err.message === "string" ? err.message : "";

function media(): MediaDevices | undefined {
  return typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
}

export function canRecord(): boolean {
  if (typeof media()?.getUserMedia !== "function") return false;
  const recorder = typeof globalThis.MediaRecorder === "function" && pickType(CAMERA_TYPES) !== "";
  return recorder || codecRoadExists();
}

export function canRecordScreen(): boolean {
  return canRecord() && typeof media()?.getDisplayMedia === "function" && pickType(AUDIO_TYPES) !== "";
}

/**
 * Tells `onAnswer` whether this device lists no camera at all, at once and whenever its devices
 * come or go; an engine that can't list its devices never answers. Returns the way to stop.
 */
export function watchCameraMissing(onAnswer: (missing: boolean) => void): () => void {
  const devices = media();
  if (typeof devices?.enumerateDevices !== "function") return () => {};
  let live = true;
  const ask = () => {
    devices.enumerateDevices().then(
      (list) => {
        if (live) onAnswer(!list.some((d) => d.kind === "videoinput"));
      },
      () => {
        // Can't tell: what the last open found stands.
      },
    );
  };
  ask();
  devices.addEventListener?.("devicechange", ask);
  return () => {
    live = false;
    devices.removeEventListener?.("devicechange", ask);
  };
}

export function recordingStream(): MediaStream | null {
  return mainStream;
}

export function screenStreamNow(): MediaStream | null {
  return screenStream;
}

export const hasPicture = (stream: MediaStream | null): boolean => !!stream && stream.getVideoTracks().length > 0;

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
  dropTakeSound();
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
  dropTakeSound();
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

