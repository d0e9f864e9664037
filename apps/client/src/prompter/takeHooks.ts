// Where the prompter meets recording and the camera crew. Until those arrive
// these give what a prompter without them needs: nothing to record, no crew,
// and this device always on camera.

import { useEffect } from "react";
import type { ScriptToken } from "../lib/script";
import { connectRecording } from "../lib/speech";
import type { PrompterPhase, Script } from "../link/messages";
import { timelineRecorder } from "../record/timeline";

// Heard words reach the take timeline whenever one runs.
connectRecording({ timelineRecorder });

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
  surface: string | null;
  armed: boolean;
  toggle: () => void;
  toggleScreen: () => void;
  stream: MediaStream | null;
  screenStream: MediaStream | null;
  error: string | null;
  clearError: () => void;
  saved: unknown | null;
  dismissSaved: () => void;
  saving: boolean;
}

const NOTHING = () => {};

const NO_RECORDING: PrompterRecording = Object.freeze({
  available: false,
  screenAvailable: false,
  on: false,
  screen: false,
  surface: null,
  armed: false,
  toggle: NOTHING,
  toggleScreen: NOTHING,
  stream: null,
  screenStream: null,
  error: null,
  clearError: NOTHING,
  saved: null,
  dismissSaved: NOTHING,
  saving: false,
});

export function usePrompterRecording(input: PrompterRecordingInput): PrompterRecording {
  const { cursor } = input;
  // Cursor moves land on the timeline only while a take runs; otherwise they are dropped there.
  useEffect(() => {
    timelineRecorder.cursor(cursor);
  }, [cursor]);
  return NO_RECORDING;
}

export interface CameraCue {
  active: boolean;
  on: boolean;
  warn: boolean;
  note: string | null;
}

const NO_CUE: CameraCue = Object.freeze({ active: false, on: true, warn: false, note: null });

export function useCameraCue(_tokens: ScriptToken[], _cursor: number, _running: boolean): CameraCue {
  return NO_CUE;
}

export interface CrewFollower {
  follow(phase: PrompterPhase): void;
}

export function setCrewFollower(_follower: CrewFollower | null): void {}

export function startCrew(_navigate: (path: string) => void): void {}
