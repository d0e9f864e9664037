import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { useRouteError } from "react-router";
import { serverAnswers } from "../lib/reach";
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

// What browsers say when a module (or its stylesheet) could not be fetched.
const CHUNK_FAILURE =
  /Failed to fetch dynamically imported module|error loading dynamically imported module|Importing a module script failed|Unable to preload CSS|Failed to load module script/i;

/** The error is a screen's module that never arrived, not a fault of the screen. */
export function isChunkLoadError(error: unknown): boolean {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return CHUNK_FAILURE.test(message);
}

/** Whether the page's own server answers at all (any status counts). */
export const serverReachable = (): Promise<boolean> => serverAnswers("/", true);

// "replay": a failed load the router kept from an earlier visit and shows again unchanged.
type Cause = "fault" | "checking" | "offline" | "replay";

// The router keeps a screen's failed load for the page's life and hands the same error to
// every later visit, so a load failure seen before says nothing about the server now.
const shownLoadFailures = new WeakSet<object>();

function causeOf(error: unknown): Cause {
  if (!isChunkLoadError(error)) return "fault";
  if (error && typeof error === "object" && shownLoadFailures.has(error)) return "replay";
  return typeof navigator !== "undefined" && navigator.onLine === false ? "offline" : "checking";
}

/**
 * The error element of every top-level route. A screen whose module could not be
 * fetched for want of a network gets the calm page, unreported; one whose failed load
 * the router shows again is loaded afresh in a new page; anything else says what
 * happened and is reported.
 */
export function ErrorScreen() {
  const error = useRouteError();
  const [seen, setSeen] = useState<{ error: unknown; cause: Cause }>(() => ({ error, cause: causeOf(error) }));
  const current = seen.error === error ? seen : { error, cause: causeOf(error) };
  if (current !== seen) setSeen(current);
  const cause = current.cause;

  useEffect(() => {
    if (isChunkLoadError(error) && error && typeof error === "object") shownLoadFailures.add(error);
  }, [error]);

  useEffect(() => {
    if (cause !== "checking" && cause !== "replay") return;
    let live = true;
    // Online by the browser's word, yet the module failed: a server that answers means a real fault.
    // A replayed failure can only be loaded afresh by a new page, which is worth it once the server answers.
    void serverReachable().then((up) => {
      if (!live) return;
      if (up && cause === "replay") window.location.reload();
      else setSeen({ error, cause: up ? "fault" : "offline" });
    });
    return () => {
      live = false;
    };
  }, [error, cause]);

  useEffect(() => {
    if (cause === "fault") reportError(error, "screen");
  }, [error, cause]);

  if (cause === "offline") return <NeedsConnection />;
  if (cause === "checking" || cause === "replay") return <main className="theme-dark" style={screen} />;
  return <CrashScreen />;
}

function Frame({ label, heading, children }: { label: string; heading: string; children: ReactNode }) {
  return (
    <main className="theme-dark" style={screen}>
      <div style={{ width: "100%", maxWidth: 440 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <span
            aria-hidden="true"
            style={{ width: 8, height: 8, borderRadius: "50%", background: "var(--amber)", flex: "none" }}
          />
          <span className="mono-label" style={{ color: "var(--mt)" }}>
            {label}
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
          {heading}
        </h1>
        {children}
      </div>
    </main>
  );
}

const text: CSSProperties = { color: "var(--body)", fontSize: 16, lineHeight: 1.5, margin: "0 0 24px" };
const row: CSSProperties = { display: "flex", gap: 10, flexWrap: "wrap" };
const primary: CSSProperties = {
  ...button,
  background: "var(--p-ink)",
  color: "#000",
  border: "1px solid var(--p-ink)",
};
const outlined: CSSProperties = {
  ...button,
  background: "transparent",
  color: "var(--tx)",
  border: "1px solid var(--ln-strong)",
};

/** A screen never fetched while online: it loads as soon as the server answers again. */
export function NeedsConnection() {
  const [still, setStill] = useState(false);

  useEffect(() => {
    let live = true;
    // A fresh page fetches the screen's module, which a failed import would not do again.
    const retry = () => void serverReachable().then((up) => live && (up ? window.location.reload() : setStill(true)));
    window.addEventListener("online", retry);
    window.addEventListener(RETRY, retry);
    return () => {
      live = false;
      window.removeEventListener("online", retry);
      window.removeEventListener(RETRY, retry);
    };
  }, []);

  return (
    <Frame label="OFFLINE" heading="This screen needs a connection once">
      <p style={text}>
        It hasn’t been opened on this device before, so it has to be fetched first. Your scripts are safe here. When
        you’re back online it opens by itself, and works offline from then on.
      </p>
      <div style={row}>
        <button type="button" style={primary} onClick={() => window.dispatchEvent(new Event(RETRY))}>
          Try again
        </button>
        <button type="button" style={outlined} onClick={() => window.history.back()}>
          Go back
        </button>
      </div>
      {still && (
        <p role="status" style={{ color: "var(--mt)", fontSize: 14, margin: "16px 0 0" }}>
          Still no connection. This screen opens as soon as there is one.
        </p>
      )}
    </Frame>
  );
}

const RETRY = "norvela:retry";

function CrashScreen() {
  return (
    <Frame label="SOMETHING WENT WRONG" heading="This screen hit a problem.">
      <p style={text}>
        Your scripts are safe on this device, and any take in progress was saved. We've been told about the problem
        automatically.
      </p>
      <div style={row}>
        <button type="button" style={primary} onClick={() => window.location.reload()}>
          Reload
        </button>
        <button type="button" style={outlined} onClick={() => window.location.assign("/")}>
          Go to start
        </button>
      </div>
    </Frame>
  );
}
