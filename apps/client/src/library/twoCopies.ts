// The one rule for two copies of one script that meet (an editor's save over the stored
// copy, an older page's list over the library): the words of neither side are dropped.
// Where both changed since they parted, one keeps the id and the other becomes a copy
// of its own; a timestamp never decides which words survive.
import type { Script } from "./scriptRecord";

/** Added to the title of a text kept beside the one that kept the id, here and by the server alike. */
export const CONFLICT_SUFFIX = " (conflicted copy)";

export interface ScriptText {
  title: string;
  body: string;
}

export const sameText = (a: ScriptText, b: ScriptText): boolean => a.title === b.title && a.body === b.body;

/**
 * How two copies meet, given the text they parted from (null where it isn't known):
 * "same" text on both sides; only "mine" or only "theirs" changed since; or "both".
 * Without the parting text, two different texts count as both changed.
 */
export type Meeting = "same" | "mine" | "theirs" | "both";

export function meetCopies(parted: ScriptText | null, mine: ScriptText, theirs: ScriptText): Meeting {
  if (sameText(mine, theirs)) return "same";
  if (parted && sameText(theirs, parted)) return "mine";
  if (parted && sameText(mine, parted)) return "theirs";
  return "both";
}

/** A script of its own holding `of`'s words, under a new id, never synced yet. */
export function conflictCopy(of: Script, id: string, now: number): Script {
  return {
    id,
    title: of.title + CONFLICT_SUFFIX,
    folder: of.folder,
    tags: Array.isArray(of.tags) ? of.tags.slice() : [],
    body: of.body,
    createdAt: now,
    updatedAt: of.updatedAt,
  };
}

/** The copy in `list` that holds `text` after it lost its id `id` to other words, if there is one. */
export function findKeptCopy(list: readonly Script[], id: string, text: ScriptText): Script | undefined {
  const title = text.title + CONFLICT_SUFFIX;
  return list.find((s) => s.id !== id && s.body === text.body && s.title === title);
}
