// Lines a camera's angle up with a take on the stretch of their sound where they meet,
// so keeping an angle never decodes an hour of sound to find a shift of seconds.

import { alignBySound, type SoundAlignment } from "./align";

/** Decoded sound of one stretch of a file: mono samples, their rate, and the file time of the first. */
export interface SoundStretch {
  samples: Float32Array;
  rate: number;
  start: number;
}

/** Reads the sound of file time [from, to) (a reader may give more, never less than there is). */
export type SoundReader = (from: number, to: number) => Promise<SoundStretch | null>;

/** Seconds of the take, from where the angle joins it, that the sounds are compared over. */
export const ALIGN_SPAN_SECONDS = 20;
/** How far the true start may lie from where the devices' clocks put it, either way. */
export const ALIGN_SLACK_SECONDS = 5;

export interface AlignWindows {
  take: [number, number];
  angle: [number, number];
  /** Where the angle's start is taken to fall in the take (s), and how far off that may be. */
  joins: number;
  slack: number;
  /** Both windows cover their whole files: nothing is left to look at. */
  whole: boolean;
}

/**
 * The stretches to compare, given that the angle's time 0 is about take time `joins` (s):
 * the take's first span seconds from where the angle joins it, and the angle's matching
 * stretch, each widened by the slack the guess may be off by.
 */
export function alignWindows(
  joins: number,
  takeSeconds: number,
  angleSeconds: number,
  slack = ALIGN_SLACK_SECONDS,
): AlignWindows {
  const from = Math.max(0, joins);
  const take: [number, number] = [Math.max(0, from - slack), from + ALIGN_SPAN_SECONDS];
  const angle: [number, number] = [Math.max(0, from - joins - slack), from - joins + ALIGN_SPAN_SECONDS + slack];
  const whole = take[0] === 0 && take[1] >= takeSeconds && angle[0] === 0 && angle[1] >= angleSeconds;
  return { take, angle, joins, slack, whole };
}

/**
 * The stretches to compare: around where the clocks put the angle; without them, the whole of
 * both (stretches cut around a guess let chance matches through).
 */
export function windowsFor(joins: number | null, takeSeconds: number, angleSeconds: number): AlignWindows {
  if (joins !== null) return alignWindows(joins, takeSeconds, angleSeconds);
  return { take: [0, Infinity], angle: [0, Infinity], joins: 0, slack: Infinity, whole: true };
}

/** The stretch's samples within file time [from, to). */
function within(s: SoundStretch, from: number, to: number): SoundStretch {
  const a = Math.max(0, Math.round((from - s.start) * s.rate));
  const b = Number.isFinite(to) ? Math.min(s.samples.length, Math.round((to - s.start) * s.rate)) : s.samples.length;
  if (a === 0 && b >= s.samples.length) return s;
  return { samples: s.samples.subarray(a, Math.max(a, b)), rate: s.rate, start: s.start + a / s.rate };
}

async function alignOver(
  take: SoundReader,
  angle: SoundReader,
  tw: [number, number],
  aw: [number, number],
): Promise<SoundAlignment | null> {
  const [a, b] = await Promise.all([take(tw[0], tw[1]), angle(aw[0], aw[1])]);
  if (!a || !b) return null;
  const t = within(a, tw[0], tw[1]);
  const o = within(b, aw[0], aw[1]);
  const found = alignBySound(t.samples, t.rate, o.samples, o.rate);
  if (!found) return null;
  // Stretch times back to file times: the angle's time for take time t is t + offset.
  return { ...found, offset: Math.round((found.offset + o.start - t.start) * 1000) / 1000 + 0 };
}

/**
 * The angle's offset by sound. `joins` is where the angle's start falls in the take (s) by the
 * devices' clocks, if known.
 */
export async function alignAngleSound(
  take: SoundReader,
  angle: SoundReader,
  joins: number | null,
  takeSeconds: number,
  angleSeconds: number,
): Promise<SoundAlignment | null> {
  const w = windowsFor(joins, takeSeconds, angleSeconds);
  const found = await alignOver(take, angle, w.take, w.angle);
  // The stretches were cut for a start near `joins`: a match placing it elsewhere is chance.
  return found && !w.whole && Math.abs(-found.offset - w.joins) > w.slack ? null : found;
}
