// When a camera's frame was taken, on the clock the page and its workers share. A frame carries
// its capture time on the camera's own clock; how far that clock sits from the shared one is
// learnt from the frames that arrive soonest, so a frame that waited on its way still takes the
// moment it was taken, not the moment it was read.

/** A frame stamped this far after its arrival (in ms) is out of step with the camera's clock. */
const AHEAD_MAX_MS = 100;

export class CameraClock {
  /**
   * The least "arrived − taken" that two frames in a row agree on (each pair counts with the
   * larger of its two): a single frame stamped far from the rest can't move it.
   */
  private offset = Infinity;
  private lastGap = NaN;
  private lastTaken = -Infinity;

  /**
   * The shared-clock time (ms) of a frame taken at `takenMs` on the camera's clock that arrived
   * at `arrivedMs`: its capture time moved onto the shared clock, or its arrival where its stamp
   * can't be trusted (none, out of order, or after the frame arrived).
   */
  place(takenMs: number, arrivedMs: number): number {
    if (!Number.isFinite(takenMs)) return arrivedMs;
    const gap = arrivedMs - takenMs;
    if (!Number.isNaN(this.lastGap)) this.offset = Math.min(this.offset, Math.max(this.lastGap, gap));
    this.lastGap = gap;
    const at = takenMs + this.offset;
    if (takenMs <= this.lastTaken || at > arrivedMs + AHEAD_MAX_MS) return arrivedMs;
    this.lastTaken = takenMs;
    return Math.min(at, arrivedMs);
  }
}
