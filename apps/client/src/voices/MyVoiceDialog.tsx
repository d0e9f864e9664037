// The My voice dialog: the only way a cloned voice is made. Records a consent
// line and a passage, checks the consent on the device, makes the voice,
// plays it back and keeps it only when asked; also shows, plays and deletes
// an existing voice and removes the engine download.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFocusTrap } from "../lib/focusTrap";
import { readStored, writeStored } from "../lib/stored";
import { transcribeSamples } from "../lib/speech/engine";
import {
  checkGraphicsChip,
  engineDownloadMb,
  loadMyVoiceEngine,
  removeMyVoiceEngine,
  type GraphicsCheck,
} from "./cloneClient";
import { consentLine, matchConsent } from "./consent";
import { makeMyVoice, speakInMyVoice } from "./myVoice";
import { decodeToMono, speechSeconds } from "./myVoiceAudio";
import { deleteMyVoice, saveMyVoice, type MyVoiceProfile } from "./myVoiceStore";
import { useMyVoice } from "./useMyVoice";
import { canStop, startVoiceRecording, type RecordingMeter, type VoiceRecording } from "./voiceRecording";
import { encodeWav } from "./wav";
import type { ProgressReport } from "./voices";
import "./myVoice.css";

export type MyVoiceStep = "have" | "intro" | "record" | "checking" | "listen";

export const MY_VOICE_NAME_KEY = "norvela.myVoiceName";
export const READING_PASSAGE =
  "Start small, with one short video you would like to watch yourself. " +
  "Try one thing today, even if it feels a little awkward. " +
  "When it works, do a little more of it tomorrow. " +
  "When it doesn’t, change just one thing and try again. " +
  "Good work grows one honest take at a time.";
export const TEST_SENTENCE =
  "This is my Norvela voice. I can fix a word, or read a whole voice-over, without recording it again.";
/** Seconds of speech a recording needs. */
export const MIN_SPEECH = 8;
const SEARCHED_WORDS = 40;
const STORED_WORDS = 20;

const TOO_SHORT = "That was too short. Read the consent line and the whole passage, then tap Stop.";
const NOT_HEARD =
  "Norvela didn’t clearly hear the consent line. Read it out at the start, then the passage, and try again.";
const DOWNLOAD_FAILED = "The voice engine couldn’t be downloaded. Check your connection and try again.";
const DELETE_QUESTION = "Delete your voice from this device? Voice-overs you already made are kept.";

function messageOf(err: unknown, fallback: string): string {
  return (err instanceof Error && err.message) || fallback;
}

function ProgressLine({ report, className }: { report: ProgressReport; className: string }) {
  return (
    <div className={className}>
      <span>{report.label}</span>
      <progress max={1} value={report.fraction ?? undefined} />
    </div>
  );
}

export function MyVoiceDialog({ onClose }: { onClose: () => void }) {
  const stored = useMyVoice();
  const [check, setCheck] = useState<GraphicsCheck | null>(null);
  const [step, setStep] = useState<MyVoiceStep | null>(null);
  const [name, setName] = useState(() => readStored(MY_VOICE_NAME_KEY, ""));
  const [engine, setEngine] = useState<ProgressReport | null>(null);
  const [engineReady, setEngineReady] = useState(false);
  const [busy, setBusy] = useState<ProgressReport | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [made, setMade] = useState<MyVoiceProfile | null>(null);
  const [meter, setMeter] = useState<RecordingMeter | null>(null);
  const [sound, setSound] = useState<string | null>(null);
  const alive = useRef(true);
  const recording = useRef<VoiceRecording | null>(null);
  const soundRef = useRef<string | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel);

  useEffect(() => {
    alive.current = true;
    void checkGraphicsChip().then((c) => alive.current && setCheck(c));
    return () => {
      alive.current = false;
      // Leaving stops a running recording and releases the microphone.
      void recording.current?.stop();
      if (soundRef.current) URL.revokeObjectURL(soundRef.current);
    };
  }, []);

  useEffect(() => {
    if (step === null && stored !== undefined) setStep(stored ? "have" : "intro");
  }, [stored, step]);

  const showSound = useCallback((blob: Blob) => {
    const url = URL.createObjectURL(blob);
    if (soundRef.current) URL.revokeObjectURL(soundRef.current);
    soundRef.current = url;
    setSound(url);
  }, []);

  const startEngine = useCallback(() => {
    if (engineReady) return;
    setEngine({ label: "Getting the voice engine ready…", fraction: null });
    loadMyVoiceEngine((p) => alive.current && setEngine(p)).then(
      () => {
        if (!alive.current) return;
        setEngine(null);
        setEngineReady(true);
      },
      (err) => {
        if (!alive.current) return;
        setEngine(null);
        setError(messageOf(err, DOWNLOAD_FAILED));
      },
    );
  }, [engineReady]);

  const speakTest = useCallback(
    async (profile: Pick<MyVoiceProfile, "voice">) => {
      setBusy({ label: "Speaking in your voice…", fraction: null });
      setError("");
      try {
        const out = await speakInMyVoice(profile, TEST_SENTENCE, (p) => alive.current && setBusy(p));
        if (alive.current) showSound(encodeWav(out.samples, out.rate));
      } catch (err) {
        if (alive.current) setError(messageOf(err, "Your voice couldn’t be played."));
      } finally {
        if (alive.current) setBusy(null);
      }
    },
    [showSound],
  );

  const checkRecording = useCallback(
    async (file: Blob) => {
      setStep("checking");
      setError("");
      let waitingForEngine = false;
      try {
        setBusy({ label: "Checking the consent line…", fraction: null });
        const [at16, at24] = await Promise.all([decodeToMono(file, 16_000), decodeToMono(file, 24_000)]);
        if (speechSeconds(at24, 24_000) < MIN_SPEECH) throw new Error(TOO_SHORT);
        const words = await transcribeSamples(at16, 16_000);
        if (!matchConsent(words.slice(0, SEARCHED_WORDS)).ok) throw new Error(NOT_HEARD);
        if (!alive.current) return;
        setBusy({ label: "Waiting for the voice engine to finish downloading…", fraction: null });
        waitingForEngine = true;
        await loadMyVoiceEngine((p) => alive.current && setEngine(p));
        waitingForEngine = false;
        if (!alive.current) return;
        setEngine(null);
        setEngineReady(true);
        setBusy({ label: "Making your voice…", fraction: null });
        const { voice, sample } = await makeMyVoice(at24);
        if (!alive.current) return;
        const profile: MyVoiceProfile = {
          name: name.trim(),
          createdAt: Date.now(),
          consentHeard: words.slice(0, STORED_WORDS).join(" "),
          sample,
          voice,
          engine: "chatterbox-turbo",
        };
        setMade(profile);
        setBusy(null);
        setStep("listen");
        void speakTest(profile);
      } catch (err) {
        if (!alive.current) return;
        setBusy(null);
        // A download still running in the background keeps its progress line.
        if (waitingForEngine) setEngine(null);
        setError(messageOf(err, waitingForEngine ? DOWNLOAD_FAILED : "Something went wrong. Try again."));
        setStep("record");
      }
    },
    [name, speakTest],
  );

  const record = useCallback(async () => {
    setError("");
    let rec: VoiceRecording;
    try {
      rec = await startVoiceRecording((m) => alive.current && setMeter(m));
    } catch (err) {
      setError(messageOf(err, "Something went wrong. Try again."));
      return;
    }
    if (!alive.current) {
      void rec.stop();
      return;
    }
    recording.current = rec;
    setMeter({ seconds: 0, level: 0 });
    const file = await rec.done;
    recording.current = null;
    if (!alive.current) return;
    setMeter(null);
    void checkRecording(file);
  }, [checkRecording]);

  const start = () => {
    const trimmed = name.trim();
    writeStored(MY_VOICE_NAME_KEY, trimmed);
    setName(trimmed);
    setError("");
    setStep("record");
    startEngine();
  };

  const keep = async () => {
    if (!made) return;
    setBusy({ label: "Keeping your voice…", fraction: null });
    try {
      await saveMyVoice(made);
      onClose();
    } catch (err) {
      setBusy(null);
      setError(messageOf(err, "Something went wrong. Try again."));
    }
  };

  const remove = async () => {
    if (!window.confirm(DELETE_QUESTION)) return;
    setBusy({ label: "Deleting your voice…", fraction: null });
    try {
      await deleteMyVoice();
      onClose();
    } catch (err) {
      setBusy(null);
      setError(messageOf(err, "Something went wrong. Try again."));
    }
  };

  const freeSpace = async () => {
    setBusy({ label: "Removing the voice engine download…", fraction: null });
    setNotice("");
    setError("");
    try {
      await removeMyVoiceEngine();
      setEngineReady(false);
      setNotice("The voice engine download was removed. It downloads again when you next use your voice.");
    } catch (err) {
      setError(messageOf(err, "Something went wrong. Try again."));
    } finally {
      setBusy(null);
    }
  };

  const locked = meter !== null || step === "checking" || busy !== null;
  const close = () => {
    if (!locked) onClose();
  };
  const isBusy = busy !== null;

  let body: React.ReactNode = null;
  if (check && !check.ok) {
    body = (
      <>
        <p className="mv-reason">{check.reason}</p>
        <p className="mv-note">Your voice is copied on your own computer, so it needs a graphics chip that your browser can use.</p>
      </>
    );
  } else if (step === "have" && stored) {
    const madeOn = new Date(stored.createdAt).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
    body = (
      <>
        <p className="mv-text">
          {"Your voice is set up" + (stored.name ? " for " + stored.name : "") + ", made " + madeOn + ". Pick "}
          <b>My voice</b>
          {" when you add a voice-over."}
        </p>
        <div className="mv-row">
          <button type="button" className="st-btn" disabled={isBusy} onClick={() => void speakTest(stored)}>
            ▶ Listen
          </button>
          <button
            type="button"
            className="st-btn"
            disabled={isBusy}
            onClick={() => {
              setMade(null);
              setError("");
              setStep("intro");
            }}
          >
            Record again
          </button>
          <button type="button" className="st-btn st-btn-danger" disabled={isBusy} onClick={() => void remove()}>
            Delete my voice
          </button>
        </div>
        <button type="button" className="mv-link" disabled={isBusy} onClick={() => void freeSpace()}>
          Free up space (remove the voice engine download)
        </button>
        {notice && (
          <p className="mv-note" role="status">
            {notice}
          </p>
        )}
      </>
    );
  } else if (step === "intro") {
    body = (
      <>
        <p className="mv-text">
          Read a short consent line and a passage aloud (about 30 seconds). Norvela makes a copy of your voice on this
          computer, so voice-overs can be read in your own voice.
        </p>
        <ul className="mv-list">
          <li>Your own voice only: it’s made from you reading live, starting with your consent.</li>
          <li>It stays on this device. Nothing is uploaded, and you can delete it at any time.</li>
          <li>Speech made with it is marked as AI on your timeline.</li>
          <li>
            {"The voice engine downloads once (" +
              (check ? String(engineDownloadMb(check)) : "…") +
              " MB). It works best on a computer with a good graphics chip."}
          </li>
        </ul>
        <label className="mv-name">
          <span>Your name (for the consent line)</span>
          <input
            type="text"
            maxLength={60}
            placeholder="e.g. Sam"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <div className="mv-row">
          <button type="button" className="st-btn st-btn-primary" disabled={!check || !name.trim()} onClick={start}>
            Start
          </button>
        </div>
      </>
    );
  } else if (step === "record" || step === "checking") {
    body = (
      <>
        <p className="mv-text">Somewhere quiet, in your normal speaking voice, read both of these out:</p>
        <div className="mv-script">
          <div className="mv-script-label">1 · CONSENT</div>
          <p className="mv-consent">{consentLine(name)}</p>
          <div className="mv-script-label">2 · PASSAGE</div>
          <p className="mv-passage">{READING_PASSAGE}</p>
        </div>
        {step === "checking" ? (
          busy && <ProgressLine report={busy} className="mv-busy" />
        ) : meter ? (
          <div className="mv-row mv-recording">
            <span className="mv-dot" aria-hidden="true" />
            <span className="mv-seconds">{Math.floor(meter.seconds)}s</span>
            <span className="mv-level" role="meter" aria-label="Level" aria-valuemin={0} aria-valuemax={1} aria-valuenow={meter.level}>
              <span style={{ width: `${Math.round(meter.level * 100)}%` }} />
            </span>
            <button type="button" className="st-btn" disabled={!canStop(meter.seconds)} onClick={() => void recording.current?.stop()}>
              Stop
            </button>
          </div>
        ) : (
          <div className="mv-row">
            <button type="button" className="st-btn st-btn-primary" onClick={() => void record()}>
              ● Record
            </button>
          </div>
        )}
      </>
    );
  } else if (step === "listen" && made) {
    body = (
      <>
        <p className="mv-text">
          Here’s your voice reading a test line. Keep it if it sounds like you; record again if not (a quieter room helps).
        </p>
        <div className="mv-row">
          <button type="button" className="st-btn st-btn-primary" disabled={isBusy} onClick={() => void keep()}>
            Keep my voice
          </button>
          <button type="button" className="st-btn" disabled={isBusy} onClick={() => void speakTest(made)}>
            ▶ Play again
          </button>
          <button
            type="button"
            className="st-btn"
            disabled={isBusy}
            onClick={() => {
              setMade(null);
              setError("");
              setStep("record");
            }}
          >
            Record again
          </button>
        </div>
      </>
    );
  }

  const playerShown = sound && (step === "listen" || step === "have") && !(check && !check.ok);
  const busyShown = busy && step !== "checking" && !(check && !check.ok);

  return (
    <div className="st-modal-back" onClick={(e) => e.target === e.currentTarget && close()}>
      <div ref={panel} className="st-modal mv-dialog" role="dialog" aria-modal="true" aria-label="My voice" data-step={step ?? ""}>
        <div className="st-modal-head">
          <h2>My voice</h2>
          {!locked && (
            <button type="button" className="mv-link" onClick={close}>
              Close
            </button>
          )}
        </div>
        {body}
        {busyShown && <ProgressLine report={busy} className="mv-busy" />}
        {playerShown && <audio className="mv-player" src={sound} controls autoPlay />}
        {error && (
          <p className="mv-error" role="alert">
            {error}
          </p>
        )}
        {engine && step !== "have" && !(check && !check.ok) && <ProgressLine report={engine} className="mv-engine" />}
      </div>
    </div>
  );
}
