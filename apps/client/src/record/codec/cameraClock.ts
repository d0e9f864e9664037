// When a camera's frame was taken, on the clock the page and its workers share. A frame carries
// its capture time on the camera's own clock; how far that clock sits from the shared one is
// learnt from the frames that arrive soonest, so a frame that waited on its way still takes the
// moment it was taken, not the moment it was read.

/** A frame stamped this far after its arrival (in ms) is out of step with the camera's clock. */
const AHEAD_MAX_MS = 100;
/**
 * The offset is the least of the last this many ms of frames: a camera whose clock runs slow
 * (a stand-in camera on a starved machine stamps frames it made late as if on time) is followed
 * within it, instead of its pictures falling further and further behind the sound.
 */
const WINDOW_MS = 1000;

export class CameraClock {
  /**
   * Each frame's "arrived − taken" agreed with the frame before it (the larger of the two), by
   * arrival, rising: the front is the least of the window. A single frame stamped far from the
   * rest can't be the least.
   */
  private agreed: { arrived: number; gap: number }[] = [];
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
    if (!Number.isNaN(this.lastGap)) this.agree(arrivedMs, Math.max(this.lastGap, gap));
    this.lastGap = gap;
    const at = takenMs + (this.agreed[0]?.gap ?? Infinity);
    if (takenMs <= this.lastTaken || at > arrivedMs + AHEAD_MAX_MS) return arrivedMs;
    this.lastTaken = takenMs;
    return Math.min(at, arrivedMs);
  }

  private agree(arrived: number, gap: number): void {
    const q = this.agreed;
    while (q.length > 0 && q[q.length - 1].gap >= gap) q.pop();
    q.push({ arrived, gap });
    while (q[0].arrived < arrived - WINDOW_MS) q.shift();
  }
}
