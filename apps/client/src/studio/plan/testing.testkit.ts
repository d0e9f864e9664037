// Takes and edits for edit-plan tests and benchmarks: a small record builder and a
// seeded generator of whole readings (words, fillers, pauses, restarted lines).
import type { Clip, Project, Take } from "../../record/studioDb";
import type { CursorPair, HeardWord } from "../../record/timeline";

export const LOUD = 0.1;
export const QUIET = 0.001;

export function makeTake(fields: Partial<Take> & { words?: HeardWord[]; rms?: number[]; cursor?: CursorPair[] } = {}): Take {
  const { words = [], rms = [], cursor = [[0, 0]], ...rest } = fields;
  const duration = rest.duration ?? 10;
  return {
    id: "take-1",
    scriptId: "script-1",
    title: "Take",
    scriptBody: "",
    createdAt: 0,
    duration,
    mime: "video/webm",
    width: 1280,
    height: 720,
    size: 0,
    status: "ready",
    timeline: { duration, words, levels: { step: 0.1, rms }, cursor },
    ...rest,
  };
}

export function makeClip(takeId: string, fields: Partial<Clip> = {}): Clip {
  return { id: `clip-${takeId}`, takeId, manualCuts: [], restored: [], ...fields };
}

export function makeProject(fields: Partial<Project> = {}): Project {
  return {
    id: "project-1",
    title: "Edit",
    createdAt: 0,
    updatedAt: 0,
    aspect: "16:9",
    clips: [],
    overlays: [],
    music: null,
    captions: { on: true, style: "bar" },
    cleanup: { fillers: true, pauses: true, retakes: true },
    voiceovers: [],
    ...fields,
  };
}

/** Level slots: loud everywhere but in the given quiet runs of slot indexes [from, to). */
export function levelsWithQuiet(slots: number, quiet: [number, number][]): number[] {
  const rms = new Array<number>(slots).fill(LOUD);
  for (const [from, to] of quiet) for (let k = from; k < to && k < slots; k++) rms[k] = QUIET;
  return rms;
}

export interface ReadingOptions {
  /** Script words (the reading lasts about 0.4 s a word). */
  words: number;
  /** How many times the reader goes back and starts a line again. */
  restarts: number;
  fillerRate?: number;
  pauseRate?: number;
  id?: string;
}

const VOCAB = ["the", "a", "plan", "we", "record", "today", "camera", "screen", "and", "this", "is", "how", "it", "works",
  "first", "open", "studio", "then", "pick", "take", "cut", "keep", "voice", "caption", "export", "video", "sound"];

/**
 * A whole reading of a generated script: one cursor pair per word read, heard words
 * with fillers between some of them, quiet level slots in pauses, and restarted lines.
 */
export function generateReading(rand: () => number, opts: ReadingOptions): Take {
  const { words: count, restarts, fillerRate = 0.02, pauseRate = 0.02 } = opts;
  const parts: string[] = [];
  for (let k = 0; k < count; k++) {
    if (k > 0 && rand() < 0.005) parts.push("[smile]");
    let w = VOCAB[Math.floor(rand() * VOCAB.length)];
    if (rand() < 0.04) w = w[0].toUpperCase() + w.slice(1) + "-" + VOCAB[Math.floor(rand() * VOCAB.length)];
    const r = rand();
    if (r < 0.07) w += ".";
    else if (r < 0.12) w += ",";
    parts.push(w);
    if (rand() < 0.015) parts.push("\n\n");
  }
  const scriptBody = parts.join(" ").replace(/ \n\n /g, "\n\n");
  // Token indexes of the script's words, in order (directions are skipped by the cursor).
  const tokenOf: number[] = [];
  let tok = 0;
  for (const piece of scriptBody.split(/\s+/)) {
    if (!piece) continue;
    if (!piece.startsWith("[")) tokenOf.push(tok);
    tok++;
  }
  const restartAt = new Set<number>();
  while (restartAt.size < Math.min(restarts, Math.max(0, tokenOf.length - 20))) {
    restartAt.add(10 + Math.floor(rand() * (tokenOf.length - 20)));
  }

  const heard: HeardWord[] = [];
  const cursor: CursorPair[] = [[0, 0]];
  const loudUntil: [number, number][] = []; // speaking spans
  let t = 0.3 + rand() * 0.5;
  for (let k = 0; k < tokenOf.length; k++) {
    if (rand() < pauseRate) t += 0.9 + rand() * 2.5;
    if (rand() < fillerRate) {
      heard.push({ w: rand() < 0.5 ? "um" : "Uh,", t });
      loudUntil.push([t, t + 0.3]);
      t += 0.35 + rand() * 0.2;
    }
    const len = 0.22 + rand() * 0.16;
    heard.push({ w: VOCAB[k % VOCAB.length], t });
    loudUntil.push([t, t + len]);
    t += len + 0.02 + rand() * 0.06;
    const next = k + 1 < tokenOf.length ? tokenOf[k + 1] : tok;
    if (next !== cursor[cursor.length - 1][1]) cursor.push([t, next]);
    if (restartAt.delete(k)) {
      // Read on a few words, stop, go back to the start of the line.
      const back = 3 + Math.floor(rand() * 8);
      const to = Math.max(0, k - back);
      t += 0.4 + rand() * 0.6;
      cursor.push([t, tokenOf[to]]);
      k = to - 1;
    }
  }
  const duration = t + 0.5 + rand();
  const slots = Math.ceil(duration / 0.1);
  const rms = new Array<number>(slots).fill(QUIET);
  for (const [a, b] of loudUntil) {
    for (let s = Math.floor(a / 0.1); s <= Math.floor(b / 0.1) && s < slots; s++) rms[s] = LOUD * (0.6 + 0.8 * rand());
  }
  return makeTake({ id: opts.id ?? "take-gen", scriptBody, duration, words: heard, rms, cursor });
}
