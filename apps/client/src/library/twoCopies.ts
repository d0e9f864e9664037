// The one rule for two copies of one script that meet (an editor's save over the stored
// copy, an older page's list over the library): the words of neither side are dropped.
// Where both changed since they parted, one keeps the id and the other becomes a copy
// of its own; a timestamp never decides which words survive.
import { hashText } from "../lib/hashText";
import type { Script } from "./scriptRecord";

export { hashText };

/** Added by the server to the title of a text it keeps beside the one that kept the id. */
export const CONFLICT_SUFFIX = " (conflicted copy)";
/** How the title of a copy made on this device goes on: its time follows, so copies of one script differ. */
const COPY_MARK = " (conflicted copy";

const two = (n: number) => String(n).padStart(2, "0");

/**
 * The title of a copy of a text titled `title` written at `at` (ms; 0 when unknown): the
 * time of those words by this device's clock, "Intro (conflicted copy, 14:32)", with the
 * seconds where another title is that already, and then a number, until none is.
 */
export function copyTitle(title: string, at: number, taken: (title: string) => boolean = () => false): string {
  if (!(at > 0)) return title + CONFLICT_SUFFIX;
  const d = new Date(at);
  const minute = `${two(d.getHours())}:${two(d.getMinutes())}`;
  let out = `${title}${COPY_MARK}, ${minute})`;
  if (!taken(out)) return out;
  const second = `${minute}:${two(d.getSeconds())}`;
  out = `${title}${COPY_MARK}, ${second})`;
  for (let n = 2; taken(out); n++) out = `${title}${COPY_MARK}, ${second}, ${n})`;
  return out;
}

/** Whether `title` is that of a copy of a text titled `of`, made here or by the server. */
export const isCopyTitleOf = (title: string, of: string): boolean =>
  title === of + CONFLICT_SUFFIX || (title.startsWith(of + COPY_MARK + ", ") && title.endsWith(")"));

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

/** The title of `copy`, a copy made here, now that `taken` says which titles others have. */
export function retitledCopy(copy: Script, taken: (title: string) => boolean): string {
  if (!taken(copy.title)) return copy.title;
  const at = copy.title.lastIndexOf(COPY_MARK + ", ");
  return at < 0 ? copy.title : copyTitle(copy.title.slice(0, at), copy.updatedAt, taken);
}

export const isCopyId = (id: string): boolean => id.startsWith(COPY_ID);
const COPY_ID = "copy-";

/** The id of the copy that keeps `text` of script `id`: every page that makes it makes the same one. */
export function copyIdOf(id: string, text: ScriptText): string {
  return COPY_ID + hashText(`${id}\u0000${text.title}\u0000${text.body}`);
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
  const copy = meeting === "both" ? conflictCopy(theirs) : null;
  return { stored, copy };
}

/**
 * A script of its own holding `of`'s words, never synced yet, under the id drawn from them
 * (`copyIdOf`), so every page and road that keeps the same words keeps them once. Its title
 * tells the time of those words; `taken` says which titles another script has.
 */
export function conflictCopy(of: Script, taken?: (title: string) => boolean): Script {
  return {
    id: copyIdOf(of.id, of),
    title: copyTitle(of.title, of.updatedAt, taken),
    folder: of.folder,
    tags: Array.isArray(of.tags) ? of.tags.slice() : [],
    body: of.body,
    createdAt: of.updatedAt,
    updatedAt: of.updatedAt,
  };
}

/** The copy in `list` that holds `text` after it lost its id `id` to other words, if there is one. */
export function findKeptCopy(list: readonly Script[], id: string, text: ScriptText): Script | undefined {
  const drawn = copyIdOf(id, text);
  return (
    list.find((s) => s.id === drawn) ??
    list.find((s) => s.id !== id && s.body === text.body && isCopyTitleOf(s.title, text.title))
  );
}
