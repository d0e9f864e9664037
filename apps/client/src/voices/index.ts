// The voices module, loaded on first use: text to phonemes, the stock voices,
// My voice and the WAV writer.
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
export {
  checkGraphicsChip,
  cloneRequest,
  engineDownloadMb,
  loadMyVoiceEngine,
  removeMyVoiceEngine,
} from "./cloneClient";
export type { CloneReply, CloneRequest, EngineLoad, GraphicsCheck } from "./cloneClient";
export { decodeToMono, normalisePeak, speechSeconds, trimSilence } from "./myVoiceAudio";
export { makeMyVoice, speakInMyVoice } from "./myVoice";
// Profiles are stored only by the set-up dialog, after its consent check.
export { deleteMyVoice, loadMyVoice, onMyVoiceChange } from "./myVoiceStore";
export type { MyVoiceProfile, SerializedTensors } from "./myVoiceStore";
export { MyVoiceDialog } from "./MyVoiceDialog";
export { useMyVoice } from "./useMyVoice";
export { consentLine, matchConsent } from "./consent";
