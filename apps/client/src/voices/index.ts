// The voices module, loaded on first use: text to phonemes, the stock voices
// and the WAV writer.
export { aiVoices, MY_VOICE_ID, VOICE_RATE } from "./voices";
export type { AiVoice, ProgressCallback, ProgressReport, SpeechSamples, StockVoiceId, VoiceId } from "./voices";
export { speakWithVoice } from "./speak";
export { encodeWav } from "./wav";
export { pronunciationOverrides, loadPronunciations } from "./pronunciations";
export {
  arpabetPhonemes,
  arpabetToPhonemes,
  numberToWords,
  yearToWords,
  spellByRules,
  textToPhonemes,
  splitForSpeech,
} from "./phonemes";
export type { PronunciationLookup } from "./phonemes";
