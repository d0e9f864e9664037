// Whether a saved take holds less than it ran: a file shorter than the time it was live, a hole in
// its middle without a picture or without sound, or far fewer pictures in it than its camera gave
// in that time. A busy or stopped machine's recorder can do any of them without a word, whichever
// road the take went by.
import { KEPT_SHARE_MIN } from "./codec/codecStats";

/**
 * A file within this of the time its take ran is whole: the recorder starts and stops within a
 * fraction of a second of the take's clock, and its last picture ends a frame before the end.
 */
export const SHORT_SLACK_S = 1;

/** Over a long take the slack grows with it: the camera's clock and the page's part a little. */
export const SHORT_SLACK_SHARE = 0.02;

/**
 * A stretch this long without a picture or without sound is a hole in the take, not a slow frame:
 * a camera in a dark room gives a picture every tenth of a second, and a busy machine that lets
 * some pictures go leaves gaps of a second at most (those are weighed as lost pictures).
 */
export const HOLE_TOLD_S = 2;

/** The longest time between two of these packet times (s) next to each other; 0 with fewer than two. */
export function longestStretch(times: ArrayLike<number>): number {
  // Pictures come in decoding order, which isn't always the order they are shown in.
  const sorted = Float64Array.from(times).sort();
  let longest = 0;
  for (let i = 1; i < sorted.length; i++) longest = Math.max(longest, sorted[i] - sorted[i - 1]);
  return longest;
}

export interface TakeHolding {
  /** How long the take was live (its pauses left out). */
  liveSeconds: number;
  /** Seconds of media its file holds; null where the file can't be read. */
  fileSeconds: number | null;
  /** Pictures its file holds; null for a take without a picture, or one that can't be read. */
  pictures: number | null;
  /** Pictures a second its camera gave while the take was live; null where that isn't known. */
  cameraRate: number | null;
  /** The longest stretch in the file without a picture or without sound (s); null where not read. */
  longestGap?: number | null;
}

export interface TakeShortfall {
  /** The seconds the file holds, to a tenth, when they fall short of the time the take ran. */
  heldSeconds?: number;
  /** The file holds fewer than half the pictures its camera gave over the time it holds. */
  lostPictures?: boolean;
  /** Seconds in the middle of the file without a picture or without sound, to a tenth, when that makes a hole. */
  holeSeconds?: number;
}

export function takeShortfall(h: TakeHolding): TakeShortfall {
  const out: TakeShortfall = {};
  const file = h.fileSeconds;
  if (file === null || !(file > 0)) return out;
  const slack = Math.max(SHORT_SLACK_S, SHORT_SLACK_SHARE * h.liveSeconds);
  if (file < h.liveSeconds - slack) out.heldSeconds = Math.round(file * 10) / 10;
  const gap = h.longestGap ?? 0;
  const hole = gap >= HOLE_TOLD_S ? Math.min(gap, file) : 0;
  if (hole > 0) out.holeSeconds = Math.round(hole * 10) / 10;
  // Pictures are weighed over the time the file holds them, so a short file or one with a hole
  // isn't also said to lack them.
  if (h.pictures !== null && h.cameraRate !== null && h.cameraRate > 0) {
    const held = Math.min(file, h.liveSeconds) - hole;
    if (h.pictures < KEPT_SHARE_MIN * h.cameraRate * held) out.lostPictures = true;
  }
  return out;
}
