import { useEffect, type CSSProperties } from "react";
import { useRouteError } from "react-router";
import { reportError } from "./report";

const screen: CSSProperties = {
  position: "fixed",
  inset: 0,
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  padding: 24,
  background: "var(--bg)",
  color: "var(--tx)",
  overflow: "auto",
};

const button: CSSProperties = {
  height: 44,
  padding: "0 20px",
  borderRadius: 10,
  fontWeight: 700,
  fontSize: 15,
};

/** The error element of every top-level route: says what happened and reports it. */
export function ErrorScreen() {
  const error = useRouteError();
  useEffect(() => {
    reportError(error, "screen");
  }, [error]);
  return (
    <main className="theme-dark" style={screen}>
      <div style={{ width: "100%", maxWidth: 440 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <span
            aria-hidden="true"
            style={{ width: 8, height: 8, borderRadius: "50%", background: "var(--amber)", flex: "none" }}
          />
          <span className="mono-label" style={{ color: "var(--mt)" }}>
            SOMETHING WENT WRONG
          </span>
        </div>
        <h1
          style={{
            fontFamily: "var(--f-display)",
            fontSize: 34,
            fontWeight: 700,
            lineHeight: 1.1,
            letterSpacing: "-0.02em",
            margin: "14px 0 12px",
          }}
        >
          This screen hit a problem.
        </h1>
        <p style={{ color: "var(--body)", fontSize: 16, lineHeight: 1.5, margin: "0 0 24px" }}>
          Your scripts are safe on this device, and any take in progress was saved. We've been told about the problem
          automatically.
        </p>
        <div style={{ display: "flex", gap: 10, flexWrap: "wrap" }}>
          <button
            type="button"
            style={{ ...button, background: "var(--p-ink)", color: "#000", border: "1px solid var(--p-ink)" }}
            onClick={() => window.location.reload()}
          >
            Reload
          </button>
          <button
            type="button"
            style={{ ...button, background: "transparent", color: "var(--tx)", border: "1px solid var(--ln-strong)" }}
            onClick={() => window.location.assign("/")}
          >
            Go to start
          </button>
        </div>
      </div>
    </main>
  );
}
