// Speaking text in a stock voice: chunks of phonemes through the model,
// joined with short pauses.
import { splitForSpeech, textToPhonemes, type PronunciationLookup } from "./phonemes";
import { loadVoiceModel, type VoiceModel } from "./model";
import { loadPronunciations } from "./pronunciations";
import { loadVoiceStyle } from "./style";
import { VOICE_RATE, type ProgressCallback, type SpeechSamples } from "./voices";

/** Longest chunk a stock voice speaks in one call. */
export const CHUNK_CHARS = 280;
/** Silence between chunks: 0.25 s. */
export const PAUSE_SAMPLES = 6_000;

export interface SpeakerParts {
  loadModel(onProgress?: ProgressCallback): Promise<VoiceModel>;
  loadLookup(): Promise<PronunciationLookup>;
  loadStyle(voiceId: string): Promise<Float32Array>;
}

function throwIfAborted(signal?: AbortSignal): void {
  if (signal?.aborted) throw signal.reason ?? new DOMException("Stopped.", "AbortError");
}

/** The speaking call over the given loaders. */
export function makeSpeaker(parts: SpeakerParts) {
  return async function speak(
    text: string,
    voiceId: string,
    speed = 1,
    onProgress?: ProgressCallback,
    signal?: AbortSignal,
  ): Promise<SpeechSamples> {
    const [model, lookup, style] = await Promise.all([
      parts.loadModel(onProgress),
      parts.loadLookup(),
      parts.loadStyle(voiceId),
    ]);
    const chunks = splitForSpeech(text, CHUNK_CHARS);
    const pieces: Float32Array[] = [];
    for (let i = 0; i < chunks.length; i++) {
      throwIfAborted(signal);
      const n = chunks.length;
      onProgress?.({ label: n > 1 ? `Speaking part ${i + 1} of ${n}` : "Speaking", fraction: i / n });
      const phonemes = textToPhonemes(chunks[i], lookup);
      if (!phonemes) continue;
      pieces.push(await model.speak(phonemes, style, speed));
      if (i < n - 1) pieces.push(new Float32Array(PAUSE_SAMPLES));
    }
    throwIfAborted(signal);
    const samples = new Float32Array(pieces.reduce((sum, p) => sum + p.length, 0));
    let at = 0;
    for (const p of pieces) {
      samples.set(p, at);
      at += p.length;
    }
    onProgress?.({ label: "Done", fraction: 1 });
    return { samples, rate: VOICE_RATE };
  };
}

/** Reads text in one of the ten stock voices; fails with a message meant for the user. */
export const speakWithVoice = makeSpeaker({
  loadModel: loadVoiceModel,
  loadLookup: loadPronunciations,
  loadStyle: loadVoiceStyle,
});
