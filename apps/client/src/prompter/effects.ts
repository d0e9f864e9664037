// Named timers and listeners, each tied to a key: started when its key appears,
// stopped when the key changes or goes. A settle pass runs the owner's rules
// again while a stop or a start asks for another round, up to a cap.

/** Rounds one settle pass may run; a rule set that still asks for more is cut off here. */
export const EFFECT_ROUNDS_MAX = 20;

export const ROUND_CAP_WARNING = "prompter effects did not settle";

interface Running {
  key: string;
  stop: () => void;
}

export class Effects {
  private readonly running = new Map<string, Running>();
  private settling = false;
  private again = false;

  /** `rules` declares every effect by calling `use`; it runs at each settle. */
  constructor(private readonly rules: () => void) {}

  /** Runs the rules until nothing asks for another round; a call during a pass only asks for one. */
  settle(): void {
    if (this.settling) {
      this.again = true;
      return;
    }
    this.settling = true;
    try {
      let rounds = 0;
      do {
        this.again = false;
        this.rules();
      } while (this.again && ++rounds < EFFECT_ROUNDS_MAX);
      if (this.again) {
        this.again = false;
        console.warn(`${ROUND_CAP_WARNING} after ${EFFECT_ROUNDS_MAX} rounds`);
      }
    } finally {
      this.settling = false;
    }
  }

  /** Asks the current settle pass for one more round (from a stop that changed state). */
  requestRound(): void {
    this.again = true;
  }

  /** Keeps the effect `name` running under `key`; null stops it. A new key restarts it. */
  use(name: string, key: string | null, setup: () => () => void): void {
    const current = this.running.get(name);
    if (current && current.key === key) return;
    if (current) {
      this.running.delete(name);
      current.stop();
    }
    if (key === null) return;
    const entry: Running = { key, stop: () => {} };
    this.running.set(name, entry);
    entry.stop = setup();
  }

  /** Stops every running effect. */
  stopAll(): void {
    for (const [name, effect] of [...this.running]) {
      this.running.delete(name);
      effect.stop();
    }
  }

  /** The names running now (for tests and the developer panel). */
  names(): string[] {
    return [...this.running.keys()];
  }
}

/** Holds the screen awake, taking the lock again whenever the page comes back into view. */
export function holdAwake(keepAwake: () => Promise<() => void>): () => void {
  let gone = false;
  let release: (() => void) | null = null;
  const take = () => {
    keepAwake()
      .then((r) => {
        if (gone) {
          r();
          return;
        }
        release?.();
        release = r;
      })
      .catch(() => {});
  };
  const onVisible = () => {
    if (typeof document !== "undefined" && document.visibilityState === "visible") take();
  };
  take();
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisible);
  return () => {
    gone = true;
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisible);
    release?.();
    release = null;
  };
}
