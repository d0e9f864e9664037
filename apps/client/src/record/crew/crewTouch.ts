// A filming camera that hears nothing from its hub: it keeps filming and says so, and ends
// the take by itself only after a silence far longer than any gap in a working link.

/** Three of the hub's phase repeats (every 2 s) missed: the camera says it has lost touch. */
export const CREW_LOST_TOUCH_MS = 6_000;
/** Past this, a hub still unheard is taken to have ended the take, and the camera ends its own. */
export const CREW_LOST_END_MS = 5 * 60_000;

export type CrewTouch = "ok" | "lost" | "end";

/** How a camera stands with its hub after `silentMs` without a word from it, while it films. */
export function crewTouch(silentMs: number): CrewTouch {
  if (silentMs >= CREW_LOST_END_MS) return "end";
  if (silentMs >= CREW_LOST_TOUCH_MS) return "lost";
  return "ok";
}

export const lostTouchText = (hub: string) =>
  `Lost touch with ${hub}: still filming. Press End take when you’re done.`;

export const lostTouchEndedText = (hub: string) =>
  `Lost touch with ${hub} for ${CREW_LOST_END_MS / 60_000} minutes, so this device ended its take. It goes to ${hub} once they’re back in touch.`;
