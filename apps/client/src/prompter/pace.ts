// Reading pace and voice health for one stretch of voice following. Both are fed
// by the prompter run and hold no timers of their own: times are passed in.

export const PACE_WINDOW_MS = 20_000;
export const PACE_MIN_SPAN_MS = 4_000;
export const PACE_MIN_WPM = 90;
export const PACE_MAX_WPM = 220;
export const LOUD_RMS = 0.02;
export const TALK_GAP_MS = 700;
export const STALL_MS = 4_000;
export const SILENT_MIC_MS = 3_000;

export interface PaceSample {
  t: number;
  word: number;
}

export class PaceMeter {
  samples: PaceSample[] = [];
  fallbackWpm: number;
  min: number;
  max: number;

  constructor(fallbackWpm: number, min = PACE_MIN_WPM, max = PACE_MAX_WPM) {
    this.fallbackWpm = fallbackWpm;
    this.min = min;
    this.max = max;
  }

  /** `word`: script words before the cursor at time `t`. */
  record(word: number, t: number = Date.now()): void {
    const s = this.samples;
    // The count only grows; a repeat or a step back says nothing about pace.
    if (s.length > 0 && !(word > s[s.length - 1].word)) return;
    s.push({ t, word });
    // Measured back from the newest sample, but two samples always stay.
    while (s.length > 2 && t - s[0].t > PACE_WINDOW_MS) s.shift();
  }

  reset(): void {
    this.samples = [];
  }

  wpm(): number {
    const s = this.samples;
    if (s.length < 2) return this.fallbackWpm;
    const first = s[0];
    const last = s[s.length - 1];
    const span = last.t - first.t;
    if (!(span >= PACE_MIN_SPAN_MS)) return this.fallbackWpm;
    const rate = ((last.word - first.word) / span) * 60_000;
    const clamped = Math.min(Math.max(rate, this.min), this.max);
    return Math.round(clamped);
  }
}

export type VoiceHealthState = "ok" | "assist";
export type VoiceHealthReason = "mic" | "engine" | "stall";

export interface VoiceHealth {
  health: VoiceHealthState;
  reason: VoiceHealthReason | null;
  since: number;
}

export class HealthMonitor {
  private state: VoiceHealth;
  lastWordAt: number;
  talkingSince: number | null = null;
  lastLoudAt = 0;
  zeroSince: number | null = null;
  engineDown = false;
  micGone = false;

  constructor(now: number = Date.now()) {
    this.lastWordAt = now;
    this.state = { health: "ok", reason: null, since: now };
  }

  get current(): VoiceHealth {
    return this.state;
  }

  word(t: number = Date.now()): void {
    this.lastWordAt = t;
    this.engineDown = false;
    this.talkingSince = null;
    this.set("ok", null, t);
  }

  level(rms: number, t: number = Date.now()): void {
    // Only exact zeros mean a dead microphone; any noise at all is a live one.
    if (rms === 0) {
      if (this.zeroSince === null) this.zeroSince = t;
    } else {
      this.zeroSince = null;
    }
    if (rms >= LOUD_RMS) {
      if (this.talkingSince === null) this.talkingSince = t;
      this.lastLoudAt = t;
    } else if (this.talkingSince !== null && t - this.lastLoudAt > TALK_GAP_MS) {
      this.talkingSince = null;
    }
  }

  engineError(): void {
    this.engineDown = true;
  }

  micLost(): void {
    this.micGone = true;
  }

  tick(t: number = Date.now()): VoiceHealth {
    if (this.micGone) {
      this.set("assist", "mic", t);
    } else if (this.zeroSince !== null && t - this.zeroSince >= SILENT_MIC_MS) {
      this.set("assist", "mic", t);
    } else if (this.engineDown) {
      this.set("assist", "engine", t);
    } else if (
      this.talkingSince !== null &&
      t - this.talkingSince >= STALL_MS &&
      t - this.lastWordAt >= STALL_MS
    ) {
      this.set("assist", "stall", t);
    } else if (this.state.health === "assist" && this.state.reason === "mic") {
      this.set("ok", null, t);
    }
    return this.state;
  }

  // A new object only on a change, so callers can spot one by identity.
  private set(health: VoiceHealthState, reason: VoiceHealthReason | null, t: number): void {
    if (this.state.health === health && this.state.reason === reason) return;
    this.state = { health, reason, since: t };
  }
}
