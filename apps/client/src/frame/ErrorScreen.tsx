import { useEffect, useState, type ReactNode } from "react";
import { useRouteError } from "react-router";
import { serverAnswers } from "../lib/reach";
import { pauseBeforeRefetch } from "../lib/warmUp";
import { reportError } from "./report";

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
  if (cause === "checking" || cause === "replay") return <main className="theme-dark error-screen" />;
  return <CrashScreen />;
}

function Frame({ label, heading, children }: { label: string; heading: string; children: ReactNode }) {
  return (
    <main className="theme-dark error-screen">
      <div className="error-screen-box">
        <div className="error-screen-label">
          <span aria-hidden="true" />
          <span className="mono-label">{label}</span>
        </div>
        <h1>{heading}</h1>
        {children}
      </div>
    </main>
  );
}


/** A screen never fetched while online: it loads as soon as the server answers again. */
export function NeedsConnection() {
  const [still, setStill] = useState(false);

  useEffect(() => {
    let live = true;
    // A fresh page fetches the screen's module, which a failed import would not do again.
    const retry = () => void serverReachable().then((up) => live && (up ? window.location.reload() : setStill(true)));
    window.addEventListener("online", retry);
    window.addEventListener(RETRY, retry);
    // A server's hiccup ends with no event: it is asked again after a growing pause.
    void (async () => {
      for (let failures = 1; live; failures++) {
        await pauseBeforeRefetch(failures);
        if (!live || !(await serverReachable()) || !live) continue;
        window.location.reload();
        return;
      }
    })();
    return () => {
      live = false;
      window.removeEventListener("online", retry);
      window.removeEventListener(RETRY, retry);
    };
  }, []);

  return (
    <Frame label="OFFLINE" heading="This screen needs a connection once">
      <p className="error-screen-text">
        It hasn’t been opened on this device before, so it has to be fetched first. Your scripts are safe here. When
        you’re back online it opens by itself, and works offline from then on.
      </p>
      <div className="error-screen-row">
        <button type="button" className="error-screen-primary" onClick={() => window.dispatchEvent(new Event(RETRY))}>
          Try again
        </button>
        <button type="button" className="error-screen-outlined" onClick={() => window.history.back()}>
          Go back
        </button>
      </div>
      {still && (
        <p role="status" className="error-screen-still">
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
      <p className="error-screen-text">
        Your scripts are safe on this device, and any take in progress was saved. We've been told about the problem
        automatically.
      </p>
      <div className="error-screen-row">
        <button type="button" className="error-screen-primary" onClick={() => window.location.reload()}>
          Reload
        </button>
        <button type="button" className="error-screen-outlined" onClick={() => window.location.assign("/")}>
          Go to start
        </button>
      </div>
    </Frame>
  );
}
