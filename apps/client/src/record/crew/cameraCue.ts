// Which device shows the script during a take filmed by several devices: the
// shot at the cursor, a warning before the script moves away, and a note saying
// where it went.

import { useMemo } from "react";
import type { ScriptToken } from "../../lib/script";
import { cameraCues, nextCue, shotAt, type Shot, type ShotCue } from "../cues";
import { crewMembers, useCrew, type CrewState } from "./crew";

/** The warning shows this many words before the cue that takes the script away. */
export const CUE_LOOKAHEAD_WORDS = 8;

export interface CameraCue {
  active: boolean;
  on: boolean;
  warn: boolean;
  note: string | null;
}

const onMain = (shot: Shot) => shot === 1 || shot === "screen";

export function cameraCue(crew: CrewState, tokens: ScriptToken[], cursor: number, running: boolean, now = Date.now()): CameraCue {
  const session = crew.session;
  const members = session ? [] : crewMembers(crew, now);
  const active = session !== null || members.length > 0;
  if (!active || !running) return { active, on: true, warn: false, note: null };

  const inUse = session ? session.cameras : [1, ...members.flatMap((m) => (m.camera === null ? [] : [m.camera]))];
  // A cue for a camera nobody films with falls back to the main one.
  const cues: ShotCue[] = cameraCues(tokens).map((c) =>
    typeof c.shot === "number" && c.shot !== 1 && !inUse.includes(c.shot) ? { ...c, shot: 1 } : c,
  );
  const scriptMember = session ? undefined : members.find((m) => m.role === "script");
  const shows = (shot: Shot): boolean => {
    if (session) return session.camera === null ? onMain(shot) : shot === session.camera;
    return !scriptMember && onMain(shot);
  };

  const shot = shotAt(cues, cursor);
  const on = shows(shot);
  const next = nextCue(cues, tokens, cursor);
  const warn = on && next !== null && !shows(next.cue.shot) && next.words <= CUE_LOOKAHEAD_WORDS;
  let note: string | null = null;
  if (!on) {
    if (scriptMember && onMain(shot)) note = "The script is on " + scriptMember.device.name;
    else if (shot === "screen") note = "On the screen";
    else note = "On camera " + shot;
  }
  return { active, on, warn, note };
}

export function useCameraCue(tokens: ScriptToken[], cursor: number, running: boolean): CameraCue {
  const crew = useCrew();
  return useMemo(() => cameraCue(crew, tokens, cursor, running), [crew, tokens, cursor, running]);
}
