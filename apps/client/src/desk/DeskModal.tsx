import { useEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useFocusTrap } from "../lib/focusTrap";

export interface DeskModalProps {
  onClose: () => void;
  width?: number;
  children?: ReactNode;
  label: string;
}

/** The desk's modal dialog, drawn at the end of the document in its own desk wrapper. */
export function DeskModal({ onClose, width = 760, children, label }: DeskModalProps) {
  const close = useRef(onClose);
  close.current = onClose;
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  if (typeof document === "undefined") return null;
  return createPortal(
    <div className="dk theme-auto dk-modal-root">
      <div
        className="dk-scrim"
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) close.current();
        }}
      >
        <div
          ref={dialog}
          className="dk-modal"
          role="dialog"
          aria-modal="true"
          aria-label={label}
          style={{ width, maxWidth: "100%", maxHeight: "calc(100vh - 48px)" }}
        >
          {children}
        </div>
      </div>
    </div>,
    document.body,
  );
}
