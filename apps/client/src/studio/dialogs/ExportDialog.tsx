// The export dialog: choose video or sound and a quality, follow the export, then download or share the file.
import { useEffect, useRef, useState } from "react";
import { formatTimer } from "../../lib/script";
import type { Project } from "../../record/studioDb";
import { frameSize } from "../compositor";
import { ExportCancelled, canExport, exportAudio, exportEdit, type ExportResult } from "../export";
import type { EditPlan } from "../plan";
import { DialogScrim } from "./DialogScrim";
import {
  cantMakeText,
  errorMessage,
  extensionLabel,
  qualities,
  resultSizeText,
  type ExportWhat,
} from "./exportRules";

type Phase =
  | { kind: "choose" }
  | { kind: "working"; p: number }
  | { kind: "done"; result: ExportResult; url: string; share: boolean }
  | { kind: "error"; message: string };

function canShareFile(file: File): boolean {
  try {
    return typeof navigator.canShare === "function" && navigator.canShare({ files: [file] });
  } catch {
    return false;
  }
}

const resultFile = (r: ExportResult) => new File([r.blob], r.name, { type: r.blob.type });

export function ExportDialog(props: { plan: EditPlan; project: Project; screen: boolean; voice: boolean; onClose(): void }) {
  const { plan, project } = props;
  const [quality, setQuality] = useState(1080);
  const [what, setWhat] = useState<ExportWhat>(props.voice ? "audio" : "video");
  const [phase, setPhase] = useState<Phase>({ kind: "choose" });
  const controller = useRef<AbortController | null>(null);
  const done = useRef<{ url: string; result: ExportResult } | null>(null);
  const alive = useRef(true);

  // Leaving the dialog, however it happens, stops the export and lets its file go.
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      controller.current?.abort();
      controller.current = null;
      if (done.current) {
        URL.revokeObjectURL(done.current.url);
        void done.current.result.discard?.().catch(() => {});
        done.current = null;
      }
    };
  }, []);

  const start = async () => {
    const ac = new AbortController();
    controller.current = ac;
    setPhase({ kind: "working", p: 0 });
    const options = {
      signal: ac.signal,
      onProgress: (p: number) => {
        if (alive.current && controller.current === ac) setPhase({ kind: "working", p });
      },
    };
    try {
      const result =
        what === "audio" ? await exportAudio(plan, project, options) : await exportEdit(plan, project, { ...options, quality });
      if (!alive.current || controller.current !== ac) {
        void result.discard?.().catch(() => {});
        return;
      }
      controller.current = null;
      const url = URL.createObjectURL(result.blob);
      done.current = { url, result };
      setPhase({ kind: "done", result, url, share: canShareFile(resultFile(result)) });
    } catch (err) {
      if (!alive.current || controller.current !== ac) return;
      controller.current = null;
      if (err instanceof ExportCancelled || ac.signal.aborted) setPhase({ kind: "choose" });
      else setPhase({ kind: "error", message: errorMessage(err) });
    }
  };

  const cancel = () => controller.current?.abort();

  const share = (result: ExportResult) => {
    try {
      void navigator.share({ files: [resultFile(result)], title: project.title }).catch(() => {});
    } catch {
      // A refused or dismissed share sheet is not an error.
    }
  };

  // The file is as long as the plan: a voice-over running past its end is cut there.
  const seconds = plan.duration;
  const working = phase.kind === "working";
  const able = what === "audio" ? typeof OfflineAudioContext !== "undefined" : canExport();

  return (
    <DialogScrim title="Export" busy={working} onClose={props.onClose}>
      {phase.kind === "choose" && (
        <div className="st-export">
          <div className="st-choice" role="group" aria-label="What to export">
            <button type="button" aria-pressed={what === "video"} onClick={() => setWhat("video")}>
              Video
            </button>
            <button type="button" aria-pressed={what === "audio"} onClick={() => setWhat("audio")}>
              Sound only <small>podcast, narration</small>
            </button>
          </div>
          {!able ? (
            <p className="st-note">{cantMakeText(what)}</p>
          ) : what === "audio" ? (
            <>
              <p className="st-note">
                {`${formatTimer(seconds * 1000)} · voices${project.music ? " and music" : ""}, mixed into one audio file. Made on this device; nothing is uploaded.`}
              </p>
              <button type="button" className="st-go" onClick={start}>
                Export sound
              </button>
            </>
          ) : (
            <>
              <p className="st-note">
                {`${formatTimer(seconds * 1000)} · ${project.aspect} · ${project.captions.on ? "with captions" : "no captions"}${project.music ? " · music" : ""}. Made on this device; nothing is uploaded.`}
              </p>
              <div className="st-choice" role="group" aria-label="Quality">
                {qualities(props.screen).map((q) => {
                  const { w, h } = frameSize(project.aspect, q);
                  return (
                    <button key={q} type="button" aria-pressed={quality === q} onClick={() => setQuality(q)}>
                      {`${q}p`} <small>{`${w}×${h}`}</small>
                    </button>
                  );
                })}
              </div>
              <button type="button" className="st-go" onClick={start}>
                Export video
              </button>
            </>
          )}
        </div>
      )}
      {phase.kind === "working" && (
        <div className="st-export">
          <div
            className="st-progress"
            role="progressbar"
            aria-label="Export progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(phase.p * 100)}
          >
            <span style={{ width: `${Math.round(phase.p * 100)}%` }} />
          </div>
          <p className="st-note">{`${Math.round(phase.p * 100)}% · keep this screen open until it finishes.`}</p>
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {phase.kind === "done" && (
        <div className="st-export">
          {phase.result.blob.type.startsWith("audio/") ? (
            <audio className="st-result" src={phase.url} controls />
          ) : (
            <video className="st-result" src={phase.url} controls playsInline />
          )}
          <div className="st-result-actions">
            <a className="st-go" href={phase.url} download={phase.result.name}>
              {`Download ${extensionLabel(phase.result.name)}`}
            </a>
            {phase.share && (
              <button type="button" onClick={() => share(phase.result)}>
                Share…
              </button>
            )}
            <span className="st-note">{resultSizeText(phase.result.blob.size)}</span>
          </div>
        </div>
      )}
      {phase.kind === "error" && (
        <div className="st-export">
          <p className="st-error" role="alert">
            {phase.message}
          </p>
          <button type="button" onClick={start}>
            Try again
          </button>
        </div>
      )}
    </DialogScrim>
  );
}
