// Figures of the WebCodecs recording road, measured while a take runs, for benchmarks to read.

/** A running figure in milliseconds: how many, their sum and the largest. */
export interface Figure {
  n: number;
  sumMs: number;
  maxMs: number;
}

/** What the worker measures per frame. */
export interface WorkerStats {
  /** From the page's post to the worker's receipt. */
  transfer: Figure;
  copy: Figure;
  convert: Figure;
  /** From encode() to the encoder's chunk. */
  encode: Figure;
  /** The encoder's largest backlog of frames. */
  queueMax: number;
  /** Frames the worker let go without encoding. */
  skipped: number;
}

/**
 * Figures of the take being recorded on this road, kept on
 * `globalThis.__norvelaRecordStats` for benchmarks: frame slots of the media clock, the
 * pictures sent for them, the pictures the pace wanted and lost, and the longest gap between
 * two ticks of the frame timer (the page's longest stall while recording).
 */
export interface CodecRoadStats extends WorkerStats {
  mime: string;
  /** The picture's size as encoded. */
  width: number;
  height: number;
  slots: number;
  sent: number;
  dropped: number;
  /** Of the dropped pictures, those the frame timer itself came too late for. */
  late: number;
  longestTickGapMs: number;
  grab: Figure;
  /** Slots from one picture to the next now (1 at the camera's full rate), and the most it took. */
  pace: number;
  slowest: number;
  /** When the first sound reached the take, in milliseconds after its start (null until then). */
  soundFromMs: number | null;
}

/** The figures of the camera's clock, kept where the camera's frames are read. */
export type ReadFigures = Pick<CodecRoadStats, "slots" | "sent" | "dropped" | "late" | "pace" | "slowest">;

export const emptyFigure = (): Figure => ({ n: 0, sumMs: 0, maxMs: 0 });

export function addFigure(f: Figure, ms: number): void {
  f.n++;
  f.sumMs += ms;
  if (ms > f.maxMs) f.maxMs = ms;
}

/** Milliseconds on a clock shared by the page and its workers. */
export const sharedNow = (): number => performance.timeOrigin + performance.now();

export function newStats(mime: string): CodecRoadStats {
  const stats: CodecRoadStats = {
    mime,
    width: 0,
    height: 0,
    slots: 0,
    sent: 0,
    dropped: 0,
    late: 0,
    longestTickGapMs: 0,
    grab: emptyFigure(),
    pace: 1,
    slowest: 1,
    soundFromMs: null,
    transfer: emptyFigure(),
    copy: emptyFigure(),
    convert: emptyFigure(),
    encode: emptyFigure(),
    queueMax: 0,
    skipped: 0,
  };
  (globalThis as { __norvelaRecordStats?: CodecRoadStats }).__norvelaRecordStats = stats;
  return stats;
}

/** Pictures let go beyond this share of those taken count as a take that lost pictures. */
const LOST_SHARE_MAX = 0.05;

/** Fewer pictures than this share of the clock's slots is a take that lost pictures (15 a second at 30). */
export const KEPT_SHARE_MIN = 0.5;

/**
 * Whether a take lost pictures the camera gave: its pace stepped down at some point (the rate fell
 * evenly), more than a few of its pictures were let go on the way, or too few reached the road at
 * all (a machine so starved that the camera's frames were read only now and then).
 */
export function lostPictures(s: Pick<CodecRoadStats, "sent" | "dropped" | "slowest" | "slots">): boolean {
  return s.slowest > 1 || s.dropped > LOST_SHARE_MAX * (s.sent + s.dropped) || s.sent < KEPT_SHARE_MIN * s.slots;
}
