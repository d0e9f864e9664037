// One stretch of voice following: a word source feeds the follower, whose cursor
// the run takes; the health monitor and pace meter watch the voice and, when it
// is lost, hand over the measured pace for the text to go on at.
import { EngineError, MicDeniedError } from "../lib/speech/engine";
import { SimulatedSpeaker } from "../lib/speech/sources";
import type { SpeechEngine, WordSource, createWordSource } from "../lib/speech/wordSource";
import type { ScriptToken } from "../lib/script";
import { Follower } from "./follower";
import { HealthMonitor, PaceMeter, type VoiceHealth } from "./pace";

export const HEALTH_TICK_MS = 250;

export interface VoiceStretchInput {
  engine: SpeechEngine;
  tokens: ScriptToken[];
  /** Script words before each cursor position 0 … number of tokens. */
  wordsBefore: Int32Array;
  cursor: number;
  language: string;
  /** The pace assist starts from before any is measured. */
  defaultWpm: number;
  createSource: typeof createWordSource;
}

/** What the stretch tells its run. Nothing is told after `stop`. */
export interface VoiceStretchEvents {
  /** Words were heard (before the cursor moves). */
  heard(at: number): void;
  /** The follower's cursor after heard words. */
  cursor(index: number): void;
  /** The microphone was refused. */
  micDenied(): void;
  /** The source could not start; the message, if it gave one. */
  failed(message: string | null): void;
  /** The voice's health changed; `assistWpm` is the pace to assist at when the voice was just lost. */
  health(state: VoiceHealth, assistWpm: number | null): void;
}

export function isMicDenied(err: unknown): boolean {
  return err instanceof MicDeniedError || (err as { name?: string } | null)?.name === "MicDeniedError";
}

function isEngineError(err: unknown): boolean {
  return err instanceof EngineError || (err as { name?: string } | null)?.name === "EngineError";
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : "";
}

function begin(src: WordSource, onFail: (err: unknown) => void): void {
  try {
    const r = src.start();
    if (r && typeof (r as Promise<void>).then === "function") (r as Promise<void>).catch(onFail);
  } catch (err) {
    onFail(err);
  }
}

export class VoiceStretch {
  readonly follower: Follower;
  readonly source: WordSource;
  private readonly meter: WordSource | null;
  private readonly monitor: HealthMonitor;
  private readonly pace: PaceMeter;
  private readonly tick: ReturnType<typeof setInterval>;
  private alive = true;

  constructor(input: VoiceStretchInput, private readonly events: VoiceStretchEvents) {
    const { tokens, wordsBefore } = input;
    this.follower = new Follower(tokens, input.cursor);
    this.monitor = new HealthMonitor(Date.now());
    this.pace = new PaceMeter(input.defaultWpm);
    const monitor = this.monitor;

    const onWords = (words: string[]) => {
      if (!this.alive) return;
      const t = Date.now();
      events.heard(t);
      monitor.word(t);
      const c = this.follower.feed(words);
      this.pace.record(wordsBefore[Math.min(c, wordsBefore.length - 1)], t);
      events.cursor(c);
    };
    const onError = (err: unknown) => {
      if (!this.alive) return;
      if (isMicDenied(err)) events.micDenied();
      else if (isEngineError(err)) monitor.engineError();
    };

    const { source, meter } = input.createSource(input.engine, {
      tokens,
      cursor: input.cursor,
      language: input.language,
      onWords,
      onError,
      onLevel: (rms) => {
        if (this.alive) monitor.level(rms);
      },
      onLost: () => {
        if (this.alive) monitor.micLost();
      },
    });
    this.source = source;
    this.meter = meter;

    begin(source, (err) => {
      if (!this.alive) return;
      if (isMicDenied(err)) onError(err);
      else events.failed(errorMessage(err) || null);
    });
    if (meter) begin(meter, () => monitor.micLost());

    if (typeof window !== "undefined") window.addEventListener("norvela:dev", this.onDev);

    let seen = monitor.current;
    this.tick = setInterval(() => {
      if (!this.alive) return;
      const state = monitor.tick(Date.now());
      if (state.health === seen.health && state.reason === seen.reason) return;
      let assistWpm: number | null = null;
      if (seen.health === "ok" && state.health === "assist") assistWpm = this.pace.wpm();
      else if (seen.health === "assist" && state.health === "ok") this.pace.reset();
      seen = state;
      events.health(state, assistWpm);
    }, HEALTH_TICK_MS);
  }

  /** A move by hand: the follower and a source that tracks the place go there too. */
  setCursor(index: number): void {
    this.follower.setCursor(index);
    this.source.setPosition?.(index);
  }

  stop(): void {
    this.alive = false;
    clearInterval(this.tick);
    if (typeof window !== "undefined") window.removeEventListener("norvela:dev", this.onDev);
    try {
      this.source.stop();
    } catch {
      // already stopped
    }
    try {
      this.meter?.stop();
    } catch {
      // already stopped
    }
  }

  // The developer panel's simulated dropout.
  private readonly onDev = (e: Event) => {
    const detail = (e as CustomEvent).detail as { type?: string; ms?: number } | null;
    if (!this.alive || detail?.type !== "voice-dropout") return;
    const ms = Number(detail.ms);
    if (this.source instanceof SimulatedSpeaker || typeof this.source.dropout === "function") {
      this.source.dropout?.(Number.isFinite(ms) && ms > 0 ? ms : 0);
    }
    this.monitor.engineError();
  };
}
