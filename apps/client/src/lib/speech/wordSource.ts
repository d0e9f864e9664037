// The word sources the prompter can follow (speech engine, browser recogniser,
// simulated speaker) behind one shape, and the microphone question before them.
import type { ScriptToken } from "../script";
import { SpeechEngineSource } from "./engine";
import { MicMeter } from "./micCheck";
import { SimulatedSpeaker, WebSpeechSource, probeMicPermission } from "./sources";

export type SpeechEngine = "sherpa" | "webspeech" | "simulated";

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
