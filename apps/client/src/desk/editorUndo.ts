// The editor's own undo of the user's typing. The browser's undo history goes the moment a
// text field's value is set from elsewhere, and words arriving from another tab or device
// are not the user's to take back: so the editor keeps the user's edits itself, and moves
// them along (or lets go of those the arriving words replaced) as other text comes in.

/** One stretch of text replaced: at `at`, `removed` gave way to `inserted`. */
export interface TextEdit {
  at: number;
  removed: string;
  inserted: string;
}

export interface EditHistory {
  /** The user's edits, oldest first; each in the text as it was just after it. */
  undo: TextEdit[];
  /** Edits taken back, the latest last. */
  redo: TextEdit[];
}

export const emptyHistory = (): EditHistory => ({ undo: [], redo: [] });

/** The one stretch that differs between two texts: `before[head, beforeEnd)` became `after[head, afterEnd)`. */
export function changedStretch(before: string, after: string): { head: number; beforeEnd: number; afterEnd: number } {
  const most = Math.min(before.length, after.length);
  let head = 0;
  while (head < most && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  let tail = 0;
  while (
    tail < most - head &&
    before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)
  )
    tail++;
  return { head, beforeEnd: before.length - tail, afterEnd: after.length - tail };
}

/** The edit that made `after` of `before`; where the caret ended is known, a run of like letters is split there. */
function editBetween(before: string, after: string, caret?: number): TextEdit | null {
  if (before === after) return null;
  const { head, beforeEnd, afterEnd } = changedStretch(before, after);
  const e = { at: head, removed: before.slice(head, beforeEnd), inserted: after.slice(head, afterEnd) };
  const n = e.inserted.length - e.removed.length;
  if (caret !== undefined && !e.removed && caret >= n && caret !== head + n) {
    const at = caret - n;
    if (after.slice(0, at) + after.slice(caret) === before) return { at, removed: "", inserted: after.slice(at, caret) };
  }
  return e;
}

/**
 * The user changed `before` into `after`. Typing that goes on where the last edit ended (or
 * deleting back from there) joins that edit, as the browser's own undo does.
 */
export function recordEdit(h: EditHistory, before: string, after: string, caret?: number): EditHistory {
  const e = editBetween(before, after, caret);
  if (!e) return h;
  const last = h.undo[h.undo.length - 1];
  if (last && !e.removed && !last.removed && e.at === last.at + last.inserted.length)
    return { undo: [...h.undo.slice(0, -1), { ...last, inserted: last.inserted + e.inserted }], redo: [] };
  if (last && !e.inserted && !last.inserted && e.at + e.removed.length === last.at)
    return { undo: [...h.undo.slice(0, -1), { at: e.at, removed: e.removed + last.removed, inserted: "" }], redo: [] };
  return { undo: [...h.undo, e], redo: [] };
}

/**
 * Text changed under the user (`before` became `after` by another tab's or device's save):
 * the user's edits move along with it; an edit whose words it replaced, and every older
 * one, can no longer be taken back.
 */
export function followArrived(h: EditHistory, before: string, after: string): EditHistory {
  const r = editBetween(before, after);
  if (!r) return h;
  let from = r.at;
  let to = r.at + r.removed.length;
  const delta = r.inserted.length - r.removed.length;
  const kept: TextEdit[] = [];
  for (let i = h.undo.length - 1; i >= 0; i--) {
    const e = h.undo[i];
    const end = e.at + e.inserted.length;
    if (to <= e.at && !(to === e.at && from === to && e.inserted === "")) {
      // Arrived before the edit. (Not at a deletion's very spot: which side it is on is unknown.)
      kept.push({ ...e, at: e.at + delta });
    } else if (from >= end && !(from === end && from === to && e.inserted === "")) {
      kept.push(e);
    } else break;
    // Where the arrived stretch stood before this edit was made.
    if (from >= end) {
      from -= e.inserted.length - e.removed.length;
      to -= e.inserted.length - e.removed.length;
    }
  }
  return { undo: kept.reverse(), redo: [] };
}

/** Takes back the latest edit of `text`: the new text and where the caret goes, or null when there is none. */
export function undoEdit(h: EditHistory, text: string): { history: EditHistory; text: string; caret: number } | null {
  const e = h.undo[h.undo.length - 1];
  if (!e) return null;
  if (text.slice(e.at, e.at + e.inserted.length) !== e.inserted) return null;
  return {
    history: { undo: h.undo.slice(0, -1), redo: [...h.redo, e] },
    text: text.slice(0, e.at) + e.removed + text.slice(e.at + e.inserted.length),
    caret: e.at + e.removed.length,
  };
}

/** Makes the latest edit taken back again. */
export function redoEdit(h: EditHistory, text: string): { history: EditHistory; text: string; caret: number } | null {
  const e = h.redo[h.redo.length - 1];
  if (!e) return null;
  if (text.slice(e.at, e.at + e.removed.length) !== e.removed) return null;
  return {
    history: { undo: [...h.undo, e], redo: h.redo.slice(0, -1) },
    text: text.slice(0, e.at) + e.inserted + text.slice(e.at + e.removed.length),
    caret: e.at + e.inserted.length,
  };
}
