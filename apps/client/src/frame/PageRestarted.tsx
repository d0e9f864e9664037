// The note a page shows when the desktop window loaded it again after its process ended: it
// goes by itself after a while or with the screen it came up on, and a screen with a column of
// its own notices shows it there, so it never covers another notice.
import { useEffect, useSyncExternalStore } from "react";

/** The mark the desktop window puts on the address when it loads the app again. */
export const RESTARTED_PARAM = "restarted";
export const PAGE_RESTARTED_TEXT = "The page stopped and was reopened; your takes are safe.";
/** Long enough to read it twice, and for a busy machine to draw it; it asks for no answer. */
export const PAGE_RESTARTED_MS = 20_000;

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

interface NoteView {
  shown: boolean;
  /** A screen shows the note in its own notice column. */
  claimed: boolean;
}

let view: NoteView = { shown: false, claimed: false };
let claims = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();

function publish(shown: boolean) {
  const claimed = claims > 0;
  if (view.shown === shown && view.claimed === claimed) return;
  view = { shown, claimed };
  for (const cb of [...listeners]) cb();
}

const subscribe = (cb: () => void) => {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
};
const snapshot = () => view;

/** Shows the note, for `ms` at most. */
export function showPageRestarted(ms = PAGE_RESTARTED_MS): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(hidePageRestarted, ms);
  publish(true);
}

export function hidePageRestarted(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  publish(false);
}

/** While mounted, the caller shows the note (with `PageRestartedNote inline`) in place of the page's corner. */
export function useClaimPageRestarted(): boolean {
  useEffect(() => {
    claims++;
    publish(view.shown);
    return () => {
      claims--;
      publish(view.shown);
    };
  }, []);
  return useSyncExternalStore(subscribe, snapshot, snapshot).shown;
}

export function PageRestartedNote({ inline = false }: { inline?: boolean }) {
  const { shown, claimed } = useSyncExternalStore(subscribe, snapshot, snapshot);
  if (!shown || (claimed && !inline)) return null;
  return (
    <div className={inline ? "page-restarted inline" : "page-restarted"} role="status">
      <p>{PAGE_RESTARTED_TEXT}</p>
      <button type="button" aria-label="Dismiss" onClick={hidePageRestarted}>
        ×
      </button>
    </div>
  );
}
