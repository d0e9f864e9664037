// Side panels of the Studio editor: the transcript (one Tab stop, arrow keys between words),
// the voice-over lines; and the add-a-take dialog.
import { memo, useEffect, useMemo, useState, type FocusEvent, type KeyboardEvent, type MouseEvent } from "react";
import { listTakes, type Clip, type Project, type Take, type VoiceOver } from "../../record/studioDb";
import { clipTimeOf, type ClipPlan, type EditPlan } from "../plan";
import { DialogScrim } from "../dialogs/DialogScrim";
import { itemMarks, liveTakeTime, mmss, tapToCut, transcriptItems, type TapMode } from "./rules";

interface WordProps {
  k: number;
  text: string;
  cls: string;
  tooltip: string | undefined;
  tabbable: boolean;
}

// One word or pause tag. Memoised so that moving the playhead or the keyboard focus redraws
// only the words whose look changes, even in an hour-long transcript.
const Word = memo(function Word({ k, text, cls, tooltip, tabbable }: WordProps) {
  return (
    <button type="button" className={cls} title={tooltip} tabIndex={tabbable ? 0 : -1} data-k={k}>
      {text}
    </button>
  );
});

export function TranscriptClip(props: {
  cp: ClipPlan;
  index: number;
  many: boolean;
  time: number;
  mode: TapMode;
  /** The word that is the transcript's Tab stop, or null when another clip holds it. */
  tabStop: number | null;
  seek(t: number): void;
  setClip(clip: Clip): void;
}) {
  const { cp, index, many, time, mode, tabStop, seek, setClip } = props;
  const items = useMemo(() => transcriptItems(cp), [cp]);
  // Everything but the live mark depends on the clip alone, not on the playhead.
  const looks = useMemo(
    () =>
      items.map((item) => {
        const m = itemMarks(cp, item, null);
        const cls = ["st-word", m.pause && "pause", m.filler && "filler", m.cut && "cut"].filter(Boolean).join(" ");
        return {
          cls,
          tooltip: m.tooltip,
          text: item.kind === "pause" ? "⏸ " + item.text.replace(" pause", "") : item.text,
        };
      }),
    [cp, items],
  );
  const live = liveTakeTime(cp, time);
  const stop = tabStop === null ? -1 : Math.min(tabStop, items.length - 1);
  // One listener for the whole list: a click (or Enter or Space on the focused word) acts on its word.
  const onClick = (e: MouseEvent<HTMLElement>) => {
    const k = Number((e.target as HTMLElement).closest<HTMLElement>(".st-word")?.dataset.k);
    const item = items[k];
    if (!item) return;
    if (mode === "play") seek(cp.offset + clipTimeOf(cp, item.t));
    else setClip(tapToCut(cp, item));
  };
  return (
    <div className="st-transcript" data-clip={cp.clip.id}>
      {many && <h4 className="st-transcript-head">{`TAKE ${index + 1} · ${cp.take.title}`}</h4>}
      <p className="st-words" onClick={onClick}>
        {items.map((item, k) => {
          const isLive = live !== null && live >= item.t && live < item.next;
          const look = looks[k];
          return (
            <Word
              key={`${item.kind}-${item.t}-${k}`}
              k={k}
              text={look.text}
              cls={isLive ? look.cls + " live" : look.cls}
              tooltip={look.tooltip}
              tabbable={k === stop}
            />
          );
        })}
      </p>
    </div>
  );
}

const STEP_KEYS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/**
 * Every clip's transcript as one Tab stop: the arrow keys move between the words (Home and
 * End to the first and last), Enter or Space acts on the focused word as a click does.
 */
export function Transcript(props: {
  plan: EditPlan;
  time: number;
  mode: TapMode;
  seek(t: number): void;
  setClip(clip: Clip): void;
}) {
  const { plan } = props;
  const [stop, setStop] = useState<{ clip: string; k: number } | null>(null);
  const stopClip = plan.clips.some((cp) => cp.clip.id === stop?.clip) ? stop!.clip : plan.clips[0]?.clip.id;
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    const step = STEP_KEYS[e.key];
    const edge = e.key === "Home" || e.key === "End";
    if (!step && !edge) return;
    const from = (e.target as HTMLElement).closest(".st-word");
    if (!from) return;
    const words = e.currentTarget.querySelectorAll<HTMLElement>(".st-word");
    const at = Array.prototype.indexOf.call(words, from) as number;
    const to = e.key === "Home" ? 0 : e.key === "End" ? words.length - 1 : at + step;
    e.preventDefault();
    words[Math.max(0, Math.min(words.length - 1, to))]?.focus();
  };
  // Whichever word gets the focus (by keys or a click) becomes the Tab stop.
  const onFocus = (e: FocusEvent<HTMLElement>) => {
    const word = (e.target as HTMLElement).closest<HTMLElement>(".st-word");
    const clip = word?.closest<HTMLElement>(".st-transcript")?.dataset.clip;
    if (!word || !clip) return;
    const k = Number(word.dataset.k);
    setStop((s) => (s?.clip === clip && s.k === k ? s : { clip, k }));
  };
  return (
    <div
      className="st-transcript-words"
      role="toolbar"
      aria-label="Transcript"
      aria-orientation="horizontal"
      onKeyDown={onKeyDown}
      onFocus={onFocus}
    >
      {plan.clips.map((cp, k) => (
        <TranscriptClip
          key={cp.clip.id}
          cp={cp}
          index={k}
          many={plan.clips.length > 1}
          time={props.time}
          mode={props.mode}
          tabStop={cp.clip.id === stopClip ? (stop?.clip === stopClip ? stop.k : 0) : null}
          seek={props.seek}
          setClip={props.setClip}
        />
      ))}
    </div>
  );
}

export function VoiceLinesPanel(props: { voiceovers: readonly VoiceOver[]; time: number; pick(v: VoiceOver): void }) {
  const lines = [...props.voiceovers].sort((a, b) => a.start - b.start);
  return (
    <section className="st-panel">
      <h3>LINES</h3>
      <p className="st-note">
        Each line is its own block on the Voice-over track. Drag a block to change the timing, or select it to change
        the words or the voice. Add music underneath, and export the sound on its own.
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
  new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(
    new Date(at),
  );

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
