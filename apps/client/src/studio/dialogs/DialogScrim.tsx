// The Studio's modal frame: a scrim that closes on a press outside, a head with the title and "Close".
import { useEffect, useRef, type ReactNode } from "react";
import { useFocusTrap } from "../../lib/focusTrap";
import "./dialogs.css";

export function DialogScrim(props: {
  title: string;
  label?: string;
  busy?: boolean;
  /** Another modal stands over this one and has the keyboard. */
  covered?: boolean;
  onClose(): void;
  children: ReactNode;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog, !props.covered);
  const close = useRef(() => {});
  close.current = () => {
    if (!props.busy) props.onClose();
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Only while the keyboard is in this dialog, so a modal over it keeps its own Escape.
      if (e.key !== "Escape" || e.defaultPrevented || !dialog.current?.contains(document.activeElement)) return;
      e.preventDefault();
      close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div
      className="st-scrim"
      role="presentation"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div ref={dialog} className="st-dialog st-modal" role="dialog" aria-modal="true" aria-label={props.label ?? props.title}>
        <div className="st-dialog-head">
          <h3>{props.title}</h3>
          {!props.busy && (
            <button type="button" className="st-link" onClick={props.onClose}>
              Close
            </button>
          )}
        </div>
        {props.children}
      </div>
    </div>
  );
}
