// The prompter's recording hook: arming the camera and the screen, and a take
// that starts when the run goes live, pauses and resumes with it and is saved
// when the run ends or the page closes.

import { useCallback, useEffect, useRef, useState } from "react";
import { reportError } from "../frame/report";
import type { PrompterPhase, Script } from "../link/messages";
import {
  canRecord,
  canRecordScreen,
  closeRecordingStream,
  closeScreenStream,
  EMPTY_TAKE_TEXT,
  isRecording,
  NO_CAMERA_TEXT,
  onCameraLost,
  onTakeFailed,
  openCameraStream,
  openMicStream,
  openScreenStream,
  pauseRecording,
  readyNextTake,
  recordCursor,
  resumeRecording,
  ScreenShareCancelled,
  screenSurface,
  startRecording,
  stopRecording,
  watchCameraMissing,
  type ScreenSurface,
} from "./recorder";
import { cameraCrewNow } from "./takeSender";
import type { Take } from "./studioDb";

export const SCREEN_SURFACE_LABELS: Readonly<Record<ScreenSurface, string>> = Object.freeze({
  monitor: "WHOLE SCREEN",
  window: "WINDOW",
  browser: "TAB",
  unknown: "SCREEN",
});

export const SCREEN_LOST_TEXT = "Screen sharing stopped, so the take was ended and saved.";
export const CAMERA_LOST_TEXT = "The camera stopped, so the take was ended and saved.";
export const SAVE_FAILED_TEXT = "The recording couldn’t be saved. Check this device has space.";
/** A take the browser's recorder handed nothing for: there was nothing to save, whatever the space. */
export const NOTHING_RECORDED_TEXT =
  "Nothing was recorded in that take: this device’s recorder handed over no picture or sound. Try the take again.";

/** Bytes as "2.5 MB" above a million (whole above ten million), else whole "KB" (at least 1). */
export function formatSize(bytes: number): string {
  if (bytes > 1_000_000) {
    const mb = bytes / 1_000_000;
    return (bytes > 10_000_000 ? Math.round(mb).toString() : mb.toFixed(1)) + " MB";
  }
  return Math.max(1, Math.round(bytes / 1000)) + " KB";
}

export interface PrompterRecordingInput {
  phase: PrompterPhase;
  cursor: number;
  script: Script;
  onScreenLost: () => void;
}

export interface PrompterRecording {
  available: boolean;
  screenAvailable: boolean;
  on: boolean;
  screen: boolean;
  surface: ScreenSurface | null;
  armed: boolean;
  toggle: () => void;
  toggleScreen: () => void;
  stream: MediaStream | null;
  screenStream: MediaStream | null;
  error: string | null;
  clearError: () => void;
  saved: Take | null;
  dismissSaved: () => void;
  saving: boolean;
  /** This device has no camera: its device list names none, or the last open found none. */
  noCamera: boolean;
}

const message = (err: unknown): string => (err instanceof Error && err.message ? err.message : String(err));
/** Why a take that ended wasn't saved, as the user is told. */
const saveFailedText = (err: unknown): string =>
  err instanceof Error && err.message === EMPTY_TAKE_TEXT ? NOTHING_RECORDED_TEXT : SAVE_FAILED_TEXT;

export function usePrompterRecording(input: PrompterRecordingInput): PrompterRecording {
  const { phase, cursor, script } = input;
  // Asked once: probing the recorder's types is the page's first media use.
  const [available] = useState(canRecord);
  const [screenAvailable] = useState(canRecordScreen);
  const [on, setOn] = useState(false);
  const [screen, setScreen] = useState(false);
  const [surface, setSurface] = useState<ScreenSurface | null>(null);
  const [stream, setStream] = useState<MediaStream | null>(null);
  const [screenStream, setScreenStream] = useState<MediaStream | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<Take | null>(null);
  const [saving, setSaving] = useState(false);
  const [noCamera, setNoCamera] = useState(false);
  const armed = on || screen;

  const latest = useRef({ on, screen, script, cursor, onScreenLost: input.onScreenLost });
  latest.current = { on, screen, script, cursor, onScreenLost: input.onScreenLost };
  const mounted = useRef(true);

  const dropScreen = useCallback(() => {
    setScreen(false);
    setScreenStream(null);
    setSurface(null);
  }, []);

  const disarmCamera = useCallback(() => {
    closeRecordingStream();
    setStream(null);
    setOn(false);
    if (latest.current.screen) {
      openMicStream().catch((err) => {
        setError(message(err));
        closeScreenStream();
        dropScreen();
      });
    }
  }, [dropScreen]);

  const toggle = useCallback(() => {
    setError(null);
    if (isRecording()) return;
    if (latest.current.on) {
      disarmCamera();
      return;
    }
    openCameraStream().then(
      (s) => {
        setStream(s);
        setOn(true);
        setNoCamera(false);
        // The first take's sound gets going now, so it hears from the moment the take goes live.
        readyNextTake();
      },
      (err) => {
        setError(message(err));
        if (message(err) === NO_CAMERA_TEXT) setNoCamera(true);
        // The camera ask let go of the voice; a screen take still needs it.
        if (latest.current.screen) openMicStream().catch(() => {});
      },
    );
  }, [disarmCamera]);

  const toggleScreen = useCallback(() => {
    setError(null);
    if (isRecording()) return;
    const { on: withCamera, screen: wasOn } = latest.current;
    if (wasOn) {
      closeScreenStream();
      dropScreen();
      if (!withCamera) closeRecordingStream();
      return;
    }
    const ended = () => {
      dropScreen();
      if (isRecording()) {
        setError(SCREEN_LOST_TEXT);
        latest.current.onScreenLost();
      }
    };
    void (async () => {
      try {
        const s = await openScreenStream(ended);
        if (!latest.current.on) await openMicStream();
        setScreenStream(s);
        setSurface(screenSurface());
        setScreen(true);
      } catch (err) {
        closeScreenStream();
        if (!(err instanceof ScreenShareCancelled)) setError(message(err));
      }
    })();
  }, [dropScreen]);

  // A take the recorder had to end (slices it couldn't write piled up) shows the
  // save failure at once; the run goes on without a new take until it ends.
  const failedRun = useRef(false);
  useEffect(
    () =>
      onTakeFailed(() => {
        failedRun.current = true;
        if (mounted.current) setError(SAVE_FAILED_TEXT);
      }),
    [],
  );

  // A camera that stops mid-take ends the run, which saves what was recorded; once it is
  // saved the camera is let go, so arming again asks for it afresh.
  const cameraLost = useRef(false);
  useEffect(
    () =>
      onCameraLost(() => {
        cameraLost.current = true;
        if (!mounted.current) return;
        setError(CAMERA_LOST_TEXT);
        latest.current.onScreenLost();
      }),
    [],
  );

  // The take follows the run's phases.
  const previous = useRef<PrompterPhase>(phase);
  useEffect(() => {
    const before = previous.current;
    previous.current = phase;
    // The take starts now, when it goes live, however long its recorder takes to get going.
    const liveAt = performance.now();
    if (phase === "ended" || phase === "idle") failedRun.current = false;
    if (!armed && !isRecording()) return;
    if (phase === "countdown" && !isRecording()) {
      // Each later take's sound gets going during the countdown.
      readyNextTake();
    } else if (phase === "live" && !isRecording()) {
      if (failedRun.current) return;
      const { script: s, cursor: at } = latest.current;
      setSaved(null);
      // A take filmed as another device's camera keeps which camera and whose crew.
      const asCamera = cameraCrewNow();
      startRecording({ scriptId: s.id, title: s.title, scriptBody: s.body, cursor: at, crew: asCamera, liveAt }).catch((err) => {
        setError(message(err));
        reportError(err, "recorder");
      });
    } else if (phase === "paused" && before === "live") {
      pauseRecording();
    } else if (phase === "live" && before === "paused") {
      resumeRecording();
    } else if ((phase === "ended" || phase === "idle") && isRecording()) {
      setSaving(true);
      stopRecording()
        .then((take) => {
          if (mounted.current && take) setSaved(take);
        })
        .catch((err) => {
          if (mounted.current) setError(saveFailedText(err));
          reportError(err, "recorder");
        })
        .finally(() => {
          if (!mounted.current) return;
          setSaving(false);
          if (cameraLost.current) {
            cameraLost.current = false;
            disarmCamera();
          }
        });
    }
  }, [phase, armed, disarmCamera]);

  useEffect(() => watchCameraMissing(setNoCamera), []);

  // Cursor moves land on the take timeline while a take records.
  useEffect(() => {
    if (isRecording()) recordCursor(cursor);
  }, [cursor]);

  // Leaving the page saves a running take quietly and lets go of the devices.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (isRecording()) stopRecording().catch((err) => reportError(err, "recorder"));
      closeRecordingStream();
      closeScreenStream();
    };
  }, []);

  return {
    available,
    screenAvailable,
    on,
    screen,
    surface,
    armed,
    toggle,
    toggleScreen,
    stream,
    screenStream,
    error,
    clearError: useCallback(() => setError(null), []),
    saved,
    dismissSaved: useCallback(() => setSaved(null), []),
    saving,
    noCamera,
  };
}
