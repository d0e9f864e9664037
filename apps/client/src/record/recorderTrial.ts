// Whether the browser's own MediaRecorder turns a camera's picture into bytes. Some engines
// claim a video type whose encoder never runs: their recorder hands over empty slices. Only a
// short trial on a copy of the track tells, and it is judged by what the recorder hands over,
// never by how soon: a busy machine makes a working recorder slow, not a different one.
// The desktop program's own window is one such engine (its recorder ignores the slice time and
// hands over nothing for a picture), so there the answer is known without a trial.

import { inDesktopWindow } from "../lib/platform";

const TRIAL_SLICE_MS = 250;
/** Empty slices in a row that say the recorder writes nothing. */
const TRIAL_EMPTY_SLICES = 3;
/**
 * Only for an engine whose recorder hands over nothing at all, not even an empty slice: far
 * beyond the few seconds a working recorder takes for its first bytes on a machine busy many
 * times over.
 */
const TRIAL_SILENT_MS = 20_000;

let trial: Promise<boolean> | null = null;

/** Asked once per page: the answer is the engine's, whatever the moment. */
export function recorderRecordsVideo(stream: MediaStream, type: string): Promise<boolean> {
  trial ??= run(stream, type);
  return trial;
}

async function run(stream: MediaStream, type: string): Promise<boolean> {
  if (typeof globalThis.MediaRecorder !== "function" || !type || inDesktopWindow()) return false;
  const track = stream.getVideoTracks()[0]?.clone();
  if (!track) return false;
  let recorder: MediaRecorder | null = null;
  try {
    const r = new MediaRecorder(new MediaStream([track]), { mimeType: type });
    recorder = r;
    return await new Promise<boolean>((ok) => {
      const silent = setTimeout(() => ok(false), TRIAL_SILENT_MS);
      let empty = 0;
      const answer = (records: boolean) => {
        clearTimeout(silent);
        ok(records);
      };
      r.addEventListener("dataavailable", (e: BlobEvent) => {
        if (e.data && e.data.size > 0) answer(true);
        else if (++empty >= TRIAL_EMPTY_SLICES) answer(false);
      });
      r.addEventListener("error", () => answer(false));
      r.start(TRIAL_SLICE_MS);
    });
  } catch {
    return false;
  } finally {
    try {
      recorder?.stop();
    } catch {
      // Already stopped.
    }
    track.stop();
  }
}
