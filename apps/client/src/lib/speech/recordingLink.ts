// Where the speech host meets take recording: the open take's stream, which
// voice following listens to while a take records, and the take timeline,
// which receives the heard words. Until recording connects itself here there
// is never a take stream and the timeline is never active.

export interface HeardWordsSink {
  readonly active: boolean;
  /** `times` on the page's clock (ms); a missing one means the word was heard now. */
  heard(words: string[], times: (number | undefined)[]): void;
}

interface RecordingSide {
  recordingStream: () => MediaStream | null;
  timelineRecorder: HeardWordsSink;
}

let side: RecordingSide = {
  recordingStream: () => null,
  timelineRecorder: { active: false, heard() {} },
};

/** Called by the take recorder once, to hand over its stream and timeline. */
export function connectRecording(next: Partial<RecordingSide>): void {
  side = { ...side, ...next };
}

export function recordingStream(): MediaStream | null {
  return side.recordingStream();
}

export const timelineRecorder: HeardWordsSink = {
  get active() {
    return side.timelineRecorder.active;
  },
  heard(words, times) {
    side.timelineRecorder.heard(words, times);
  },
};
