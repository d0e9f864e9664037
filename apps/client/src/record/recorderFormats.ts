// What the take recorder records with: the MIME types it tries in order, the bit rates, the
// slice length and the microphone's settings.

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
