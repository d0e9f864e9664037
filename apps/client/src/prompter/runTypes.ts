// The prompter run's shapes and timings: its state, options, environment and
// the services it calls outside itself.
import { NO_MICROPHONE, type MicAnswer, type SpeechEngine, type createWordSource } from "../lib/speech/wordSource";
import type { VoicePackStatus } from "../lib/speech/voicePack";
import type { PrompterMode, PrompterPhase } from "../link/messages";
import type { MicPermission, TabletSettings } from "../tablet/store";
import type { VoiceHealth } from "./pace";
import type { FontId } from "./PrompterView";

export type PrompterNotice = "recovered" | "mic-denied" | "no-engine" | "engine-failed";

export const COUNTDOWN_MS = 3000;
export const CONTROLS_HIDE_MS = 1500;
export const END_TO_IDLE_MS = 1000;
export const PAUSE_MOVE_ON_MS = 2500;
export const RESUME_WRITE_MS = 1000;

export const PACE_STEP = 10;
export const PACE_MIN = 80;
export const PACE_MAX = 260;
export const SIZE_STEP = 2;
export const SIZE_MIN = 24;
export const SIZE_MAX = 96;
export const WIDTH_STEPS = [60, 70, 80, 90, 100] as const;

export interface RunEnvironment {
  flags: { webSpeech: boolean; simulatedVoice: boolean };
  packStatus: VoicePackStatus["status"];
  /** The build carries the speech model (without it only a developer engine can follow a voice). */
  packInBuild: boolean;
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

export interface MicAnswerOutcome {
  stored: MicPermission;
  notice: PrompterNotice | null;
  failure: string | null;
}

/** What each answer to the microphone question leaves behind. */
export const MIC_ANSWER_OUTCOMES: Readonly<Record<MicAnswer, MicAnswerOutcome>> = {
  granted: { stored: "granted", notice: null, failure: null },
  denied: { stored: "denied", notice: "mic-denied", failure: null },
  // No microphone at all: nothing was refused, so nothing is remembered as refused.
  missing: { stored: "unknown", notice: "engine-failed", failure: NO_MICROPHONE },
};
