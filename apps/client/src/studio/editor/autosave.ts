// Saves an edit 400 ms after its last change; a failed save keeps the edit in memory and
// is tried again on the next change and when the screen closes.
export const AUTOSAVE_DELAY = 400;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Autosaver<T> {
  private pending: T | null = null;
  private timer: unknown = null;
  private saving = 0;

  constructor(
    private readonly save: (value: T) => Promise<void>,
    /** Called with the error of a failed save, and with null once a save succeeds. */
    private readonly onResult: (error: unknown) => void,
    private readonly timers: Timers = realTimers,
    private readonly delay = AUTOSAVE_DELAY,
  ) {}

  get hasPending(): boolean {
    return this.pending !== null;
  }

  /** Whether an edit isn't saved yet: waiting, being saved, or kept after a failed save. */
  get holdsUnsaved(): boolean {
    return this.pending !== null || this.saving > 0;
  }

  change(value: T): void {
    this.pending = value;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, this.delay);
  }

  /** Saves what is pending now (the screen closing, or the wait ending). */
  async flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    const value = this.pending;
    if (value === null) return;
    this.pending = null;
    this.saving++;
    try {
      await this.save(value);
      this.onResult(null);
    } catch (err) {
      // Keep it unless a newer change already took its place.
      if (this.pending === null) this.pending = value;
      this.onResult(err);
    } finally {
      this.saving--;
    }
  }
}
