// The assistant area's shared pieces: the page head, the running-job line and the modal.
import { useEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useFocusTrap } from "../lib/focusTrap";

export function MachineTopBar({ meta, title, children }: { meta: string; title: string; children?: ReactNode }) {
  return (
    <header className="cm-top">
      <div>
        <div className="mono-label cm-meta">{meta}</div>
        <h1 className="cm-title">{title}</h1>
      </div>
      {children && <div className="cm-top-actions">{children}</div>}
    </header>
  );
}

export function MachineStatus({ status, onStop }: { status: string; onStop: () => void }) {
  return (
    <div className="cm-status" role="status">
      <span className="cm-pulse" aria-hidden="true" />
      <span className="cm-status-text" title={status}>
        {status}
      </span>
      <button type="button" className="cm-link" onClick={onStop}>
        Stop
      </button>
    </div>
  );
}

export interface MachineModalProps {
  children?: ReactNode;
  onClose: () => void;
  wide?: boolean;
  label: string;
}

// Open modals, oldest first: Escape closes only the one on top (the key dialog over a script).
const openModals: object[] = [];

/** Drawn at the end of the document inside the area's own wrapper, so its colours apply. */
export function MachineModal({ children, onClose, wide = false, label }: MachineModalProps) {
  const close = useRef(onClose);
  close.current = onClose;
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel);
  useEffect(() => {
    const self = {};
    openModals.push(self);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && openModals[openModals.length - 1] === self) {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      openModals.splice(openModals.indexOf(self), 1);
    };
  }, []);
  if (typeof document === "undefined") return null;
  return createPortal(
    <div className="cm theme-auto cm-modal-root">
      <div
        className="cm-scrim"
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) close.current();
        }}
      >
        <div ref={panel} className={"cm-modal" + (wide ? " cm-modal-wide" : "")} role="dialog" aria-modal="true" aria-label={label}>
          {children}
        </div>
      </div>
    </div>,
    document.body,
  );
}
