// Times for the encoded sound of the WebCodecs road. Some engines' audio encoders stamp every
// packet made from one block of samples with the block's time (the Linux window's gives four
// Opus packets one time), which players read as time running backwards; here each packet
// follows the one before instead, and only a real gap in the sound moves it on.

/** An encoder's stamp this far past the end of the sound so far means sound was left out. */
export const SOUND_GAP_US = 100_000;

const OPUS_FRAME_US = [10_000, 20_000, 40_000, 60_000];
const CELT_FRAME_US = [2_500, 5_000, 10_000, 20_000];

/** Microseconds of sound in one Opus packet, read from its table of contents; 0 when unreadable. */
export function opusPacketUs(packet: Uint8Array): number {
  if (packet.length === 0) return 0;
  const toc = packet[0];
  const config = toc >> 3;
  const frameUs =
    config < 12 ? OPUS_FRAME_US[config & 3] : config < 16 ? OPUS_FRAME_US[config & 1] : CELT_FRAME_US[config & 3];
  const code = toc & 3;
  if (code === 0) return frameUs;
  if (code === 1 || code === 2) return 2 * frameUs;
  if (packet.length < 2) return 0;
  return (packet[1] & 0x3f) * frameUs;
}

export class SoundStamps {
  private end = -Infinity;

  /** Where a packet stamped `stampUs` by the encoder, `durationUs` long, goes in the file. */
  place(stampUs: number, durationUs: number): number {
    const at = this.end === -Infinity || stampUs - this.end > SOUND_GAP_US ? stampUs : this.end;
    this.end = at + Math.max(0, durationUs);
    return at;
  }
}

/** Take time on the page's clock: from the start, with the pauses left out, looked up after the fact. */
export class TakeClock {
  private readonly pauses: { from: number; to: number }[] = [];
  private pausedAt: number | null = null;

  constructor(private readonly startMs: number) {}

  pause(ms: number): void {
    if (this.pausedAt === null) this.pausedAt = ms;
  }

  resume(ms: number): void {
    if (this.pausedAt === null) return;
    this.pauses.push({ from: this.pausedAt, to: Math.max(this.pausedAt, ms) });
    this.pausedAt = null;
  }

  /** Microseconds of take time at page time `ms` (below 0 before the start); null inside a pause. */
  at(ms: number): number | null {
    if (this.pausedAt !== null && ms >= this.pausedAt) return null;
    let paused = 0;
    for (const p of this.pauses) {
      if (ms >= p.to) paused += p.to - p.from;
      else if (ms >= p.from) return null;
    }
    return Math.round((ms - this.startMs - paused) * 1000);
  }
}

export interface SoundPiece {
  /** Where it goes in the take, in microseconds. */
  atUs: number;
  samples: Float32Array<ArrayBuffer>;
}

/** How far a block may sit from the end of the sound so far before silence or a cut puts it in place. */
export const SOUND_SLACK_US = 20_000;
// How fast the page's reckoning of the audio clock may creep later on its own: audio clocks run
// up to a few hundred parts per million off the page's, and only the quickest arrivals show it.
// That is the most it creeps; once the quickest arrivals have shown how the clock really runs,
// it creeps at that pace and a little more (earlier, for a clock that runs fast), so a page that
// is busy for minutes, with no quick arrival to pull it back, keeps the sound where it was heard.
const CLOCK_CREEP = 0.0005;
const CREEP_MARGIN = 0.00005;
// The quickest arrival in each stretch of this long (ms), for the last few stretches that had any.
const FLOOR_STRETCH_MS = 10_000;
const FLOORS_KEPT = 24;
// The floors must span this much (ms) before the pace they show is taken.
const FLOOR_SPAN_MS = 60_000;

interface Floor {
  fromMs: number;
  atMs: number;
  late: number;
}

/** How fast the page's reckoning of the audio clock may creep, from the floors of finished stretches. */
function creepFromFloors(floors: readonly Floor[]): number {
  if (floors.length < 3) return CLOCK_CREEP;
  const half = Math.floor(floors.length / 2);
  const lowest = (xs: readonly Floor[]) => xs.reduce((a, b) => (b.late < a.late ? b : a));
  const a = lowest(floors.slice(0, half));
  const b = lowest(floors.slice(half));
  if (b.atMs - a.atMs < FLOOR_SPAN_MS / 2 || floors.at(-1)!.atMs - floors[0].atMs < FLOOR_SPAN_MS) return CLOCK_CREEP;
  const pace = (b.late - a.late) / (b.atMs - a.atMs);
  return Math.min(CLOCK_CREEP, Math.max(-CLOCK_CREEP, pace + CREEP_MARGIN));
}

/**
 * Places the microphone's blocks on the take's clock by the audio clock's count of samples, not
 * by when the page got round to them: a busy page hands blocks over late and in bursts, and an
 * engine may leave some out. Each block goes where it was heard; the sound handed on runs without
 * a break (silence where none came, a cut where blocks overlap), so the encoder's count of samples
 * and the take's time stay one.
 */
export class SoundPlacer {
  /** Page time minus audio-clock time, as low as arrivals have shown it (creeping up slowly). */
  private offsetMs = Infinity;
  private lastSeenMs = 0;
  private creep = CLOCK_CREEP;
  private floors: Floor[] = [];
  /** Samples handed on so far. */
  private fed = 0;
  private limit = Infinity;
  private heardToMs = -Infinity;
  /** Where the heard sound (not silence laid in) starts and ends in the take, in samples. */
  private heardFrom: number | null = null;
  private heardEnd = 0;

  constructor(
    private readonly rate: number,
    private readonly clock: TakeClock,
  ) {}

  /** A block of samples starting at audio-clock frame `frame`, handed to the page at page time `seenMs`. */
  add(frame: number, samples: Float32Array<ArrayBuffer>, seenMs: number): SoundPiece[] {
    const startMs = (frame / this.rate) * 1000;
    const endMs = ((frame + samples.length) / this.rate) * 1000;
    const late = seenMs - endMs;
    this.noteFloor(seenMs, late);
    this.offsetMs =
      this.offsetMs === Infinity ? late : Math.min(this.offsetMs + this.creep * (seenMs - this.lastSeenMs), late);
    this.lastSeenMs = seenMs;
    this.heardToMs = Math.max(this.heardToMs, endMs + this.offsetMs);
    const at = this.clock.at(startMs + this.offsetMs);
    if (at === null) return [];
    return this.put((at * this.rate) / 1e6, samples);
  }

  /** Whether the sound heard up to page time `ms` has come in. */
  heardTo(ms: number): boolean {
    return this.heardToMs >= ms;
  }

  /** Where the sound heard in the take starts and ends, in microseconds; null when none was heard. */
  heardSpan(): { fromUs: number; toUs: number } | null {
    return this.heardFrom === null ? null : { fromUs: this.us(this.heardFrom), toUs: this.us(this.heardEnd) };
  }

  /** Microseconds of sound handed on so far. */
  endUs(): number {
    return this.us(this.fed);
  }

  /** Nothing goes past take time `endUs` (the take ended there); blocks still on their way fill up to it. */
  endAt(endUs: number): void {
    this.limit = Math.floor((endUs * this.rate) / 1e6);
  }

  /** Silence from the sound so far up to the end, where nothing came. */
  rest(): SoundPiece[] {
    return this.limit === Infinity ? [] : this.silence(this.limit);
  }

  private noteFloor(seenMs: number, late: number): void {
    const last = this.floors.at(-1);
    if (last && seenMs - last.fromMs < FLOOR_STRETCH_MS) {
      if (late < last.late) Object.assign(last, { atMs: seenMs, late });
      return;
    }
    // A stretch is over: the pace comes from the finished ones.
    if (last) this.creep = creepFromFloors(this.floors);
    this.floors.push({ fromMs: seenMs, atMs: seenMs, late });
    if (this.floors.length > FLOORS_KEPT) this.floors.shift();
  }

  private us(samples: number): number {
    return Math.round((samples * 1e6) / this.rate);
  }

  private put(at: number, samples: Float32Array<ArrayBuffer>): SoundPiece[] {
    const slack = (SOUND_SLACK_US * this.rate) / 1e6;
    const out = at - this.fed > slack ? this.silence(Math.round(at)) : [];
    // What lies before the sound so far (or before the take's start) is there already: cut it.
    const skip = this.fed - at > slack ? Math.min(samples.length, Math.round(this.fed - at)) : 0;
    const keep = Math.min(samples.length - skip, this.limit - this.fed);
    if (keep <= 0) return out;
    out.push({ atUs: this.us(this.fed), samples: samples.subarray(skip, skip + keep) });
    this.heardFrom ??= this.fed;
    this.fed += keep;
    this.heardEnd = this.fed;
    return out;
  }

  private silence(to: number): SoundPiece[] {
    const out: SoundPiece[] = [];
    for (;;) {
      const n = Math.min(this.rate, to - this.fed, this.limit - this.fed);
      if (!(n > 0)) return out;
      out.push({ atUs: this.us(this.fed), samples: new Float32Array(n) });
      this.fed += n;
    }
  }
}
