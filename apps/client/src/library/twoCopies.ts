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

/** A short stable hash of a text, so what is drawn from the same words gets the same id everywhere. */
export function hashText(text: string): string {
  let h1 = 0x811c9dc5;
  let h2 = 0x01000193;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x01000193);
    h2 = Math.imul(h2 ^ c, 0x5bd1e995);
  }
  return (h1 >>> 0).toString(36) + (h2 >>> 0).toString(36);
}

/** The id of the copy that keeps `text` of script `id`: every page that makes it makes the same one. */
export function copyIdOf(id: string, text: ScriptText): string {
  return "copy-" + hashText(`${id}\u0000${text.title}\u0000${text.body}`);
}

/**
 * The stored copy of a script written from `mine` where the device holds `theirs` and
 * both parted from `parted`: the words by the rule above, each other field from the side
 * that changed it (theirs where both did), and the words of theirs in `copy` where both
 * changed them. `stored` null: the script stays deleted (mine only moved a copy it no
 * longer has); a deletion of words changed elsewhere keeps those words.
 */
export function meetStored(
  parted: Script | null,
  mine: Script | null,
  theirs: Script | null,
): { stored: Script | null; copy: Script | null } {
  if (!theirs) return { stored: mine && parted && sameText(mine, parted) ? null : mine, copy: null };
  if (!mine) return { stored: parted && sameText(theirs, parted) ? null : theirs, copy: null };
  const meeting = meetCopies(parted, mine, theirs);
  const words = meeting === "theirs" ? theirs : mine;
  const field = <K extends keyof Script>(k: K): Script[K] =>
    parted && JSON.stringify(mine[k]) === JSON.stringify(parted[k]) ? theirs[k] : mine[k];
  const stored: Script = {
    ...mine,
    title: words.title,
    body: words.body,
    folder: field("folder"),
    tags: field("tags"),
    updatedAt: Math.max(mine.updatedAt, theirs.updatedAt),
  };
  const version = field("version");
  if (version === undefined) delete stored.version;
  else stored.version = version;
  // What the server last had goes with the version it gave.
  const onServer = field("serverUpdatedAt");
  if (onServer === undefined) delete stored.serverUpdatedAt;
  else stored.serverUpdatedAt = onServer;
  const copy = meeting === "both" ? conflictCopy(theirs, copyIdOf(theirs.id, theirs), theirs.updatedAt) : null;
  return { stored, copy };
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
