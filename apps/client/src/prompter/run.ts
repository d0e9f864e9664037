// The prompter run: one take of one script, from idle through the countdown to
// live reading, pauses and the end. It owns the cursor (a token index) and moves
// it at a fixed pace (auto) or by the voice follower fed by a word source
// (voice), with the pace meter and voice health keeping the text moving when the
// voice is lost. Every timer it runs is tied to the state that started it and is
// rebuilt or dropped whenever that state changes (see `reconcile`).

import { reportTakeUsage } from "../account/auth";
import { keepAwake as platformKeepAwake } from "../lib/platform";
import { countScript, tokenizeScript, type ScriptToken, type TokenizedScript } from "../lib/script";
import { sharedAudioContext, startSpeechWorker } from "../lib/speech/engine";
import { hasWebSpeech } from "../lib/speech/sources";
import { askMicrophone, createWordSource, type SpeechEngine } from "../lib/speech/wordSource";
import { VOICE_PACK_IN_BUILD } from "../lib/speech/packBuild";
import { readStored } from "../lib/stored";
import type { PrompterMode, PrompterPhase } from "../link/messages";
import { RESUME_KEY, isResumeValid, readMicPermission, readTabletSettings, storeMicPermission } from "../tablet/store";
import { writeResumeRecord, type ResumeRecord } from "../tablet/store";
import { Effects, holdAwake } from "./effects";
import { CONTROLS_HIDE_MS, COUNTDOWN_MS, END_TO_IDLE_MS, MIC_ANSWER_OUTCOMES, PAUSE_MOVE_ON_MS, RESUME_WRITE_MS } from "./runTypes";
import { PACE_MAX, PACE_MIN, PACE_STEP, SIZE_MAX, SIZE_MIN, SIZE_STEP, WIDTH_STEPS } from "./runTypes";
import type { PrompterNotice, RunEnvironment, RunOptions, RunScript, RunServices, RunState } from "./runTypes";
import { VoiceStretch } from "./voiceStretch";

export * from "./runTypes";
export type { MicAnswer, SpeechEngine, WordSource, WordSourceHooks } from "../lib/speech/wordSource";
export type { ResumeRecord } from "../tablet/store";
export { NO_MICROPHONE } from "../lib/speech/wordSource";
export { askMicrophone, createWordSource };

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

const RUNNING: ReadonlySet<PrompterPhase> = new Set<PrompterPhase>(["countdown", "live", "paused"]);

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
  private readonly effects = new Effects(() => this.reconcile());
  private active = false;
  private voice: VoiceStretch | null = null;
  private lastWordAt = 0;
  private endTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(script: RunScript, options: RunOptions) {
    const { settings, phone } = options;
    this.services = { ...defaultServices, ...options.services };
    this.env = {
      flags: { webSpeech: false, simulatedVoice: false },
      packStatus: "unknown",
      packInBuild: VOICE_PACK_IN_BUILD,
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
    const mode = settings.mode === "auto" || !this.voiceAvailable ? "auto" : "voice";
    let notice: PrompterNotice | null = null;
    if (record) notice = "recovered";
    else if (readMicPermission() === "denied" && mode === "voice") notice = "mic-denied";

    this.s = {
      phase: record ? "paused" : "idle",
      cursor,
      mode,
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

  // ---------------------------------------------------------------- inputs

  /** Starts the run's timers; `deactivate` drops them all (the screen closing). */
  activate(): void {
    if (this.active) return;
    this.active = true;
    this.effects.settle();
  }

  deactivate(): void {
    if (!this.active) return;
    // The latest place, so a take left mid-way resumes exactly there.
    if (RUNNING.has(this.s.phase)) this.writeResume();
    this.active = false;
    this.effects.stopAll();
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
    if (!this.voiceAvailable && this.s.mode === "voice" && !RUNNING.has(this.s.phase)) this.s.mode = "auto";
    this.changed();
  }

  /** Voice following can happen here at all: the build has the model, or a developer engine is on. */
  get voiceAvailable(): boolean {
    const { flags, packInBuild } = this.env;
    return packInBuild || flags.simulatedVoice || (flags.webSpeech && this.services.hasWebSpeech());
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
        // A build without the speech model said so before Start; once it reads in Auto, saying it
        // again after the take would contradict the Auto a fresh session shows without it.
        s.notice = this.env.packInBuild ? "no-engine" : null;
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
    // Carrying on answers "picked up where you left off": the note has done its job.
    if (this.s.notice === "recovered") this.s.notice = null;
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
    this.voice?.setCursor(c);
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
    if (!this.voiceAvailable) {
      // Nothing to follow a voice with: stay in Auto and say why.
      this.s.notice = "no-engine";
      return this.changed();
    }
    if (readMicPermission() === "denied") {
      const answer = await this.services.askMicrophone();
      const outcome = MIC_ANSWER_OUTCOMES[answer];
      storeMicPermission(outcome.stored);
      if (answer === "missing") {
        this.s.engineFailure = outcome.failure;
        this.s.notice = outcome.notice;
      }
      if (answer !== "granted") return this.changed();
    }
    this.s.notice = null;
    this.s.mode = "voice";
    this.changed();
  }

  /** The microphone dialog's "Allow microphone". */
  async allowMicrophone(): Promise<void> {
    if (this.s.engine === "sherpa") this.services.touchAudio();
    const answer = await this.services.askMicrophone();
    const outcome = MIC_ANSWER_OUTCOMES[answer];
    this.s.dialog = null;
    storeMicPermission(outcome.stored);
    if (answer === "granted") return this.beginCountdown();
    this.s.mode = "auto";
    this.s.notice = outcome.notice;
    if (outcome.failure) this.s.engineFailure = outcome.failure;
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
    if (mode === "voice" && !this.voiceAvailable) {
      // Nothing to follow a voice with, as at Start: keep the mode it has and say why.
      this.s.notice = "no-engine";
      return this.changed();
    }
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
    this.effects.settle();
    this.snap = { ...this.s };
    for (const cb of [...this.listeners]) cb();
  }

  /** An effect that runs only while the screen is open. */
  private effect(name: string, key: string | null, setup: () => () => void): void {
    this.effects.use(name, this.active ? key : null, setup);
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

    this.effect("awake", s.phase === "countdown" || live ? "on" : null, () => holdAwake(this.services.keepAwake));

    this.effect("warm", s.engine === "sherpa" && s.mode === "voice" ? "warm" : null, () => {
      this.services.warmUp();
      return () => {};
    });
  }

  private startVoice(engine: SpeechEngine): () => void {
    this.lastWordAt = Date.now();
    const voice = new VoiceStretch(
      {
        engine,
        tokens: this.tok.tokens,
        wordsBefore: this.before,
        cursor: this.s.cursor,
        language: this.env.language,
        defaultWpm: readTabletSettings().defaultWpm,
        createSource: this.services.createSource,
      },
      {
        heard: (at) => {
          this.lastWordAt = at;
        },
        cursor: (c) => {
          if (c === this.s.cursor) return;
          this.s.cursor = c;
          this.changed();
        },
        micDenied: () => {
          storeMicPermission("denied");
          this.s.mode = "auto";
          this.s.notice = "mic-denied";
          this.changed();
        },
        failed: (message) => {
          this.s.engineFailure = message;
          this.s.mode = "auto";
          this.s.notice = engine === "sherpa" ? "engine-failed" : "no-engine";
          this.changed();
        },
        health: (state, assistWpm) => {
          if (assistWpm !== null) this.s.assistWpm = assistWpm;
          this.s.health = state;
          this.changed();
        },
      },
    );
    this.voice = voice;
    return () => {
      voice.stop();
      if (this.voice === voice) this.voice = null;
      if (this.s.health !== null) {
        this.s.health = null;
        this.effects.requestRound();
      }
    };
  }
}
