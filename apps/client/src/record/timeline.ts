// The take timeline: heard words, voice levels and cursor moves in take time,
// which leaves recording pauses out so it lines up with the recorded media.

export interface HeardWord {
  w: string;
  t: number;
}

export interface TakeLevels {
  step: number;
  rms: number[];
}

export type CursorPair = [t: number, token: number];

export interface TakeTimeline {
  duration: number;
  words: HeardWord[];
  levels: TakeLevels;
  cursor: CursorPair[];
}

/** Seconds covered by one level slot. */
export const TIMELINE_STEP = 0.1;
const SLOTS_PER_SECOND = 10;

// A heard "word" must carry something speakable; bare dashes and dots are noise.
const SPEAKABLE = /[\p{L}\p{N}]/u;

interface Running {
  start: number;
  paused: number;
  pauseBegan: number | null;
  words: HeardWord[];
  rms: number[];
  cursor: CursorPair[];
}

export interface TimelineRecorder {
  readonly active: boolean;
  /** `at`: the start on the clock when it was a moment ago (the take went live then). */
  start(cursor: number, at?: number): void;
  /** `at`: the pause's start on the clock when it was a moment ago (End take was pressed then). */
  pause(at?: number): void;
  resume(): void;
  heard(words: string[], times: (number | undefined | null)[]): void;
  level(rms: number): void;
  cursor(index: number): void;
  elapsed(): number;
  snapshot(): TakeTimeline | null;
  stop(): TakeTimeline | null;
}

/** A recorder on the given monotonic clock (ms); the page uses one on performance.now. */
export function createTimelineRecorder(now: () => number): TimelineRecorder {
  let run: Running | null = null;

  const takeTime = (r: Running, at: number): number => {
    const pausedNow = r.pauseBegan !== null ? at - r.pauseBegan : 0;
    return Math.max(0, (at - r.start - r.paused - pausedNow) / 1000);
  };
  const live = (): Running | null => (run && run.pauseBegan === null ? run : null);

  const snapshot = (): TakeTimeline | null => {
    if (!run) return null;
    return {
      duration: takeTime(run, now()),
      words: run.words.map((w) => ({ ...w })),
      levels: { step: TIMELINE_STEP, rms: run.rms.slice() },
      cursor: run.cursor.map((p) => [p[0], p[1]] as CursorPair),
    };
  };

  return {
    get active() {
      return run !== null;
    },
    start(cursor, at) {
      run = { start: Math.min(at ?? Infinity, now()), paused: 0, pauseBegan: null, words: [], rms: [], cursor: [[0, cursor]] };
    },
    pause(at) {
      if (run && run.pauseBegan === null) run.pauseBegan = Math.max(run.start, Math.min(at ?? Infinity, now()));
    },
    resume() {
      if (!run || run.pauseBegan === null) return;
      run.paused += now() - run.pauseBegan;
      run.pauseBegan = null;
    },
    heard(words, times) {
      const r = live();
      if (!r) return;
      words.forEach((w, i) => {
        if (typeof w !== "string" || !SPEAKABLE.test(w)) return;
        const at = times[i];
        r.words.push({ w, t: takeTime(r, typeof at === "number" && Number.isFinite(at) ? at : now()) });
      });
    },
    level(rms) {
      const r = live();
      if (!r) return;
      // Multiplying keeps halves such as 0.35 s exact, so they round up.
      const k = Math.round(takeTime(r, now()) * SLOTS_PER_SECOND);
      while (r.rms.length < k) r.rms.push(r.rms.length ? r.rms[r.rms.length - 1] : 0);
      r.rms[k] = rms;
    },
    cursor(index) {
      const r = live();
      if (!r) return;
      const last = r.cursor[r.cursor.length - 1];
      if (!last || last[1] !== index) r.cursor.push([takeTime(r, now()), index]);
    },
    elapsed() {
      return run ? takeTime(run, now()) : 0;
    },
    snapshot,
    stop() {
      const out = snapshot();
      run = null;
      return out;
    },
  };
}

export const timelineRecorder: TimelineRecorder = createTimelineRecorder(() => performance.now());
