// The note a page shows when the desktop window loaded it again after its process ended.
import { useState } from "react";

/** The mark the desktop window puts on the address when it loads the app again. */
export const RESTARTED_PARAM = "restarted";
export const PAGE_RESTARTED_TEXT = "The page stopped and was reopened; your takes are safe.";

/**
 * Whether this load is such a restart. The mark is taken off the address at once, so a
 * later reload or a shared link doesn't repeat the note.
 */
export function takeRestartMark(): boolean {
  if (typeof location === "undefined") return false;
  const url = new URL(location.href);
  if (!url.searchParams.has(RESTARTED_PARAM)) return false;
  url.searchParams.delete(RESTARTED_PARAM);
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  return true;
}

export function PageRestartedNote({ shown }: { shown: boolean }) {
  const [open, setOpen] = useState(shown);
  if (!open) return null;
  return (
    <div className="page-restarted" role="status">
      <p>{PAGE_RESTARTED_TEXT}</p>
      <button type="button" aria-label="Dismiss" onClick={() => setOpen(false)}>
        ×
      </button>
    </div>
  );
}
