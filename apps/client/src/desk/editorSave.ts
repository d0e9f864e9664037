// What an open editor does with the stored copy of its script: it follows a copy
// that changed elsewhere (another tab, a sync pull) while the user isn't typing,
// and a save made from an older copy keeps the words it never showed as a copy of
// their own rather than laying the editor's text over them.
import { newId } from "../lib/script";
import { wellFormed } from "../lib/wellFormed";
import { UNTITLED, type Script } from "./store";

/** Added to the title of a text kept beside the one that won; the server names its copies the same way. */
export const CONFLICT_SUFFIX = " (conflicted copy)";

export interface EditorText {
  title: string;
  body: string;
}

const sameText = (a: EditorText, b: EditorText) => a.title === b.title && a.body === b.body;

/** The title and body as the editor saves them: one line of title, text the server can carry. */
export function savedText(draft: EditorText): EditorText {
  return { title: wellFormed(draft.title.trim()) || UNTITLED, body: wellFormed(draft.body) };
}

export interface EditorSavePlan {
  /** The script to store under the editor's id. */
  save: Script;
  /** The stored text the editor never showed, kept as a new script; null when nothing was changed elsewhere. */
  copy: Script | null;
}

/**
 * A save of `draft`, typed over `shown` (the copy the editor last showed or saved), while
 * the device now holds `stored`. Fields changed elsewhere that the editor does not show
 * (tags, folder, the synced version) are taken from the stored copy.
 */
export function planEditorSave(
  shown: Script,
  stored: Script | undefined,
  draft: EditorText,
  now: number = Date.now(),
): EditorSavePlan {
  const text = savedText(draft);
  // Deleted elsewhere while typed into: the words typed here are kept.
  if (!stored) return { save: { ...shown, ...text }, copy: null };
  const save = { ...stored, ...text };
  if (sameText(stored, shown) || sameText(stored, text)) return { save, copy: null };
  const copy: Script = {
    id: newId(),
    title: stored.title + CONFLICT_SUFFIX,
    folder: stored.folder,
    tags: Array.isArray(stored.tags) ? stored.tags.slice() : [],
    body: stored.body,
    createdAt: now,
    updatedAt: stored.updatedAt,
  };
  return { save, copy };
}

/**
 * What an editor showing `shown` makes of the stored copy when it changes: "show" its
 * text, "keep" following it quietly (the same text, another version), or "wait" while
 * the user types (the save then plans around it).
 */
export function followStored(shown: Script, stored: Script | undefined, typing: boolean): "show" | "keep" | "wait" {
  if (!stored || stored === shown) return "wait";
  if (sameText(stored, shown)) return "keep";
  return typing ? "wait" : "show";
}
