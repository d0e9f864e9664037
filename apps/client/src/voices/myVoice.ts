// Making a voice from a recording and speaking text in it, through the
// cloning worker.
import { cloneRequest, loadMyVoiceEngine, type EncodeResult, type SpeakResult } from "./cloneClient";
import { normalisePeak, trimSilence } from "./myVoiceAudio";
import type { MyVoiceProfile, SerializedTensors } from "./myVoiceStore";
import { splitForSpeech } from "./phonemes";
import { encodeWav } from "./wav";
import { VOICE_RATE, type ProgressCallback, type SpeechSamples } from "./voices";

/** Longest sample kept for the voice: 20 s. */
export const MAX_SAMPLE = 20 * VOICE_RATE;
/** Longest chunk spoken in one request. */
export const MY_VOICE_CHUNK_CHARS = 220;
/** Silence between chunks: 0.2 s. */
export const MY_VOICE_PAUSE = 4_800;

/** The product word as it should be said, whatever its case; longer words are left alone. */
export function sayProductWord(text: string): string {
  return text.replace(/\bnorvela\b/gi, "Nor-vella");
}

/** Trims the recording, keeps its last 20 s as the sample file and encodes the voice. */
export async function makeMyVoice(samples: Float32Array): Promise<{ voice: SerializedTensors; sample: Blob }> {
  let kept = trimSilence(samples, VOICE_RATE, 0.015);
  if (kept.length > MAX_SAMPLE) kept = kept.slice(kept.length - MAX_SAMPLE);
  const sample = encodeWav(kept, VOICE_RATE);
  const copy = kept.slice();
  const { voice } = await cloneRequest<EncodeResult>("encode", { samples: copy }, [copy.buffer]);
  return { voice, sample };
}

/** Reads text in the profile's voice, chunk by chunk, joined with short pauses and scaled to one peak. */
export async function speakInMyVoice(
  profile: Pick<MyVoiceProfile, "voice">,
  text: string,
  onProgress?: ProgressCallback,
  exaggeration = 0.5,
): Promise<SpeechSamples> {
  await loadMyVoiceEngine(onProgress);
  const chunks = splitForSpeech(sayProductWord(text), MY_VOICE_CHUNK_CHARS);
  const n = chunks.length;
  const pieces: Float32Array[] = [];
  for (let i = 0; i < n; i++) {
    onProgress?.({ label: n > 1 ? `Speaking part ${i + 1} of ${n} in your voice` : "Speaking in your voice", fraction: i / n });
    const { samples } = await cloneRequest<SpeakResult>("speak", { text: chunks[i], voice: profile.voice, exaggeration });
    pieces.push(trimSilence(samples, VOICE_RATE, 0.01));
    if (i < n - 1) pieces.push(new Float32Array(MY_VOICE_PAUSE));
  }
  const joined = new Float32Array(pieces.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of pieces) {
    joined.set(p, at);
    at += p.length;
  }
  onProgress?.({ label: "Done", fraction: 1 });
  return { samples: normalisePeak(joined), rate: VOICE_RATE };
}
