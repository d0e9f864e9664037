// The prompter run: one take of one script, from idle through the countdown to
// live reading, pauses and the end. It owns the cursor (a token index) and moves
// it at a fixed pace (auto) or by the voice follower fed by a word source
// (voice), with the pace meter and voice health keeping the text moving when the
// voice is lost. Every timer it runs is tied to the state that started it and is
// rebuilt or dropped whenever that state changes (see `sync`).

import { reportTakeUsage } from "../account/auth";
import { keepAwake as platformKeepAwake } from "../lib/platform";
import { countScript, readSeconds, tokenizeScript, type ScriptToken, type TokenizedScript } from "../lib/script";
import { EngineError, MicDeniedError, SpeechEngineSource, sharedAudioContext, startSpeechWorker } from "../lib/speech/engine";
import { MicMeter } from "../lib/speech/micCheck";
import { SimulatedSpeaker, WebSpeechSource, hasWebSpeech, probeMicPermission } from "../lib/speech/sources";
import type { VoicePackStatus } from "../lib/speech/voicePack";
import { readStored, writeStored } from "../lib/stored";
import type { PrompterMode, PrompterPhase, PrompterState } from "../link/messages";
import {
  RESUME_KEY,
  RESUME_MAX_AGE_MS,
  TABLET_KEYS,
  isResumeValid,
  readTabletSettings,
  useResumeRecord,
  writeResumeRecord,
  type MicPermission,
  type ResumeRecord,
  type TabletSettings,
} from "../tablet/store";
import { HealthMonitor, PaceMeter, type VoiceHealth } from "./pace";
import type { FontId } from "./PrompterView";
import { Follower } from "./follower";

export type { PrompterMode, PrompterPhase, PrompterState, MicPermission, ResumeRecord };
export { RESUME_KEY, RESUME_MAX_AGE_MS, useResumeRecord };

export type SpeechEngine = "sherpa" | "webspeech" | "simulated";
export type PrompterNotice = "recovered" | "mic-denied" | "no-engine" | "engine-failed";

export const COUNTDOWN_MS = 3000;
export const CONTROLS_HIDE_MS = 1500;
export const END_TO_IDLE_MS = 1000;
export const PAUSE_MOVE_ON_MS = 2500;
export const HEALTH_TICK_MS = 250;
export const RESUME_WRITE_MS = 1000;

export const PACE_STEP = 10;
export const PACE_MIN = 80;
export const PACE_MAX = 260;
export const SIZE_STEP = 2;
export const SIZE_MIN = 24;
export const SIZE_MAX = 96;
export const WIDTH_STEPS = [60, 70, 80, 90, 100] as const;

/** What a start of the microphone gave: "missing" means there is no microphone at all (not a refusal). */
export type MicAnswer = "granted" | "denied" | "missing";

export const NO_MICROPHONE = "no microphone found";

/** Asks for the microphone; a failure with no audio input on the device is "missing", not "denied". */
export async function askMicrophone(): Promise<MicAnswer> {
  const answer = await probeMicPermission();
  if (answer === "granted") return "granted";
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    if (!devices.some((d) => d.kind === "audioinput")) return "missing";
  } catch {
    // Can't tell: take the refusal as it came.
  }
  return "denied";
}

/** A source of heard words for one stretch of voice following. */
export interface WordSource {
  start(): void | Promise<void>;
  stop(): void;
  setPosition?(index: number): void;
  dropout?(ms: number): void;
}

export interface WordSourceHooks {
  tokens: ScriptToken[];
  cursor: number;
  language: string;
  onWords(words: string[]): void;
  onError(error: unknown): void;
  onLevel(rms: number): void;
  onLost(): void;
}

/** The source (and, beside the browser recogniser, its level meter) for an engine. */
export function createWordSource(engine: SpeechEngine, hooks: WordSourceHooks): { source: WordSource; meter: WordSource | null } {
  if (engine === "sherpa") {
    const source = new SpeechEngineSource({
      onWords: hooks.onWords,
      onError: hooks.onError,
      onLevel: hooks.onLevel,
      onLost: hooks.onLost,
    });
    return { source, meter: null };
  }
  if (engine === "webspeech") {
    const source = new WebSpeechSource(hooks.language, hooks.onWords, hooks.onError);
    const meter = new MicMeter(hooks.onLevel, hooks.onLost);
    return {
      source,
      meter: {
        start: () => meter.start().catch(() => hooks.onLost()),
        stop: () => meter.stop(),
      },
    };
  }
  return { source: new SimulatedSpeaker(hooks.tokens, hooks.cursor, hooks.onWords), meter: null };
}

export interface RunEnvironment {
  flags: { webSpeech: boolean; simulatedVoice: boolean };
  packStatus: VoicePackStatus["status"];
  /** Read live. */
  waitOnPause: boolean;
  language: string;
}

/** What the run calls outside itself; tests hand in their own. */
export interface RunServices {
  createSource: typeof createWordSource;
  hasWebSpeech: () => boolean;
  askMicrophone: () => Promise<MicAnswer>;
  touchAudio: () => void;
  warmUp: () => void;
  keepAwake: () => Promise<() => void>;
  reportTakeUsage: (seconds: number) => void;
}

const defaultServices: RunServices = {
  createSource: createWordSource,
  hasWebSpeech,
  askMicrophone,
  touchAudio: () => {
    try {
      sharedAudioContext();
    } catch {
      // No audio here; the engine start will say so.
    }
  },
  warmUp: () => {
    startSpeechWorker().catch(() => {});
  },
  keepAwake: platformKeepAwake,
  reportTakeUsage,
};

export interface RunScript {
  id: string;
  title: string;
  body: string;
}

export interface RunOptions {
  settings: TabletSettings;
  /** The window is phone-wide (700 px or less). */
  phone: boolean;
  /** The address carries "golive=1". */
  golive?: boolean;
  env?: Partial<RunEnvironment>;
  services?: Partial<RunServices>;
}

export interface RunState {
  phase: PrompterPhase;
  cursor: number;
  mode: PrompterMode;
  wpm: number;
  size: number;
  width: number;
  font: FontId;
  mirror: boolean;
  flip: boolean;
  controls: boolean;
  dialog: "mic" | null;
  notice: PrompterNotice | null;
  countdownStart: number;
  accumulatedMs: number;
  stretchStart: number;
  health: VoiceHealth | null;
  assistWpm: number;
  engineFailure: string | null;
  engine: SpeechEngine | null;
}

const RUNNING: ReadonlySet<PrompterPhase> = new Set<PrompterPhase>(["countdown", "live", "paused"]);

function isMicDenied(err: unknown): boolean {
  return err instanceof MicDeniedError || (err as { name?: string } | null)?.name === "MicDeniedError";
}

function isEngineError(err: unknown): boolean {
  return err instanceof EngineError || (err as { name?: string } | null)?.name === "EngineError";
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : "";
}

export function readMicPermission(): MicPermission {
  const v = readStored<MicPermission>(TABLET_KEYS.mic, "unknown");
  return v === "granted" || v === "denied" ? v : "unknown";
}

function storeMicPermission(v: MicPermission): void {
  writeStored<MicPermission>(TABLET_KEYS.mic, v, "unknown");
}

interface Effect {
  key: string;
  stop: () => void;
}

interface VoiceStretch {
  follower: Follower;
  source: WordSource;
}

export class PrompterRun {
  private s: RunState;
  private snap: RunState;
  private script: RunScript;
  private tok: TokenizedScript;
  private words = 0;
  private before: Int32Array = new Int32Array(1);
  private tokensVersion = 0;
  private env: RunEnvironment;
  private readonly services: RunServices;
  private readonly listeners = new Set<() => void>();
  private readonly effects = new Map<string, Effect>();
  private active = false;
  private syncing = false;
  private again = false;
  private voice: VoiceStretch | null = null;
  private lastWordAt = 0;
  private endTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(script: RunScript, options: RunOptions) {
    const { settings, phone } = options;
    this.services = { ...defaultServices, ...options.services };
    this.env = {
      flags: { webSpeech: false, simulatedVoice: false },
      packStatus: "unknown",
      waitOnPause: settings.waitOnPause,
      language: settings.language,
      ...options.env,
    };
    this.script = script;
    this.tok = tokenizeScript(script.body);
    this.derive();

    const now = Date.now();
    const stored = readStored<ResumeRecord | null>(RESUME_KEY, null);
    const record = !options.golive && isResumeValid(stored, now) && stored.scriptId === script.id ? stored : null;
    const n = this.tok.tokens.length;
    const cursor = record ? Math.min(Math.max(0, Math.floor(record.cursor) || 0), n) : 0;
    let notice: PrompterNotice | null = null;
    if (record) notice = "recovered";
    else if (readMicPermission() === "denied" && settings.mode === "voice") notice = "mic-denied";

    this.s = {
      phase: record ? "paused" : "idle",
      cursor,
      mode: settings.mode === "auto" ? "auto" : "voice",
      wpm: settings.defaultWpm,
      size: phone ? settings.phoneSize : settings.defaultSize,
      width: settings.widthPct,
      font: settings.defaultFont === "dyslexic" ? "dyslexic" : "atkinson",
      mirror: !!settings.mirror,
      flip: !!settings.flip,
      controls: true,
      dialog: null,
      notice,
      countdownStart: 0,
      accumulatedMs: record ? Math.max(0, Math.floor(record.elapsedMs) || 0) : 0,
      stretchStart: 0,
      health: null,
      assistWpm: 0,
      engineFailure: null,
      engine: null,
    };
    this.s.engine = this.chooseEngine();
    this.snap = { ...this.s };
  }

  // ---------------------------------------------------------------- reading

  get state(): RunState {
    return this.snap;
  }

  getSnapshot = (): RunState => this.snap;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => {
      this.listeners.delete(cb);
    };
  };

  get tokens(): ScriptToken[] {
    return this.tok.tokens;
  }

  get paragraphs(): ScriptToken[][] {
    return this.tok.paragraphs;
  }

  get wordCount(): number {
    return this.words;
  }

  get scriptInfo(): RunScript {
    return this.script;
  }

  /** Script words before each cursor position 0 … number of tokens. */
  wordsBefore(cursor: number): number {
    const n = this.tok.tokens.length;
    return this.before[Math.min(Math.max(0, cursor), n)];
  }

  /** The paragraph of the cursor (0 for an empty script). */
  get paragraph(): number {
    const t = this.tok.tokens;
    if (t.length === 0) return 0;
    return t[Math.min(this.s.cursor, t.length - 1)].p;
  }

  elapsedMs(now = Date.now()): number {
    return this.s.accumulatedMs + (this.s.phase === "live" && this.s.stretchStart ? now - this.s.stretchStart : 0);
  }

  /** The run as the reader reports it to its desk. */
  report(now = Date.now()): PrompterState {
    const s = this.s;
    return {
      scriptId: this.script.id,
      title: this.script.title,
      body: this.script.body,
      mirror: s.mirror,
      flip: s.flip,
      cursor: s.cursor,
      totalTokens: this.tok.tokens.length,
      paragraph: this.paragraph,
      paragraphs: this.tok.paragraphs.length,
      mode: s.mode,
      wpm: s.wpm,
      fontSize: s.size,
      phase: s.phase,
      elapsedMs: Math.round(this.elapsedMs(now)),
      readSeconds: readSeconds(this.words, s.wpm),
    };
  }

  // ---------------------------------------------------------------- inputs

  /** Starts the run's timers; `deactivate` drops them all (the screen closing). */
  activate(): void {
    if (this.active) return;
    this.active = true;
    this.sync();
  }

  deactivate(): void {
    if (!this.active) return;
    // The latest place, so a take left mid-way resumes exactly there.
    if (RUNNING.has(this.s.phase)) this.writeResume();
    this.active = false;
    for (const [name, effect] of [...this.effects]) {
      this.effects.delete(name);
      effect.stop();
    }
    if (this.endTimer) {
      clearTimeout(this.endTimer);
      this.endTimer = null;
      this.afterEnd();
    }
  }

  setScript(script: RunScript): void {
    const bodyChanged = script.body !== this.script.body;
    this.script = script;
    if (bodyChanged) {
      this.tok = tokenizeScript(script.body);
      this.derive();
      this.tokensVersion++;
      const n = this.tok.tokens.length;
      if (this.s.cursor > n) this.s.cursor = n;
    }
    this.changed();
  }

  setEnvironment(env: Partial<RunEnvironment>): void {
    this.env = { ...this.env, ...env };
    const engine = this.chooseEngine();
    if (engine !== this.s.engine) this.s.engine = engine;
    this.changed();
  }

  // ---------------------------------------------------------------- operations

  start(): void {
    if (this.s.phase === "countdown" || this.s.phase === "live") return;
    if (this.endTimer) {
      // A start in the second after an end: do the end's return to idle now, so it can't cut this take.
      clearTimeout(this.endTimer);
      this.endTimer = null;
      this.afterEnd();
    }
    const s = this.s;
    if (s.mode === "voice") {
      const engine = s.engine;
      if (engine === "sherpa") this.services.touchAudio();
      if (!engine) {
        s.mode = "auto";
        s.notice = "no-engine";
      } else if (engine !== "simulated") {
        const permission = readMicPermission();
        if (permission === "denied") {
          s.mode = "auto";
          s.notice = "mic-denied";
        } else if (permission === "unknown") {
          s.dialog = "mic";
          this.changed();
          return;
        }
      }
    }
    this.beginCountdown();
  }

  beginCountdown(): void {
    const n = this.tok.tokens.length;
    if (this.s.cursor >= n - 1) this.moveCursor(0);
    this.s.countdownStart = Date.now();
    this.s.phase = "countdown";
    this.changed();
  }

  goLive(): void {
    this.s.stretchStart = Date.now();
    this.s.phase = "live";
    this.s.controls = false;
    this.changed();
  }

  pause(): void {
    this.fold();
    this.s.phase = "paused";
    this.s.controls = true;
    this.changed();
  }

  resume(): void {
    if (this.s.phase === "live") return;
    this.s.stretchStart = Date.now();
    this.s.phase = "live";
    this.s.controls = false;
    this.changed();
  }

  end(): void {
    // A second End while the first is still settling must not report the take twice.
    if (this.s.phase === "ended") return;
    this.fold();
    this.services.reportTakeUsage(this.s.accumulatedMs / 1000);
    this.s.phase = "ended";
    this.s.controls = true;
    writeResumeRecord(null);
    this.changed();
    if (this.endTimer) clearTimeout(this.endTimer);
    this.endTimer = setTimeout(() => {
      this.endTimer = null;
      this.afterEnd();
    }, END_TO_IDLE_MS);
  }

  toggleRun(): void {
    switch (this.s.phase) {
      case "idle":
      case "ended":
        this.start();
        break;
      case "countdown":
        this.s.phase = "idle";
        this.changed();
        break;
      case "live":
        this.pause();
        break;
      case "paused":
        this.resume();
        break;
    }
  }

  moveCursor(k: number): void {
    const n = this.tok.tokens.length;
    const c = Math.min(Math.max(0, Math.floor(Number.isFinite(k) ? k : 0)), n);
    this.s.cursor = c;
    if (this.voice) {
      this.voice.follower.setCursor(c);
      this.voice.source.setPosition?.(c);
    }
    this.changed();
  }

  skipDirections(k: number): number {
    const t = this.tok.tokens;
    while (k < t.length && t[k].isDir) k++;
    return Math.min(k, t.length);
  }

  jumpToParagraph(p: number): void {
    const paras = this.tok.paragraphs;
    if (paras.length === 0) return;
    const at = Math.min(Math.max(0, Math.floor(p)), paras.length - 1);
    const para = paras[at];
    if (para.length > 0) this.moveCursor(para[0].i);
  }

  previousParagraph(): void {
    const t = this.tok.tokens;
    if (t.length === 0) return;
    const current = this.paragraph;
    const first = this.tok.paragraphs[current][0]?.i ?? 0;
    if (this.s.cursor - first > 2) this.jumpToParagraph(current);
    else this.jumpToParagraph(current - 1);
  }

  nextParagraph(): void {
    this.jumpToParagraph(this.paragraph + 1);
  }

  async chooseVoice(): Promise<void> {
    if (readMicPermission() === "denied") {
      const answer = await this.services.askMicrophone();
      if (answer === "missing") {
        storeMicPermission("unknown");
        this.s.engineFailure = NO_MICROPHONE;
        this.s.notice = "engine-failed";
        this.changed();
        return;
      }
      storeMicPermission(answer);
      if (answer === "denied") {
        this.changed();
        return;
      }
    }
    this.s.notice = null;
    this.s.mode = "voice";
    this.changed();
  }

  /** The microphone dialog's "Allow microphone". */
  async allowMicrophone(): Promise<void> {
    if (this.s.engine === "sherpa") this.services.touchAudio();
    const answer = await this.services.askMicrophone();
    this.s.dialog = null;
    if (answer === "granted") {
      storeMicPermission("granted");
      this.beginCountdown();
      return;
    }
    this.s.mode = "auto";
    if (answer === "denied") {
      storeMicPermission("denied");
      this.s.notice = "mic-denied";
    } else {
      // No microphone at all: nothing was refused, so nothing is remembered as refused.
      this.s.engineFailure = NO_MICROPHONE;
      this.s.notice = "engine-failed";
    }
    this.changed();
  }

  /** The microphone dialog's "Use auto-scroll instead". */
  useAutoInstead(): void {
    this.s.mode = "auto";
    this.s.dialog = null;
    this.beginCountdown();
  }

  startOver(): void {
    const s = this.s;
    s.accumulatedMs = 0;
    s.stretchStart = 0;
    writeResumeRecord(null);
    this.moveCursor(0);
    s.phase = "idle";
    s.notice = null;
    this.changed();
  }

  tapText(): void {
    if (this.s.dialog) return;
    if (this.s.phase === "countdown") this.goLive();
    else if (this.s.phase === "live") {
      this.s.controls = !this.s.controls;
      this.changed();
    }
  }

  setMode(mode: PrompterMode): void {
    this.s.mode = mode;
    this.changed();
  }

  /** The pace as given (the remote's "wpm"); the buttons and keys use `faster`/`slower`. */
  setPace(wpm: number): void {
    if (!Number.isFinite(wpm) || wpm <= 0) return;
    this.s.wpm = wpm;
    this.changed();
  }

  faster(): void {
    this.setPace(Math.min(PACE_MAX, this.s.wpm + PACE_STEP));
  }

  slower(): void {
    this.setPace(Math.max(PACE_MIN, this.s.wpm - PACE_STEP));
  }

  setSize(size: number): void {
    if (!Number.isFinite(size) || size <= 0) return;
    this.s.size = size;
    this.changed();
  }

  larger(): void {
    this.setSize(Math.min(SIZE_MAX, this.s.size + SIZE_STEP));
  }

  smaller(): void {
    this.setSize(Math.max(SIZE_MIN, this.s.size - SIZE_STEP));
  }

  nextWidth(): void {
    const at = (WIDTH_STEPS as readonly number[]).indexOf(this.s.width);
    this.s.width = at < 0 ? WIDTH_STEPS[0] : WIDTH_STEPS[(at + 1) % WIDTH_STEPS.length];
    this.changed();
  }

  toggleFont(): void {
    this.s.font = this.s.font === "atkinson" ? "dyslexic" : "atkinson";
    this.changed();
  }

  toggleMirror(): void {
    this.s.mirror = !this.s.mirror;
    this.changed();
  }

  toggleFlip(): void {
    this.s.flip = !this.s.flip;
    this.changed();
  }

  clearNotice(): void {
    this.s.notice = null;
    this.changed();
  }

  // ---------------------------------------------------------------- internals

  private derive(): void {
    const t = this.tok.tokens;
    const before = new Int32Array(t.length + 1);
    let w = 0;
    for (let k = 0; k < t.length; k++) {
      before[k] = w;
      if (!t[k].isDir) w++;
    }
    before[t.length] = w;
    this.before = before;
    this.words = countScript(this.script.body).words;
  }

  private chooseEngine(): SpeechEngine | null {
    const { flags, packStatus } = this.env;
    if (flags.webSpeech && this.services.hasWebSpeech()) return "webspeech";
    if (flags.simulatedVoice) return "simulated";
    if (packStatus === "installed") return "sherpa";
    return null;
  }

  private fold(): void {
    const s = this.s;
    if (s.phase === "live" && s.stretchStart) s.accumulatedMs += Date.now() - s.stretchStart;
    s.stretchStart = 0;
  }

  private afterEnd(): void {
    this.s.accumulatedMs = 0;
    this.moveCursor(0);
    this.s.phase = "idle";
    this.changed();
  }

  private writeResume(): void {
    writeResumeRecord({
      scriptId: this.script.id,
      title: this.script.title,
      cursor: this.s.cursor,
      elapsedMs: Math.round(this.elapsedMs()),
      savedAt: Date.now(),
    });
  }

  private changed(): void {
    this.sync();
    this.snap = { ...this.s };
    for (const cb of [...this.listeners]) cb();
  }

  private sync(): void {
    if (this.syncing) {
      this.again = true;
      return;
    }
    this.syncing = true;
    try {
      let rounds = 0;
      do {
        this.again = false;
        this.reconcile();
      } while (this.again && ++rounds < 20);
    } finally {
      this.syncing = false;
    }
  }

  private effect(name: string, key: string | null, setup: () => () => void): void {
    const current = this.effects.get(name);
    const want = this.active ? key : null;
    if (current && current.key === want) return;
    if (current) {
      this.effects.delete(name);
      current.stop();
    }
    if (want === null) return;
    const entry: Effect = { key: want, stop: () => {} };
    this.effects.set(name, entry);
    entry.stop = setup();
  }

  private reconcile(): void {
    const s = this.s;
    const live = s.phase === "live";

    // The pack notice: voice mode with no pack and no developer engine.
    if (
      s.phase === "idle" &&
      s.mode === "voice" &&
      this.env.packStatus === "missing" &&
      !this.env.flags.webSpeech &&
      !this.env.flags.simulatedVoice &&
      s.notice === null
    ) {
      s.notice = "no-engine";
    }

    this.effect("countdown", s.phase === "countdown" ? "c" + s.countdownStart : null, () => {
      const left = Math.max(0, COUNTDOWN_MS - (Date.now() - s.countdownStart));
      const timer = setTimeout(() => this.goLive(), left);
      return () => clearTimeout(timer);
    });

    this.effect("controls", live && s.controls && !s.dialog ? "h" : null, () => {
      const timer = setTimeout(() => {
        this.s.controls = false;
        this.changed();
      }, CONTROLS_HIDE_MS);
      return () => clearTimeout(timer);
    });

    this.effect("auto", live && s.mode === "auto" && s.wpm > 0 ? "w" + s.wpm : null, () => {
      const timer = setInterval(() => {
        const n = this.tok.tokens.length;
        if (this.s.cursor >= n) return;
        this.moveCursor(this.skipDirections(this.s.cursor + 1));
      }, 60_000 / s.wpm);
      return () => clearInterval(timer);
    });

    const voiceKey = live && s.mode === "voice" && s.engine ? `${s.engine}|${this.tokensVersion}` : null;
    this.effect("voice", voiceKey, () => this.startVoice(s.engine as SpeechEngine));

    const assisting = !!this.voice && s.health?.health === "assist" && s.assistWpm > 0;
    this.effect("assist", assisting ? "a" + s.assistWpm : null, () => {
      const timer = setInterval(() => {
        this.moveCursor(this.skipDirections(this.s.cursor + 1));
      }, 60_000 / s.assistWpm);
      return () => clearInterval(timer);
    });

    const moveOn = live && s.mode === "voice" && !this.env.waitOnPause && !assisting && s.wpm > 0;
    this.effect("moveOn", moveOn ? "p" + s.wpm : null, () => {
      const timer = setInterval(() => {
        if (Date.now() - this.lastWordAt < PAUSE_MOVE_ON_MS) return;
        if (this.s.cursor >= this.tok.tokens.length) return;
        this.moveCursor(this.skipDirections(this.s.cursor + 1));
      }, 60_000 / s.wpm);
      return () => clearInterval(timer);
    });

    this.effect("resume", RUNNING.has(s.phase) ? s.phase : null, () => {
      this.writeResume();
      const timer = setInterval(() => this.writeResume(), RESUME_WRITE_MS);
      return () => clearInterval(timer);
    });

    this.effect("awake", s.phase === "countdown" || live ? "on" : null, () => this.holdAwake());

    this.effect("warm", s.engine === "sherpa" && s.mode === "voice" ? "warm" : null, () => {
      this.services.warmUp();
      return () => {};
    });
  }

  private holdAwake(): () => void {
    let gone = false;
    let release: (() => void) | null = null;
    const take = () => {
      this.services
        .keepAwake()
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

  private startVoice(engine: SpeechEngine): () => void {
    const tokens = this.tok.tokens;
    const before = this.before;
    const follower = new Follower(tokens, this.s.cursor);
    const now = Date.now();
    this.lastWordAt = now;
    const monitor = new HealthMonitor(now);
    const pace = new PaceMeter(readTabletSettings().defaultWpm);
    let alive = true;

    const onWords = (words: string[]) => {
      if (!alive) return;
      const t = Date.now();
      this.lastWordAt = t;
      monitor.word(t);
      const c = follower.feed(words);
      pace.record(before[Math.min(c, before.length - 1)], t);
      if (c !== this.s.cursor) {
        this.s.cursor = c;
        this.changed();
      }
    };
    const onError = (err: unknown) => {
      if (!alive) return;
      if (isMicDenied(err)) {
        storeMicPermission("denied");
        this.s.mode = "auto";
        this.s.notice = "mic-denied";
        this.changed();
      } else if (isEngineError(err)) {
        monitor.engineError();
      }
    };

    const { source, meter } = this.services.createSource(engine, {
      tokens,
      cursor: this.s.cursor,
      language: this.env.language,
      onWords,
      onError,
      onLevel: (rms) => {
        if (alive) monitor.level(rms);
      },
      onLost: () => {
        if (alive) monitor.micLost();
      },
    });
    this.voice = { follower, source };

    const failed = (err: unknown) => {
      if (!alive) return;
      if (isMicDenied(err)) {
        onError(err);
        return;
      }
      this.s.engineFailure = errorMessage(err) || null;
      this.s.mode = "auto";
      this.s.notice = engine === "sherpa" ? "engine-failed" : "no-engine";
      this.changed();
    };
    const begin = (src: WordSource, onFail: (err: unknown) => void) => {
      try {
        const r = src.start();
        if (r && typeof (r as Promise<void>).then === "function") (r as Promise<void>).catch(onFail);
      } catch (err) {
        onFail(err);
      }
    };
    begin(source, failed);
    if (meter) begin(meter, () => monitor.micLost());

    const onDev = (e: Event) => {
      const detail = (e as CustomEvent).detail as { type?: string; ms?: number } | null;
      if (!alive || detail?.type !== "voice-dropout") return;
      const ms = Number(detail.ms);
      if (source instanceof SimulatedSpeaker || typeof source.dropout === "function") {
        source.dropout?.(Number.isFinite(ms) && ms > 0 ? ms : 0);
      }
      monitor.engineError();
    };
    if (typeof window !== "undefined") window.addEventListener("norvela:dev", onDev);

    let seen = monitor.current;
    const tick = setInterval(() => {
      if (!alive) return;
      const state = monitor.tick(Date.now());
      if (state.health === seen.health && state.reason === seen.reason) return;
      if (seen.health === "ok" && state.health === "assist") this.s.assistWpm = pace.wpm();
      else if (seen.health === "assist" && state.health === "ok") pace.reset();
      seen = state;
      this.s.health = state;
      this.changed();
    }, HEALTH_TICK_MS);

    return () => {
      alive = false;
      clearInterval(tick);
      if (typeof window !== "undefined") window.removeEventListener("norvela:dev", onDev);
      try {
        source.stop();
      } catch {
        // already stopped
      }
      try {
        meter?.stop();
      } catch {
        // already stopped
      }
      if (this.voice?.source === source) this.voice = null;
      if (this.s.health !== null) {
        this.s.health = null;
        this.again = true;
      }
    };
  }
}
