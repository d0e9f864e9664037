// Where the prompter meets recording and the camera crew.

import { connectRecording } from "../lib/speech";
import { timelineRecorder } from "../record/timeline";

// Heard words reach the take timeline whenever one runs.
connectRecording({ timelineRecorder });

export { usePrompterRecording, type PrompterRecording, type PrompterRecordingInput } from "../record/prompterRecording";
export { useCameraCue, type CameraCue } from "../record/crew/cameraCue";

export { setCrewFollower, type CrewFollower } from "../record/crew/crew";
export { startCrew } from "../record/crew/crewStart";
export { useCrewPrompter, CrewDevicesSheet } from "../record/crew/CrewPrompter";
