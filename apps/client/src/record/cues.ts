// Shot cues: "[camera 2]" and "[screen]" directions, the shot in force at a
// token, the next change ahead, and the shots of a take over time.

import type { ScriptToken } from "../lib/script";
import type { CursorPair } from "./timeline";

export type Shot = "screen" | number;

export interface ShotCue {
  i: number;
  shot: Shot;
}

export interface ShotSegment {
  start: number;
  end: number;
  shot: Shot;
}

export interface NextCue {
  cue: ShotCue;
  words: number;
}

/** The shot before the first cue. */
export const FIRST_SHOT: Shot = 1;
/** Shots shorter than this are a cursor flicker, not a cut. */
export const MIN_SHOT_SECONDS = 0.3;

const CAMERA = /^(?:cam|camera)\s*(\d{1,2})$/;

export function readCue(direction: string): Shot | null {
  let s = direction;
  if (s.startsWith("[")) s = s.slice(1);
  if (s.endsWith("]")) s = s.slice(0, -1);
  s = s.trim().toLowerCase();
  if (s === "screen") return "screen";
  const m = CAMERA.exec(s);
  if (!m) return null;
  const n = Number(m[1]);
  return n >= 1 && n <= 9 ? n : null;
}

export function cameraCues(tokens: ScriptToken[]): ShotCue[] {
  const out: ShotCue[] = [];
  for (const t of tokens) {
    if (!t.isDir) continue;
    const shot = readCue(t.text);
    if (shot !== null) out.push({ i: t.i, shot });
  }
  return out;
}

export function shotAt(cues: ShotCue[], token: number): Shot {
  let shot: Shot = FIRST_SHOT;
  for (const c of cues) {
    if (c.i >= token) break;
    shot = c.shot;
  }
  return shot;
}

export function nextCue(cues: ShotCue[], tokens: ScriptToken[], cursor: number): NextCue | null {
  const current = shotAt(cues, cursor);
  const cue = cues.find((c) => c.i >= cursor && c.shot !== current);
  if (!cue) return null;
  let words = 0;
  for (const t of tokens) if (t.i >= cursor && t.i < cue.i && !t.isDir) words++;
  return { cue, words };
}

export function shotSegments(cues: ShotCue[], cursor: CursorPair[], duration: number): ShotSegment[] {
  if (cues.length === 0 || cursor.length === 0) return [];
  const open: ShotSegment[] = [];
  for (const [t, token] of cursor) {
    const shot = shotAt(cues, token);
    const last = open[open.length - 1];
    if (last && last.shot === shot) continue;
    if (last) last.end = t;
    open.push({ start: Math.max(0, t), end: duration, shot });
  }
  const kept = open.filter((s) => s.end - s.start >= MIN_SHOT_SECONDS);
  const merged: ShotSegment[] = [];
  for (const s of kept) {
    const last = merged[merged.length - 1];
    if (last && last.shot === s.shot) last.end = s.end;
    else merged.push({ ...s });
  }
  for (let k = 0; k + 1 < merged.length; k++) merged[k].end = merged[k + 1].start;
  return merged;
}
