// The voice-over dialog: typed text read by a stock voice or the user's own, heard first if wanted,
// then stored and handed to the editor as a voice-over.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { putStudioFile, type VoiceOver } from "../../record/studioDb";
import { useMyVoice } from "../../voices/useMyVoice";
import { loadMyVoice } from "../../voices/myVoiceStore";
import { aiVoices, MY_VOICE_ID, type ProgressReport, type SpeechSamples } from "../../voices/voices";
import { encodeWav } from "../../voices/wav";
import { DialogScrim } from "./DialogScrim";

const MyVoiceDialog = lazy(async () => ({ default: (await import("../../voices/MyVoiceDialog")).MyVoiceDialog }));

export const VOICE_FAILED = "The voice couldn’t be made. Check your connection and try again.";
export const SET_UP_FIRST = "Set up your voice first.";
export const MAX_VOICE_OVER_CHARS = 5000;
const SET_UP_OPTION = "setup";
const DEFAULT_VOICE = "af_heart";

interface Rendering {
  key: string;
  blob: Blob;
  seconds: number;
  url: string;
}

export const renderingKey = (voice: string, speed: number, text: string) => `${voice}|${speed}|${text.trim()}`;

const newId = () => crypto.randomUUID();

export function VoiceOverDialog(props: { at: number; editing?: VoiceOver | null; onAdd(v: VoiceOver): void; onClose(): void }) {
  const { editing } = props;
  const profile = useMyVoice();
  const [text, setText] = useState(editing?.text ?? "");
  const [voice, setVoice] = useState<string>(editing?.voice ?? DEFAULT_VOICE);
  const [speed, setSpeed] = useState(editing?.speed ?? 1);
  const [setupOpen, setSetupOpen] = useState(false);
  const [progress, setProgress] = useState<ProgressReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const last = useRef<Rendering | null>(null);
  const player = useRef<HTMLAudioElement>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (last.current) URL.revokeObjectURL(last.current.url);
      last.current = null;
    };
  }, []);

  const trimmed = text.trim();
  const working = progress !== null;
  const mine = voice === MY_VOICE_ID;

  const render = async (): Promise<Rendering | null> => {
    const key = renderingKey(voice, speed, text);
    if (last.current?.key === key) return last.current;
    setError(null);
    setProgress({ label: "Getting the voice ready…", fraction: null });
    const report = (r: ProgressReport) => alive.current && setProgress(r);
    try {
      let speech: SpeechSamples;
      if (mine) {
        const stored = profile ?? (await loadMyVoice());
        if (!stored) {
          setError(SET_UP_FIRST);
          return null;
        }
        const { speakInMyVoice } = await import("../../voices/myVoice");
        speech = await speakInMyVoice(stored, trimmed, report);
      } else {
        const { speakWithVoice } = await import("../../voices/speak");
        speech = await speakWithVoice(trimmed, voice, speed, report);
      }
      const blob = encodeWav(speech.samples, speech.rate);
      const made: Rendering = { key, blob, seconds: speech.samples.length / speech.rate, url: URL.createObjectURL(blob) };
      if (last.current) URL.revokeObjectURL(last.current.url);
      last.current = made;
      return made;
    } catch (err) {
      if (alive.current) setError((err instanceof Error && err.message) || VOICE_FAILED);
      return null;
    } finally {
      if (alive.current) setProgress(null);
    }
  };

  const listen = async () => {
    const made = await render();
    const audio = player.current;
    if (!made || !audio || !alive.current) return;
    audio.src = made.url;
    try {
      await audio.play();
    } catch {
      // A refused play (no sound device, autoplay rules) leaves the rendering for adding.
    }
  };

  const add = async () => {
    const made = await render();
    if (!made || !alive.current) return;
    const fileId = newId();
    try {
      await putStudioFile({ id: fileId, name: "voice-over.wav", type: "audio/wav", blob: made.blob });
    } catch (err) {
      setError((err instanceof Error && err.message) || VOICE_FAILED);
      return;
    }
    props.onAdd({
      id: editing?.id ?? newId(),
      fileId,
      text: trimmed,
      voice,
      speed,
      start: editing?.start ?? props.at,
      length: made.seconds,
    });
  };

  const pickVoice = (value: string) => {
    if (value === SET_UP_OPTION) setSetupOpen(true);
    else setVoice(value);
  };

  const setupClosed = async () => {
    setSetupOpen(false);
    const stored = await loadMyVoice().catch(() => null);
    if (!alive.current) return;
    if (stored) setVoice(MY_VOICE_ID);
    else setVoice((v) => (v === MY_VOICE_ID ? DEFAULT_VOICE : v));
  };

  const group = (accent: "American" | "British") => (
    <optgroup label={accent}>
      {aiVoices
        .filter((v) => v.accent === accent)
        .map((v) => (
          <option key={v.id} value={v.id}>{`${v.name} (${v.gender})`}</option>
        ))}
    </optgroup>
  );

  return (
    <>
      <DialogScrim title={editing ? "Edit voice-over" : "Add a voice-over"} label="Voice-over" busy={working} covered={setupOpen} onClose={props.onClose}>
        <div className="st-voice">
          <textarea
            aria-label="Voice-over text"
            placeholder="Type what the voice should say. Any length: it reads a sentence at a time."
            maxLength={MAX_VOICE_OVER_CHARS}
            value={text}
            autoFocus
            onChange={(e) => setText(e.target.value)}
          />
          <label>
            Voice
            <select value={voice} onChange={(e) => pickVoice(e.target.value)}>
              <optgroup label="Your voice">
                {profile ? <option value={MY_VOICE_ID}>My voice</option> : <option value={SET_UP_OPTION}>Set up my voice…</option>}
              </optgroup>
              {group("American")}
              {group("British")}
            </select>
          </label>
          {!mine && (
            <label>
              {`Speed ${speed.toFixed(2)}×`}
              <input
                type="range"
                min={0.75}
                max={1.25}
                step={0.05}
                value={speed}
                onChange={(e) => setSpeed(Math.round(Number(e.target.value) * 100) / 100)}
              />
            </label>
          )}
          {progress && (
            <div className="st-voice-progress">
              <div className="st-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round((progress.fraction ?? 0.05) * 100)}>
                <span style={{ width: `${(progress.fraction ?? 0.05) * 100}%` }} />
              </div>
              <p className="st-note">{progress.label}</p>
            </div>
          )}
          {error && (
            <p className="st-error" role="alert">
              {error}
            </p>
          )}
          <div className="st-voice-actions">
            <button type="button" disabled={!trimmed || working} onClick={() => void listen()}>
              ▶ Listen
            </button>
            <button type="button" className="st-go" disabled={!trimmed || working} onClick={() => void add()}>
              {editing ? "Replace" : "Add at playhead"}
            </button>
          </div>
          <p className="st-note">
            {mine
              ? "Read in your voice on this device, and marked as AI on your timeline. Change voice settings in My voice."
              : "Made on this device; your text isn’t sent anywhere. The first time, the voice model downloads once (about 90 MB)."}
          </p>
          {mine && profile && (
            <button type="button" className="st-link" onClick={() => setSetupOpen(true)}>
              My voice settings
            </button>
          )}
          <audio ref={player} hidden />
        </div>
      </DialogScrim>
      {setupOpen && (
        <Suspense fallback={null}>
          <MyVoiceDialog onClose={() => void setupClosed()} />
        </Suspense>
      )}
    </>
  );
}
