// Whether a saved take holds less than it ran: a file shorter than the time it was live, or far
// fewer pictures in it than its camera gave in that time. A busy machine's recorder can do
// either without a word, whichever road the take went by.
import { KEPT_SHARE_MIN } from "./codecStats";

/**
 * A file within this of the time its take ran is whole: the recorder starts and stops within a
 * fraction of a second of the take's clock, and its last picture ends a frame before the end.
 */
export const SHORT_SLACK_S = 1;

/** Over a long take the slack grows with it: the camera's clock and the page's part a little. */
export const SHORT_SLACK_SHARE = 0.02;

export interface TakeHolding {
  /** How long the take was live (its pauses left out). */
  liveSeconds: number;
  /** Seconds of media its file holds; null where the file can't be read. */
  fileSeconds: number | null;
  /** Pictures its file holds; null for a take without a picture, or one that can't be read. */
  pictures: number | null;
  /** Pictures a second its camera gave while the take was live; null where that isn't known. */
  cameraRate: number | null;
}

export interface TakeShortfall {
  /** The seconds the file holds, to a tenth, when they fall short of the time the take ran. */
  heldSeconds?: number;
  /** The file holds fewer than half the pictures its camera gave over the time it holds. */
  lostPictures?: boolean;
}

export function takeShortfall(h: TakeHolding): TakeShortfall {
  const out: TakeShortfall = {};
  const file = h.fileSeconds;
  if (file === null || !(file > 0)) return out;
  const slack = Math.max(SHORT_SLACK_S, SHORT_SLACK_SHARE * h.liveSeconds);
  if (file < h.liveSeconds - slack) out.heldSeconds = Math.round(file * 10) / 10;
  // Pictures are weighed over the time the file holds, so a short file isn't also said to lack them.
  if (h.pictures !== null && h.cameraRate !== null && h.cameraRate > 0) {
    if (h.pictures < KEPT_SHARE_MIN * h.cameraRate * Math.min(file, h.liveSeconds)) out.lostPictures = true;
  }
  return out;
}
