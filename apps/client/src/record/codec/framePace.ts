// How often the WebCodecs road takes a camera picture: every slot of the camera's clock while
// the road keeps up, else every 2nd, 3rd… slot, so a busy machine records an even, lower frame
// rate instead of losing pictures in bursts.
import type { ReadFigures } from "./codecStats";

/** Slots between pictures, fastest first: at 30 a second, 30, 15, 10, 7.5 and 5 pictures a second. */
export const PACE_STEPS = [1, 2, 3, 4, 6] as const;
/** The pace is judged once per this many slots (a second at 30 a second). */
export const PACE_WINDOW_SLOTS = 30;
/** A window that loses more than this share of the pictures it wanted slows the pace. */
export const PACE_LOSS_MAX = 0.1;
/** Windows in a row without a loss before a faster pace is tried again. */
export const PACE_CLEAN_WINDOWS = 5;
/** Clean windows needed at most, however often a faster pace failed. */
export const PACE_CLEAN_WINDOWS_MAX = 40;

export type PaceStep = (typeof PACE_STEPS)[number];

/** One window's count: the pictures the pace wanted, and how many of them were lost. */
export interface PaceWindow {
  wanted: number;
  lost: number;
}

/**
 * The step after a window that lost too much: the slowest pace whose rate is still above what
 * the window kept would be wasteful, so the first step whose rate fits within the pictures
 * actually kept, and always at least one step slower than now.
 */
export function slowerStep(step: PaceStep, window: PaceWindow): PaceStep {
  const at = PACE_STEPS.indexOf(step);
  const keptShare = window.wanted > 0 ? Math.max(0, window.wanted - window.lost) / window.wanted : 0;
  // Pictures kept per slot of the clock.
  const kept = keptShare / step;
  for (let i = at + 1; i < PACE_STEPS.length; i++) {
    if (1 / PACE_STEPS[i] <= kept) return PACE_STEPS[i];
  }
  return PACE_STEPS[PACE_STEPS.length - 1];
}

export class FramePace {
  step: PaceStep = PACE_STEPS[0];
  /** Pictures wanted and lost in all, over every window. */
  wanted = 0;
  lost = 0;
  private last = -Infinity;
  private windowFrom = 0;
  private window: PaceWindow = { wanted: 0, lost: 0 };
  private clean = 0;
  private cleanNeeded = PACE_CLEAN_WINDOWS;
  // Windows judged since the pace last got faster (a faster pace that fails at once was too fast).
  private sinceFaster = Infinity;

  /**
   * At slot `slot` of the clock (slots only ever grow): whether to take a picture now. A tick
   * that comes late takes one at once, and the pictures wanted in between count as lost, unless
   * `gapsLost` is false: where the camera itself brings the slots, one it left empty (a camera
   * that paused, or gives fewer pictures) is no fault of the road.
   */
  due(slot: number, gapsLost = true): boolean {
    if (slot - this.last < this.step) return false;
    if (slot - this.windowFrom >= PACE_WINDOW_SLOTS) this.judge(slot);
    const missed = this.last === -Infinity || !gapsLost ? 0 : Math.floor((slot - this.last) / this.step) - 1;
    this.window.wanted += missed + 1;
    this.window.lost += missed;
    this.wanted += missed + 1;
    this.lost += missed;
    this.last = slot;
    return true;
  }

  /**
   * The picture taken at `slot` was lost on its way (no room to send it, or the encoder let it
   * go). Losses reported after the window they belong to was judged are left out, so one bad
   * moment slows the pace once.
   */
  lose(slot: number): void {
    this.lost++;
    if (slot >= this.windowFrom) this.window.lost++;
  }

  /** The window being counted so far. */
  counted(): PaceWindow {
    return { ...this.window };
  }

  private judge(slot: number): void {
    const w = this.window;
    this.window = { wanted: 0, lost: 0 };
    this.windowFrom = slot - ((slot - this.windowFrom) % PACE_WINDOW_SLOTS);
    this.sinceFaster++;
    if (w.wanted > 0 && w.lost > w.wanted * PACE_LOSS_MAX) {
      if (this.sinceFaster <= 2) this.cleanNeeded = Math.min(PACE_CLEAN_WINDOWS_MAX, this.cleanNeeded * 2);
      this.step = slowerStep(this.step, w);
      this.clean = 0;
      return;
    }
    if (w.lost > 0) {
      this.clean = 0;
      return;
    }
    if (++this.clean < this.cleanNeeded || this.step === PACE_STEPS[0]) return;
    this.step = PACE_STEPS[PACE_STEPS.indexOf(this.step) - 1];
    this.clean = 0;
    this.sinceFaster = 0;
  }
}

/** A picture the slots want: its time and length in microseconds. */
export interface SlotPicture {
  slot: number;
  timestamp: number;
  duration: number;
}

/**
 * The slots of the media clock a road takes pictures in, wherever it takes them (the page's
 * timer or the worker that reads the camera): each slot once, the pace's choice of them, a
 * key frame each second, and the figures of it all, kept in `figures`.
 */
export class FrameSlots {
  private readonly pace = new FramePace();
  private lastSlot = -1;
  private lastKeyUs = -Infinity;

  constructor(
    private readonly frameUs: number,
    private readonly figures: ReadFigures,
    /** Whether slots passed over are lost pictures: so where a timer asks, not where the camera's frames do. */
    private readonly gapsLost = true,
  ) {}

  /** At slot `slot`: the picture the pace wants there, or null (a slot already had one, or the pace skips it). */
  due(slot: number): SlotPicture | null {
    if (slot <= this.lastSlot) return null;
    const first = this.lastSlot === -1;
    const f = this.figures;
    f.slots += slot - this.lastSlot;
    this.lastSlot = slot;
    // Only the slots of the pace get a picture; those passed over are lost.
    const lostBefore = this.pace.lost;
    if (!this.pace.due(slot, this.gapsLost)) return null;
    const late = this.pace.lost - lostBefore;
    f.dropped += late;
    f.late += late;
    f.pace = this.pace.step;
    f.slowest = Math.max(f.slowest, this.pace.step);
    if (first && slot > 0) {
      // The camera's first picture came after the take's start (a busy machine got it going late):
      // it stands from the start, so the take has a picture from its first moment, and the
      // pictures it stands in for count as lost.
      f.dropped += slot;
      return { slot, timestamp: 0, duration: Math.round(this.frameUs * (slot + this.pace.step)) };
    }
    return { slot, timestamp: Math.round(slot * this.frameUs), duration: Math.round(this.frameUs * this.pace.step) };
  }

  /** The picture goes to the encoder: whether it starts a new second, and so is a key frame. */
  sent(p: SlotPicture): boolean {
    this.figures.sent++;
    const key = p.timestamp - this.lastKeyUs >= 1e6;
    if (key) this.lastKeyUs = p.timestamp;
    return key;
  }

  /** The picture of `slot` was lost on its way. */
  lose(slot: number): void {
    this.figures.dropped++;
    this.pace.lose(slot);
  }

  /** The first picture after a pause starts a new cluster. */
  resumed(): void {
    this.lastKeyUs = -Infinity;
  }
}
