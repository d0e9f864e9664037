// A take's one length, the stored media's: the Studio's row, the prompter's unfinished-take card
// and a recovery all give it, so a take cut short reads the same everywhere.
import { useEffect, useState } from "react";
import { lastChunkMark, listTakes, useStudioVersion, type Take } from "./studioDb";
import type { TakeTimeline } from "./timeline";

/** The last slice is made up to a slice's time after the media in it, and the clocks part a little. */
const LIVE_SLACK_S = 2;

/**
 * A finished take's timeline made to last as long as its file: what it heard past the file's end
 * has no media to stand on (captions and cuts would point at nothing), so it goes.
 */
export function fitTimeline(timeline: TakeTimeline, seconds: number): TakeTimeline {
  if (seconds >= timeline.duration) return { ...timeline, duration: seconds };
  const { step, rms } = timeline.levels;
  return {
    ...timeline,
    duration: seconds,
    words: timeline.words.filter((w) => w.t <= seconds),
    levels: { step, rms: rms.slice(0, Math.floor(seconds / step + 1e-6) + 1) },
    // The first pair, the cursor at the start, always stays.
    cursor: timeline.cursor.filter(([t], i) => i === 0 || t <= seconds),
  };
}

/**
 * The longest a take left unfinished can be: from its start to its last stored slice (to now
 * where its slices don't say when they were made), and never less than its saved timeline.
 */
export async function liveSeconds(take: Take, now = Date.now()): Promise<number> {
  const mark = await lastChunkMark(take.id).catch(() => null);
  const until = mark?.at ?? now;
  return Math.max(take.duration, (until - take.createdAt) / 1000 + LIVE_SLACK_S);
}

/**
 * How long a take plays: a finished take's own length; for one still unfinished, the media its
 * stored slices hold (its saved timeline where they don't say), within the time it was live.
 */
export async function storedSeconds(take: Take): Promise<number> {
  if (take.status !== "recording") return take.duration;
  const mark = await lastChunkMark(take.id).catch(() => null);
  if (mark?.end === undefined) return take.duration;
  return Math.min(mark.end, await liveSeconds(take));
}

/** `storedSeconds` for a view, read again on every change of the Studio's data. */
export function useStoredSeconds(take: Take): number {
  const version = useStudioVersion();
  const [seconds, setSeconds] = useState(take.duration);
  useEffect(() => {
    let live = true;
    setSeconds(take.duration);
    if (take.status === "recording") {
      void storedSeconds(take).then(
        (s) => live && setSeconds(s),
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [take, version]);
  // A finished take's length is its own from its first render, not the state a view kept before.
  return take.status === "recording" ? seconds : take.duration;
}

/**
 * The stored length of the take left unfinished by a prompter run that was last saved at
 * `savedAt` on script `scriptId`: its newest unfinished take begun by then; null when it has none.
 */
export async function unfinishedTakeSeconds(scriptId: string, savedAt: number): Promise<number | null> {
  const take = (await listTakes()).find(
    (t) => t.status === "recording" && t.scriptId === scriptId && t.createdAt <= savedAt,
  );
  return take ? storedSeconds(take) : null;
}
