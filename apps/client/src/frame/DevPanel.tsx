import { useEffect, type ReactNode, type SyntheticEvent } from "react";
import { useDevFlags } from "../lib/platform";
import { hasWebSpeech } from "../lib/speech/sources";

/** What the panel needs of a link bus. */
export interface DroppableLink {
  simulateDrop(ms: number): void;
}

export const DEV_EVENT = "norvela:dev";
export const VOICE_DROPOUT_MS = 8000;

const stop = (e: SyntheticEvent) => e.stopPropagation();

export function DevPanel({ link, extra }: { link?: DroppableLink | null; extra?: ReactNode }) {
  const [flags, setFlags] = useDevFlags();

  useEffect(() => {
    const dev = new URLSearchParams(window.location.search).get("dev");
    if (dev === "1") setFlags((f) => (f.panel ? f : { ...f, panel: true }));
    else if (dev === "0") setFlags((f) => (f.panel ? { ...f, panel: false } : f));
    const onKey = (e: KeyboardEvent) => {
      // Already toggled by the frame's stand-in while the panel was on its way.
      if (e.defaultPrevented) return;
      if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "d" || e.key === "D")) {
        e.preventDefault();
        e.stopPropagation();
        setFlags((f) => ({ ...f, panel: !f.panel }));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [setFlags]);

  if (!flags.panel) return null;
  const speech = hasWebSpeech();

  return (
    <div
      className="dev-panel"
      role="region"
      aria-label="Developer panel"
      onClick={stop}
      onPointerDown={stop}
      onMouseDown={stop}
      onTouchStart={stop}
    >
      <div className="dev-panel-head">
        <span className="dev-panel-title">DEV</span>
        <button type="button" onClick={() => setFlags((f) => ({ ...f, panel: false }))}>
          close
        </button>
      </div>
      <label>
        <input
          type="checkbox"
          checked={flags.webSpeech}
          disabled={!speech}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            setFlags((f) => ({ ...f, webSpeech: on, simulatedVoice: on ? false : f.simulatedVoice }));
          }}
        />
        <span>
          Web Speech voice
          <span className="dev-panel-note">uploads audio · not shippable</span>
        </span>
      </label>
      <label>
        <input
          type="checkbox"
          checked={flags.simulatedVoice}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            setFlags((f) => ({ ...f, simulatedVoice: on, webSpeech: on ? false : f.webSpeech }));
          }}
        />
        <span>Simulated speaker</span>
      </label>
      <div className="dev-panel-row">
        <span>Voice</span>
        <button
          type="button"
          onClick={() =>
            window.dispatchEvent(new CustomEvent(DEV_EVENT, { detail: { type: "voice-dropout", ms: VOICE_DROPOUT_MS } }))
          }
        >
          drop voice 8s
        </button>
      </div>
      {link ? (
        <div className="dev-panel-row">
          <span>Link</span>
          <button type="button" onClick={() => link.simulateDrop(9000)}>
            drop 9s
          </button>
          <button type="button" onClick={() => link.simulateDrop(40000)}>
            drop 40s
          </button>
        </div>
      ) : null}
      {extra}
    </div>
  );
}
