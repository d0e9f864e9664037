// Where the prompter meets recording and the camera crew. Until the crew
// arrives there is none: this device is always on camera.

import { connectRecording } from "../lib/speech";
import type { PrompterPhase } from "../link/messages";
import { timelineRecorder } from "../record/timeline";

// Heard words reach the take timeline whenever one runs.
connectRecording({ timelineRecorder });

export { usePrompterRecording, type PrompterRecording, type PrompterRecordingInput } from "../record/prompterRecording";
export { useCameraCue, type CameraCue } from "../record/cameraCue";

export interface CrewFollower {
  follow(phase: PrompterPhase): void;
}

export function setCrewFollower(_follower: CrewFollower | null): void {}

export function startCrew(_navigate: (path: string) => void): void {}
