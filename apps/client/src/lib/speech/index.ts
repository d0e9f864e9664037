// The voice road in one import: speech engine host, voice pack, word sources
// and the microphone check.
export {
  EngineError,
  MicDeniedError,
  SpeechEngineSource,
  releaseSharedAudioContext,
  sharedAudioContext,
  startSpeechWorker,
  transcribeSamples,
  type SpeechEngineHandlers,
} from "./engine";
export {
  VOICE_CACHE,
  VOICE_PACK_BASE,
  VOICE_PACK_ID,
  checkVoicePack,
  downloadVoicePack,
  getVoicePackStatus,
  loadVoicePackFiles,
  removeVoicePack,
  sha256Hex,
  subscribeVoicePack,
  useVoicePackStatus,
  type VoicePackEntry,
  type VoicePackFile,
  type VoicePackManifest,
  type VoicePackStatus,
} from "./voicePack";
export { SimulatedSpeaker, WebSpeechSource, hasWebSpeech, probeMicPermission } from "./sources";
export { MicMeter, micVerdict, levelBarPercent, type MicVerdict } from "./micCheck";
export { connectRecording, type HeardWordsSink } from "./recordingLink";
export type { SpeechWorkerMessage } from "./protocol";
export { recognizerConfig, wordTimes } from "./workerCore";
export { VoicePackCard } from "./VoicePackCard";
export { MicCheckRow } from "./MicCheckRow";
