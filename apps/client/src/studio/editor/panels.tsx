// Side panels of the Studio editor: a clip's transcript and the voice-over lines; and the
// add-a-take dialog.
import { useEffect, useState } from "react";
import { listTakes, type Clip, type Project, type Take, type VoiceOver } from "../../record/studioDb";
import { clipTimeOf, type ClipPlan, type EditPlan } from "../plan";
import { DialogScrim } from "../dialogs/DialogScrim";
import { itemMarks, liveTakeTime, mmss, tapToCut, transcriptItems, type TapMode } from "./rules";

export function TranscriptClip(props: {
  cp: ClipPlan;
  index: number;
  many: boolean;
  time: number;
  mode: TapMode;
  seek(t: number): void;
  setClip(clip: Clip): void;
}) {
  const { cp, index, many, time, mode, seek, setClip } = props;
  const items = transcriptItems(cp);
  const live = liveTakeTime(cp, time);
  return (
    <div className="st-transcript">
      {many && <h4 className="st-transcript-head">{`TAKE ${index + 1} · ${cp.take.title}`}</h4>}
      <p className="st-words">
        {items.map((item, k) => {
          const m = itemMarks(cp, item, live);
          const cls = ["st-word", m.pause && "pause", m.filler && "filler", m.cut && "cut", m.live && "live"].filter(Boolean).join(" ");
          return (
            <button
              key={`${item.kind}-${item.t}-${k}`}
              type="button"
              className={cls}
              title={m.tooltip}
              onClick={() => {
                if (mode === "play") seek(cp.offset + clipTimeOf(cp, item.t));
                else setClip(tapToCut(cp, item));
              }}
            >
              {item.kind === "pause" ? "⏸ " + item.text.replace(" pause", "") : item.text}
            </button>
          );
        })}
      </p>
    </div>
  );
}

export function VoiceLinesPanel(props: { voiceovers: readonly VoiceOver[]; time: number; pick(v: VoiceOver): void }) {
  const lines = [...props.voiceovers].sort((a, b) => a.start - b.start);
  return (
    <section className="st-panel">
      <h3>LINES</h3>
      <p className="st-note">
        Each line is its own block on the Voice-over track. Drag a block to change the timing, or select it to change the words or
        the voice. Add music underneath, and export the sound on its own.
      </p>
      {lines.length === 0 ? (
        <p className="st-note">No lines yet. Use + Add on the Voice-over track.</p>
      ) : (
        lines.map((v) => {
          const now = props.time >= v.start && props.time < v.start + v.length;
          return (
            <button key={v.id} type="button" className={`st-line${now ? " now" : ""}`} onClick={() => props.pick(v)}>
              <span className="st-line-time">
                {mmss(v.start)}
                {v.speaker ? ` · ${v.speaker.toUpperCase()}` : ""}
              </span>
              <span className="st-line-text">{v.text}</span>
            </button>
          );
        })
      )}
    </section>
  );
}

const takeDate = (at: number) =>
  new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(new Date(at));

export function AddTakeDialog(props: { inEdit: ReadonlySet<string>; pick(take: Take): void; onClose(): void }) {
  const [takes, setTakes] = useState<Take[] | null>(null);
  useEffect(() => {
    let live = true;
    listTakes().then(
      (all) => live && setTakes(all.filter((t) => t.status === "ready" && !props.inEdit.has(t.id))),
      () => live && setTakes([]),
    );
    return () => {
      live = false;
    };
  }, [props.inEdit]);
  return (
    <DialogScrim title="Add a take" onClose={props.onClose}>
      {takes === null ? null : takes.length === 0 ? (
        <p className="st-note">No other takes on this device. Record one on the prompter first.</p>
      ) : (
        <div className="st-take-list">
          {takes.map((t) => (
            <button key={t.id} type="button" className="st-take-pick" onClick={() => props.pick(t)}>
              <strong>{t.title}</strong>
              <span>{`${takeDate(t.createdAt)} · ${mmss(t.duration)}`}</span>
            </button>
          ))}
        </div>
      )}
    </DialogScrim>
  );
}
