// The ten stock voices and the records every voice job shares.

/** The user's own cloned voice. */
export const MY_VOICE_ID = "me";

export type StockVoiceId =
  | "af_heart"
  | "af_bella"
  | "af_nicole"
  | "am_michael"
  | "am_fenrir"
  | "am_puck"
  | "bf_emma"
  | "bf_isabella"
  | "bm_george"
  | "bm_fable";

export type VoiceId = StockVoiceId | typeof MY_VOICE_ID;

export interface AiVoice {
  id: StockVoiceId;
  name: string;
  accent: "American" | "British";
  gender: "female" | "male";
}

/** Mono samples with their rate (24,000 for every voice). */
export interface SpeechSamples {
  samples: Float32Array;
  rate: number;
}

/** A step of a long voice job: the sentence to show and how far it is (null while unknown). */
export interface ProgressReport {
  label: string;
  fraction: number | null;
}

export type ProgressCallback = (report: ProgressReport) => void;

export const aiVoices: readonly AiVoice[] = [
  { id: "af_heart", name: "Heart", accent: "American", gender: "female" },
  { id: "af_bella", name: "Bella", accent: "American", gender: "female" },
  { id: "af_nicole", name: "Nicole", accent: "American", gender: "female" },
  { id: "am_michael", name: "Michael", accent: "American", gender: "male" },
  { id: "am_fenrir", name: "Fenrir", accent: "American", gender: "male" },
  { id: "am_puck", name: "Puck", accent: "American", gender: "male" },
  { id: "bf_emma", name: "Emma", accent: "British", gender: "female" },
  { id: "bf_isabella", name: "Isabella", accent: "British", gender: "female" },
  { id: "bm_george", name: "George", accent: "British", gender: "male" },
  { id: "bm_fable", name: "Fable", accent: "British", gender: "male" },
];

/** Samples a second of every voice. */
export const VOICE_RATE = 24_000;
