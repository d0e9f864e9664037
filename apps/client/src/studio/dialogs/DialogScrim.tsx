// The Studio's modal frame: a scrim that closes on a press outside, a head with the title and "Close".
import type { ReactNode } from "react";
import "./dialogs.css";

export function DialogScrim(props: { title: string; label?: string; busy?: boolean; onClose(): void; children: ReactNode }) {
  return (
    <div
      className="st-scrim"
      role="presentation"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget && !props.busy) props.onClose();
      }}
    >
      <div className="st-dialog st-modal" role="dialog" aria-modal="true" aria-label={props.label ?? props.title}>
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
