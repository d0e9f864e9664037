// The editor's keyboard: Space plays and pauses the preview.
import { useEffect, type RefObject } from "react";
import type { PreviewPlayer } from "../player";

/** Space plays and pauses, except while typing, on a transcript word or while a dialog has the keyboard. */
export function useEditorKeys(playerRef: RefObject<PreviewPlayer | null>): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.code !== "Space" && e.key !== " ") return;
      if (document.querySelector('[aria-modal="true"]')) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable))
        return;
      // On a focused transcript word Space cuts or plays that word, as a tap does.
      if (t?.closest?.(".st-word")) return;
      e.preventDefault();
      playerRef.current?.toggle();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [playerRef]);
}
