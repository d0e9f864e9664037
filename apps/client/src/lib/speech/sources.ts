// Word sources besides the on-device engine: the browser's own recogniser and
// a simulated speaker, both chosen through the developer flags; and the
// microphone permission probe.
import type { ScriptToken } from "../script";
import { EngineError, MicDeniedError } from "./errors";
import { splitWords } from "./workerCore";

export const WEB_SPEECH_MISSING = "Speech recognition is not available in this browser.";

interface RecognitionAlternative {
  transcript: string;
}
interface RecognitionResult {
  readonly isFinal: boolean;
  readonly length: number;
  [index: number]: RecognitionAlternative;
}
interface RecognitionResultEvent {
  readonly resultIndex: number;
  readonly results: { readonly length: number; [index: number]: RecognitionResult };
}
interface Recognition {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  onresult: ((e: RecognitionResultEvent) => void) | null;
  onerror: ((e: { error: string }) => void) | null;
  onend: (() => void) | null;
  start(): void;
  abort(): void;
}
type RecognitionConstructor = new () => Recognition;

function recognitionClass(): RecognitionConstructor | null {
  if (typeof window === "undefined") return null;
  const w = window as unknown as { SpeechRecognition?: RecognitionConstructor; webkitSpeechRecognition?: RecognitionConstructor };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

export function hasWebSpeech(): boolean {
  return recognitionClass() !== null;
}

export class WebSpeechSource {
  private recognition: Recognition | null = null;
  private active = false;
  private delivered: number[] = [];

  constructor(
    private readonly lang: string,
    private readonly onWords: (words: string[]) => void,
    private readonly onError: (error: MicDeniedError | EngineError) => void,
  ) {}

  start(): void {
    const Rec = recognitionClass();
    if (!Rec) throw new EngineError(WEB_SPEECH_MISSING);
    this.active = true;
    this.delivered = [];
    const rec = new Rec();
    rec.lang = this.lang;
    rec.continuous = true;
    rec.interimResults = true;
    rec.onresult = (e) => this.results(e);
    rec.onerror = (e) => {
      if (e.error === "not-allowed" || e.error === "service-not-allowed") {
        this.active = false;
        this.onError(new MicDeniedError(e.error));
      } else if (e.error !== "no-speech" && e.error !== "aborted") {
        this.onError(new EngineError(e.error));
      }
    };
    rec.onend = () => {
      if (!this.active || this.recognition !== rec) return;
      // Result numbering starts again with the new session.
      this.delivered = [];
      try {
        rec.start();
      } catch {
        // It may already be starting again.
      }
    };
    this.recognition = rec;
    rec.start();
  }

  private results(e: RecognitionResultEvent): void {
    for (let i = e.resultIndex; i < e.results.length; i++) {
      const result = e.results[i];
      const words = splitWords(result[0]?.transcript);
      const done = this.delivered[i] ?? 0;
      // An interim result holds back its last word, which may still change.
      const may = result.isFinal ? words.length : Math.max(done, words.length - 1);
      if (may > done) {
        this.onWords(words.slice(done, may));
        this.delivered[i] = may;
      }
    }
  }

  stop(): void {
    this.active = false;
    const rec = this.recognition;
    this.recognition = null;
    if (!rec) return;
    try {
      rec.abort();
    } catch {
      // already stopped
    }
  }
}

// ---------------------------------------------------------------- simulated speaker

export interface SpeakerClock {
  setTimeout(cb: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: SpeakerClock = {
  setTimeout: (cb, ms) => setTimeout(cb, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const SPEAKER_TIMING = {
  firstWordMs: 600,
  fillerMs: 380,
  restartMs: 700,
  wordMs: 260,
  wordJitterMs: 120,
  sentenceMs: 750,
  clauseMs: 450,
  paragraphMs: 1400,
  beforeDirectionMs: 900,
};

/** Reads the script aloud by itself, with human timing, fillers and one false start. */
export class SimulatedSpeaker {
  private timer: unknown = null;
  private restarted = false;
  private done = false;

  constructor(
    private readonly tokens: ScriptToken[],
    private position: number,
    private readonly onWords: (words: string[]) => void,
    private readonly random: () => number = Math.random,
    private readonly clock: SpeakerClock = realClock,
  ) {}

  start(): void {
    this.done = false;
    this.schedule(SPEAKER_TIMING.firstWordMs);
  }

  stop(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  setPosition(index: number): void {
    this.position = Math.max(0, Math.min(this.tokens.length, Math.floor(index)));
  }

  dropout(ms: number): void {
    this.stop();
    if (!this.done) this.schedule(ms);
  }

  private schedule(ms: number): void {
    this.stop();
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.step();
    }, ms);
  }

  private step(): void {
    while (this.position < this.tokens.length && this.tokens[this.position].isDir) this.position++;
    if (this.position >= this.tokens.length) {
      this.done = true;
      return;
    }
    const r = this.random();
    if (r < 0.03) {
      this.onWords(["um"]);
      this.schedule(SPEAKER_TIMING.fillerMs);
      return;
    }
    if (!this.restarted && this.position > 25 && r < 0.05) {
      this.restarted = true;
      this.position = Math.max(0, this.position - 4);
      this.onWords(["sorry"]);
      this.schedule(SPEAKER_TIMING.restartMs);
      return;
    }
    const token = this.tokens[this.position];
    this.onWords([token.text]);
    this.position++;
    const next = this.tokens[this.position];
    let pause = SPEAKER_TIMING.wordMs + this.random() * SPEAKER_TIMING.wordJitterMs;
    if (/[.!?]$/.test(token.text)) pause = SPEAKER_TIMING.sentenceMs;
    else if (/[,:;]$/.test(token.text)) pause = SPEAKER_TIMING.clauseMs;
    if (next && next.p !== token.p) pause = SPEAKER_TIMING.paragraphMs;
    if (next?.isDir) pause += SPEAKER_TIMING.beforeDirectionMs;
    this.schedule(pause);
  }
}

// ---------------------------------------------------------------- permission

export async function probeMicPermission(): Promise<"granted" | "denied"> {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((t) => t.stop());
    return "granted";
  } catch {
    return "denied";
  }
}
