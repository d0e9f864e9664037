// The editor's timeline: six lanes over one ruler, where the user scrubs, selects and
// drags B-roll, voice-overs and layout sections, and starts the add actions.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import type { LayoutSection, Project } from "../../record/studioDb";
import { availableLayouts, clipTimeOf, defaultLayout, layoutLabel, type EditPlan } from "../plan";
import type { EditorSelection } from "./rules";
import { mmss } from "./rules";
import {
  moveOverlay,
  moveSection,
  moveVoiceOver,
  pointerTime,
  resizeOverlay,
  resizeSection,
  rulerTicks,
  timelineSpan,
} from "./timelineRules";

export interface TimelineActions {
  addTake(): void;
  addLayout(): void;
  addCamera(): void;
  addBroll(file: File): void;
  addVoiceOver(): void;
  addMusic(file: File): void;
}

export interface EditorTimelineProps {
  plan: EditPlan;
  project: Project;
  time: number;
  selection: EditorSelection | null;
  select(sel: EditorSelection | null): void;
  seek(t: number): void;
  update(change: (p: Project) => Project): void;
  actions: TimelineActions;
  cameraBusy: boolean;
}

type Drag =
  | { kind: "overlay"; id: string; x0: number; start: number; length: number; resize: boolean }
  | { kind: "voiceover"; id: string; x0: number; start: number }
  | { kind: "layout"; clipIndex: number; at: LayoutSection; x0: number; resize: boolean };

const EDGE = 10;

function FilePick({ accept, label, title, onFile }: { accept: string; label: string; title?: string; onFile(f: File): void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button type="button" className="st-lane-add" title={title} onClick={() => input.current?.click()}>
        {label}
      </button>
      <input
        ref={input}
        type="file"
        accept={accept}
        hidden
        onChange={(e) => {
          const f = e.currentTarget.files?.[0];
          // Cleared so the same file can be picked again.
          e.currentTarget.value = "";
          if (f) onFile(f);
        }}
      />
    </>
  );
}

export function EditorTimeline(props: EditorTimelineProps) {
  const { plan, project, time, selection, select, seek, update, actions, cameraBusy } = props;
  const lanesRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(800);
  const drag = useRef<Drag | null>(null);
  const scrubbing = useRef(false);

  useEffect(() => {
    const el = lanesRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth || 800));
    ro.observe(el);
    setWidth(el.clientWidth || 800);
    return () => ro.disconnect();
  }, []);

  const span = timelineSpan(plan);
  const scale = width / span;
  const px = (t: number) => t * scale;
  const timeAt = (clientX: number) => pointerTime(clientX, lanesRef.current?.getBoundingClientRect().left ?? 0, scale, span);
  const isSel = (kind: EditorSelection["kind"], id: string) => selection?.kind === kind && selection.id === id;
  const multi = plan.clips.some((cp) => availableLayouts(cp.take).length > 1);

  // Scrub: the ruler and empty parts of the lanes.
  const scrubDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    scrubbing.current = true;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    seek(timeAt(e.clientX));
  };
  const scrubMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (scrubbing.current) seek(timeAt(e.clientX));
  };
  const scrubUp = () => {
    scrubbing.current = false;
  };
  const scrub = { onPointerDown: scrubDown, onPointerMove: scrubMove, onPointerUp: scrubUp, onPointerCancel: scrubUp };

  const startDrag = (e: ReactPointerEvent<HTMLElement>, d: Drag, sel: EditorSelection) => {
    e.stopPropagation();
    select(sel);
    drag.current = d;
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const dragMove = (e: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d) return;
    const dx = (e.clientX - d.x0) / scale;
    if (d.kind === "overlay") {
      update((p) => ({
        ...p,
        overlays: p.overlays.map((o) => {
          if (o.id !== d.id) return o;
          return d.resize
            ? { ...o, length: resizeOverlay(d, dx, span) }
            : { ...o, start: moveOverlay(d, dx, span) };
        }),
      }));
    } else if (d.kind === "voiceover") {
      update((p) => ({
        ...p,
        voiceovers: (p.voiceovers ?? []).map((v) => (v.id === d.id ? { ...v, start: moveVoiceOver(d, dx, span) } : v)),
      }));
    } else {
      const cp = plan.clips[d.clipIndex];
      if (!cp) return;
      const next = d.resize ? resizeSection(cp, d.at, dx) : moveSection(cp, d.at, dx);
      update((p) => ({
        ...p,
        clips: p.clips.map((c) =>
          c.id === cp.clip.id
            ? { ...c, cues: "edited" as const, layouts: (c.layouts ?? []).map((s) => (s.id === d.at.id ? next : s)) }
            : c,
        ),
      }));
    }
  };
  const dragEnd = () => {
    drag.current = null;
  };
  const dragging = { onPointerMove: dragMove, onPointerUp: dragEnd, onPointerCancel: dragEnd };
  const onEdge = (e: ReactPointerEvent<HTMLElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    return e.clientX >= r.right - EDGE;
  };

  const block = (left: number, w: number, min: number, cls: string, sel: boolean, extra: Record<string, unknown>, body: ReactNode, key: string) => (
    <div
      key={key}
      className={`st-block ${cls}${sel ? " st-selected" : ""}`}
      style={{ left: px(left), width: Math.max(min, w) }}
      {...extra}
    >
      {body}
    </div>
  );

  const head = (label: string, button?: ReactNode) => (
    <div className="st-head">
      <span>{label}</span>
      {button}
    </div>
  );

  return (
    <section className="st-timeline" aria-label="Timeline">
      <div className="st-heads">
        <div className="st-head st-ruler-head" />
        {head(
          "Video",
          <button type="button" className="st-lane-add" title="Add another take" onClick={actions.addTake}>
            + Take
          </button>,
        )}
        {head(
          "Layout",
          multi ? (
            <button
              type="button"
              className="st-lane-add"
              title="Show a section a different way (another camera, or the screen), starting at the playhead"
              onClick={actions.addLayout}
            >
              + Add
            </button>
          ) : (
            <button
              type="button"
              className="st-lane-add"
              disabled={cameraBusy}
              title="Add another camera’s video of this take. It is lined up by its sound."
              onClick={actions.addCamera}
            >
              + Camera
            </button>
          ),
        )}
        {head("B-roll", <FilePick accept="image/*,video/*" label="+ Add" title="Add a picture or video clip at the playhead" onFile={actions.addBroll} />)}
        {head(
          "Voice-over",
          <button type="button" className="st-lane-add" title="An AI voice reads your text, made on this device" onClick={actions.addVoiceOver}>
            + Add
          </button>,
        )}
        {head("Captions")}
        {head("Music", <FilePick accept="audio/*" label={project.music ? "Change" : "+ Add"} onFile={actions.addMusic} />)}
      </div>
      <div className="st-lanes" ref={lanesRef} data-testid="timeline-lanes">
        <div className="st-ruler" {...scrub}>
          {rulerTicks(span).map((t) => (
            <span key={t} className="st-tick" style={{ left: px(t) }}>
              {mmss(t)}
            </span>
          ))}
        </div>
        <div className="st-lane" data-lane="video" {...scrub}>
          {plan.clips.map((cp) =>
            block(
              cp.offset,
              px(cp.length) - 2,
              2,
              "st-clip",
              isSel("clip", cp.clip.id),
              {
                onPointerDown: (e: ReactPointerEvent<HTMLElement>) => {
                  e.stopPropagation();
                  select({ kind: "clip", id: cp.clip.id });
                  seek(timeAt(e.clientX));
                },
              },
              <span className="st-block-label">{cp.take.title}</span>,
              cp.clip.id,
            ),
          )}
        </div>
        <div className="st-lane" data-lane="layout" {...scrub}>
          {plan.clips.map((cp) => {
            const withBubble = !!cp.take.screen && cp.take.camera !== false;
            return block(
              cp.offset,
              px(cp.length) - 2,
              2,
              "st-layout-base",
              withBubble ? selection?.kind === "camera" : isSel("clip", cp.clip.id),
              {
                onPointerDown: (e: ReactPointerEvent<HTMLElement>) => {
                  e.stopPropagation();
                  select(withBubble ? { kind: "camera", id: "" } : { kind: "clip", id: cp.clip.id });
                  seek(timeAt(e.clientX));
                },
              },
              <span className="st-block-label">{layoutLabel(defaultLayout(cp.take, project), cp.take)}</span>,
              `base-${cp.clip.id}`,
            );
          })}
          {plan.clips.flatMap((cp, clipIndex) =>
            (cp.clip.layouts ?? []).map((s) => {
              const a = cp.offset + clipTimeOf(cp, s.start);
              const b = cp.offset + clipTimeOf(cp, s.end);
              const label = layoutLabel(s.layout, cp.take);
              return block(
                a,
                px(b - a),
                12,
                "st-section",
                isSel("layout", s.id),
                {
                  title: label,
                  "data-section": s.id,
                  onPointerDown: (e: ReactPointerEvent<HTMLElement>) =>
                    startDrag(e, { kind: "layout", clipIndex, at: s, x0: e.clientX, resize: onEdge(e) }, { kind: "layout", id: s.id }),
                  ...dragging,
                },
                <>
                  <span className="st-block-label">{label}</span>
                  <span className="st-edge" />
                </>,
                s.id,
              );
            }),
          )}
        </div>
        <div className="st-lane" data-lane="broll" {...scrub}>
          {(project.overlays ?? []).map((o) =>
            block(
              o.start,
              px(o.length),
              12,
              "st-broll",
              isSel("overlay", o.id),
              {
                "data-overlay": o.id,
                onPointerDown: (e: ReactPointerEvent<HTMLElement>) =>
                  startDrag(
                    e,
                    { kind: "overlay", id: o.id, x0: e.clientX, start: o.start, length: o.length, resize: onEdge(e) },
                    { kind: "overlay", id: o.id },
                  ),
                ...dragging,
              },
              <>
                <span className="st-block-label">{o.name}</span>
                <span className="st-edge" />
              </>,
              o.id,
            ),
          )}
        </div>
        <div className="st-lane" data-lane="voiceover" {...scrub}>
          {(project.voiceovers ?? []).map((v) =>
            block(
              v.start,
              px(v.length),
              12,
              "st-voiceover",
              isSel("voiceover", v.id),
              {
                title: v.text,
                onPointerDown: (e: ReactPointerEvent<HTMLElement>) =>
                  startDrag(e, { kind: "voiceover", id: v.id, x0: e.clientX, start: v.start }, { kind: "voiceover", id: v.id }),
                ...dragging,
              },
              <span className="st-block-label">
                <span className="st-ai-tag">AI</span>
                {"🗣 " + v.text}
              </span>,
              v.id,
            ),
          )}
        </div>
        <div className="st-lane" data-lane="captions" {...scrub}>
          {project.captions.on &&
            plan.captions.map((c, k) =>
              block(c.start, px(c.end - c.start) - 1, 2, "st-caption", false, { title: c.text }, null, `cap-${k}`),
            )}
        </div>
        <div className="st-lane" data-lane="music" {...scrub}>
          {project.music &&
            block(
              0,
              px(span),
              12,
              "st-music",
              isSel("music", project.music.fileId),
              {
                onPointerDown: (e: ReactPointerEvent<HTMLElement>) => {
                  e.stopPropagation();
                  select({ kind: "music", id: project.music!.fileId });
                },
              },
              <span className="st-block-label">{`♪ ${project.music.name} · ${Math.round(project.music.volume * 100)}%`}</span>,
              "music",
            )}
        </div>
        <div className="st-playhead" style={{ left: px(Math.min(time, span)) }} aria-hidden="true" />
      </div>
    </section>
  );
}
