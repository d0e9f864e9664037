// What an open editor does with the stored copy of its script: it follows a copy
// that changed elsewhere (another tab, a sync pull) while the user isn't typing,
// and a save made from an older copy keeps the words it never showed as a copy of
// their own rather than laying the editor's text over them.
import { wellFormed } from "../lib/wellFormed";
import { conflictCopy, meetCopies, sameText, type ScriptText } from "../library/twoCopies";
import { changedStretch } from "./editorUndo";
import { UNTITLED, type Script } from "./store";

export { CONFLICT_SUFFIX } from "../library/twoCopies";

export type EditorText = ScriptText;

/** The title and body as the editor saves them: one line of title, text the server can carry. */
export function savedText(draft: EditorText): EditorText {
  return { title: wellFormed(draft.title.trim()) || UNTITLED, body: wellFormed(draft.body) };
}

export interface EditorSavePlan {
  /** The script to store under the editor's id; null where the stored copy is to stay as it is. */
  save: Script | null;
  /** The stored text the editor never showed, kept as a new script; null when nothing was changed elsewhere. */
  copy: Script | null;
}

/**
 * A save of `draft`, typed over `shown` (the copy the editor last showed or saved), while
 * the device now holds `stored`. Fields changed elsewhere that the editor does not show
 * (tags, folder, the synced version) are taken from the stored copy. `taken` says which
 * titles the library holds, so the copy's title is one of its own.
 */
export function planEditorSave(
  shown: Script,
  stored: Script | undefined,
  draft: EditorText,
  taken?: (title: string) => boolean,
): EditorSavePlan {
  const text = savedText(draft);
  // Deleted elsewhere while typed into: the words typed here are kept.
  if (!stored) return { save: { ...shown, ...text }, copy: null };
  const meeting = meetCopies(shown, text, stored);
  // Typed and taken back: the words stored elsewhere meanwhile stay.
  if (meeting === "theirs") return { save: null, copy: null };
  return { save: { ...stored, ...text }, copy: meeting === "both" ? conflictCopy(stored, taken) : null };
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

/**
 * Where an offset in `before` lands in `after` once the stored copy changed under it: text
 * changed after it leaves it in place, text changed before it moves it along, and a caret
 * in or at the edge of the changed stretch goes after the words that arrived, and after the
 * rest of the word they end in (a sentence's full stop), so words typed next never split them.
 */
export function followCaret(before: string, after: string, at: number): number {
  if (before === after) return at;
  const { head, beforeEnd, afterEnd } = changedStretch(before, after);
  if (at < head) return at;
  if (at > beforeEnd) return at + after.length - before.length;
  let end = afterEnd;
  if (end > head && /\S/.test(after[end - 1])) while (end < after.length && /\S/.test(after[end])) end++;
  return end;
}
