// The Studio editor screen: preview and transport, clean-up, voice and transcript panels,
// the timeline and the inspectors; every change autosaves.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { Link } from "react-router";
import { newId } from "../../lib/script";
import { reportError } from "../../frame/report";
import { VOICE_PACK_IN_BUILD } from "../../lib/speech/packBuild";
import {
  angleFileId,
  deleteStudioFile,
  projectAudio,
  projectBubble,
  projectScreen,
  putProject,
  putStudioFile,
  putTake,
  screenFileId,
  useStudioVersion,
  type AudioPreset,
  type AudioSettings,
  type BubbleSettings,
  type Clip,
  type Overlay,
  type Project,
  type Take,
  type VoiceOver,
} from "../../record/studioDb";
import { aiVoices, MY_VOICE_ID } from "../../voices/voices";
import { frameSize } from "../compositor";
import { MediaBank } from "../mediaBank";
import { availableLayouts, buildEditPlan, clipTimeOf, layoutLabel, locateInPlan, refreshCueLayouts } from "../plan";
import { PreviewPlayer } from "../player";
import { AUDIO_PRESET_LABELS } from "../voiceChain";
import { Autosaver } from "./autosave";
import { EditorTimeline } from "./EditorTimeline";
import { addCamera, CAMERA_FAILED, LINING_UP, probeDuration } from "./media";
import { ExportDialog } from "../dialogs/ExportDialog";
import { VoiceOverDialog } from "../dialogs/VoiceOverDialog";
import { AddTakeDialog, Transcript, VoiceLinesPanel } from "./panels";
import {
  brollPlacement,
  MAX_VIDEO_BROLL,
  mmss,
  moveClip,
  newLayoutSection,
  nudgeOffset,
  PICTURE_LENGTH,
  playheadForClip,
  shorten,
  trimmedText,
  type EditorSelection,
  type TapMode,
} from "./rules";
import { StudioTips } from "../StudioTips";
import "../palette.css";
import "./editor.css";

export const SAVE_FAILED = "Couldn’t save this edit on this device. Your changes are kept while this page is open.";
const PRESETS: AudioPreset[] = ["off", "natural", "broadcast", "warm"];
const TITLE_MAX = 120;

type TakeMapState = ReadonlyMap<string, Take>;

function Toggle(props: { label: string; hint?: string; on: boolean; set(on: boolean): void; count?: number }) {
  return (
    <label className="st-switch">
      <input type="checkbox" role="switch" checked={props.on} onChange={(e) => props.set(e.currentTarget.checked)} />
      <span className="st-switch-text">
        <span>
          {props.label}
          {props.count !== undefined && <span className="st-count">{props.count}</span>}
        </span>
        {props.hint && <small>{props.hint}</small>}
      </span>
    </label>
  );
}

function Group<T extends string>(props: { label: string; value: T; options: [T, string, string?][]; set(v: T): void }) {
  return (
    <div className="st-group" role="group" aria-label={props.label}>
      {props.options.map(([v, text, title]) => (
        <button
          key={v}
          type="button"
          title={title}
          aria-pressed={props.value === v}
          className={props.value === v ? "on" : ""}
          onClick={() => props.set(v)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

function voiceName(voice: string): string {
  if (voice === MY_VOICE_ID) return "My voice";
  return aiVoices.find((v) => v.id === voice)?.name ?? voice;
}

const syncText = {
  sound: "lined up by sound",
  clock: "lined up by the devices’ clocks",
  none: "not lined up",
} as const;

export function StudioEditor(props: {
  initial: Project;
  takes: TakeMapState;
  setTakes: Dispatch<SetStateAction<TakeMapState>>;
}) {
  const { takes, setTakes } = props;
  const [project, setProject] = useState<Project>(props.initial);
  const projectRef = useRef(project);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [selection, setSelection] = useState<EditorSelection | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [addTakeOpen, setAddTakeOpen] = useState(false);
  const [voiceOverDialog, setVoiceOverDialog] = useState<{ editing?: VoiceOver } | null>(null);
  const [tapMode, setTapMode] = useState<TapMode>("cut");
  const [cameraBusy, setCameraBusy] = useState(false);
  const [cameraMessage, setCameraMessage] = useState<string | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const [bank] = useState(() => new MediaBank());
  const storeVersion = useStudioVersion();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const playerRef = useRef<PreviewPlayer | null>(null);
  const cameraPick = useRef<HTMLInputElement>(null);
  const takesRef = useRef(takes);
  takesRef.current = takes;

  const plan = useMemo(() => buildEditPlan(project, takes), [project, takes]);
  const stateRef = useRef({ plan, project, takes });
  stateRef.current = { plan, project, takes };

  const [saver] = useState(
    () =>
      new Autosaver<Project>(putProject, (err) => {
        setSaveFailed(err !== null);
        if (err !== null) reportError(err, "studio.save");
      }),
  );

  const update = useCallback(
    (change: (p: Project) => Project) => {
      const prev = projectRef.current;
      const changed = change(prev);
      if (changed === prev) return;
      const next = { ...changed, updatedAt: Date.now() };
      projectRef.current = next;
      // The player reads the state between renders, so it sees the change at once.
      stateRef.current = { ...stateRef.current, project: next, plan: buildEditPlan(next, takesRef.current) };
      setProject(next);
      saver.change(next);
    },
    [saver],
  );

  // Player: made once, destroyed with the screen; the latest edit is saved on leaving.
  useEffect(() => {
    const player = new PreviewPlayer(
      canvasRef.current,
      bank,
      () => stateRef.current,
      (t, p) => {
        setTime(t);
        setPlaying(p);
      },
    );
    playerRef.current = player;
    const leave = (e: PageTransitionEvent) => {
      void saver.flush();
      // A page load runs no clean-up of the screen's own: the preview's players and sound go now.
      if (e.persisted) return;
      player.destroy();
      bank.dispose();
    };
    window.addEventListener("pagehide", leave);
    return () => {
      window.removeEventListener("pagehide", leave);
      player.destroy();
      playerRef.current = null;
      void saver.flush();
      bank.dispose();
    };
  }, [bank, saver]);

  // Layout sections made from cues follow the takes (a crew camera arriving, say).
  useEffect(() => {
    update((p) => refreshCueLayouts(p, takes));
  }, [takes, update]);

  // A file that arrived since the last try is loaded now.
  useEffect(() => {
    bank.forgetMissing();
  }, [storeVersion, bank]);

  useEffect(() => {
    for (const clip of project.clips) {
      const take = takes.get(clip.takeId);
      if (!take) continue;
      void bank.load(take.id, "video");
      if (take.screen) void bank.load(screenFileId(take.id), "video");
      for (const a of take.angles ?? []) void bank.load(angleFileId(take.id, a.id), "video", true);
    }
    for (const o of project.overlays) void bank.load(o.fileId, o.kind, true);
    for (const v of project.voiceovers ?? []) void bank.load(v.fileId, "audio");
    if (project.music) void bank.load(project.music.fileId, "audio");
  }, [project.clips, project.overlays, project.voiceovers, project.music, takes, bank, storeVersion]);

  // Space plays and pauses, except while typing, on a transcript word or while a dialog has the keyboard.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.code !== "Space" && e.key !== " ") return;
      if (document.querySelector('[aria-modal="true"]')) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable))
        return;
      // On a focused transcript word Space cuts or plays that word, as a tap does.
      if (t?.closest?.(".st-word")) return;
      e.preventDefault();
      playerRef.current?.toggle();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const seek = useCallback((t: number) => playerRef.current?.seek(t), []);
  const voiceOnly = plan.clips.length === 0;
  const clipTakes = plan.clips.map((cp) => cp.take);
  const hasWords = clipTakes.some((t) => (t.timeline?.words?.length ?? 0) > 0);
  // Without words or found pauses there is nothing to tap, and without captions nothing to show.
  const hasItems = hasWords || plan.clips.some((cp) => cp.found.some((f) => f.cut.kind === "pause"));
  const hasCaptions = plan.captions.length > 0;
  const hasScreen = clipTakes.some((t) => !!t.screen);
  const hasScreenAndCamera = clipTakes.some((t) => !!t.screen && t.camera !== false);
  const hasScreenSound = clipTakes.some((t) => !!t.screen?.sound);
  const counts = { filler: 0, pause: 0, retake: 0 };
  for (const cp of plan.clips)
    for (const f of cp.found) if (f.cut.kind in counts) counts[f.cut.kind as keyof typeof counts]++;
  const size = frameSize(project.aspect, 720);
  const audio = projectAudio(project);
  const setAudio = (patch: Partial<AudioSettings>) =>
    update((p) => ({ ...p, audio: { ...projectAudio(p), ...patch } }));
  const setBubble = (patch: Partial<BubbleSettings>) =>
    update((p) => ({ ...p, bubble: { ...projectBubble(p), ...patch } }));
  const setClip = (clip: Clip) => update((p) => ({ ...p, clips: p.clips.map((c) => (c.id === clip.id ? clip : c)) }));
  const inEdit = useMemo(() => new Set(project.clips.map((c) => c.takeId)), [project.clips]);

  const saveTake = (take: Take) => {
    setTakes((m) => new Map(m).set(take.id, take));
    putTake(take).catch((err) => reportError(err, "studio.take"));
  };

  // ---- add actions -------------------------------------------------------------

  const addBroll = async (file: File) => {
    const kind: Overlay["kind"] = file.type.startsWith("image/") ? "image" : "video";
    const fileId = newId();
    try {
      await putStudioFile({ id: fileId, name: file.name, type: file.type, blob: file });
    } catch (err) {
      reportError(err, "studio.broll");
      return;
    }
    const own = kind === "image" ? PICTURE_LENGTH : Math.min(MAX_VIDEO_BROLL, await probeDuration(file, "video"));
    const id = newId();
    update((p) => {
      const { start, length } = brollPlacement(
        playerRef.current?.time ?? 0,
        buildEditPlan(p, takesRef.current).duration,
        own,
      );
      return { ...p, overlays: [...p.overlays, { id, fileId, kind, name: file.name, start, length, layout: "full" }] };
    });
    setSelection({ kind: "overlay", id });
  };

  const addMusic = async (file: File) => {
    const fileId = newId();
    try {
      await putStudioFile({ id: fileId, name: file.name, type: file.type, blob: file });
    } catch (err) {
      reportError(err, "studio.music");
      return;
    }
    const old = projectRef.current.music;
    update((p) => ({ ...p, music: { fileId, name: file.name, volume: 0.25 } }));
    if (old) void deleteStudioFile(old.fileId).catch(() => {});
    setSelection({ kind: "music", id: fileId });
  };

  const addLayout = () => {
    const made = newLayoutSection(plan, project, time, newId());
    if (!made) return;
    update((p) => ({
      ...p,
      clips: p.clips.map((c) =>
        c.id === made.clipId ? { ...c, cues: "edited" as const, layouts: [...(c.layouts ?? []), made.section] } : c,
      ),
    }));
    setSelection({ kind: "layout", id: made.section.id });
  };

  const startCamera = () => {
    if (voiceOnly) setAddTakeOpen(true);
    else cameraPick.current?.click();
  };

  const runCamera = async (file: File) => {
    const loc = locateInPlan(plan, playheadForClip(time, plan.duration));
    if (!loc || cameraBusy) return;
    setCameraBusy(true);
    setCameraMessage(LINING_UP);
    try {
      const done = await addCamera(loc.plan.take, file);
      setTakes((m) => new Map(m).set(done.take.id, done.take));
      setCameraMessage(done.message);
    } catch (err) {
      setCameraMessage(err instanceof Error && err.message ? err.message : CAMERA_FAILED);
    } finally {
      setCameraBusy(false);
    }
  };

  const addTake = (take: Take) => {
    setTakes((m) => new Map(m).set(take.id, take));
    takesRef.current = new Map(takesRef.current).set(take.id, take);
    update((p) => ({ ...p, clips: [...p.clips, { id: newId(), takeId: take.id, manualCuts: [], restored: [] }] }));
    setAddTakeOpen(false);
  };

  const openVoiceOver = (editing?: VoiceOver) => {
    playerRef.current?.pause();
    setVoiceOverDialog({ editing });
  };

  const voiceOverDone = (v: VoiceOver) => {
    const old = (projectRef.current.voiceovers ?? []).find((x) => x.id === v.id);
    update((p) => ({ ...p, voiceovers: [...(p.voiceovers ?? []).filter((x) => x.id !== v.id), v] }));
    if (old && old.fileId !== v.fileId) void deleteStudioFile(old.fileId).catch(() => {});
    setSelection({ kind: "voiceover", id: v.id });
    setVoiceOverDialog(null);
  };

  // ---- inspectors ---------------------------------------------------------------

  const selOverlay = selection?.kind === "overlay" ? project.overlays.find((o) => o.id === selection.id) : undefined;
  const selClipIndex = selection?.kind === "clip" ? plan.clips.findIndex((cp) => cp.clip.id === selection.id) : -1;
  const selClip = selClipIndex >= 0 ? plan.clips[selClipIndex] : undefined;
  const selSection = (() => {
    if (selection?.kind !== "layout") return undefined;
    for (const cp of plan.clips) {
      const s = (cp.clip.layouts ?? []).find((x) => x.id === selection.id);
      if (s) return { cp, s };
    }
    return undefined;
  })();
  const selVoice =
    selection?.kind === "voiceover" ? (project.voiceovers ?? []).find((v) => v.id === selection.id) : undefined;
  const bubble = projectBubble(project);

  const editSection = (
    clipId: string,
    sectionId: string,
    change: (s: NonNullable<Clip["layouts"]>) => NonNullable<Clip["layouts"]>,
  ) =>
    update((p) => ({
      ...p,
      clips: p.clips.map((c) =>
        c.id === clipId ? { ...c, cues: "edited" as const, layouts: change(c.layouts ?? []) } : c,
      ),
    }));

  return (
    <main className="st-editor">
      <StudioTips />
      <header className="st-top">
        <Link to="/studio" className="st-link">
          ‹ Studio
        </Link>
        <label className="st-title">
          <span className="st-visually-hidden">Title</span>
          <input
            aria-label="Title"
            value={project.title}
            maxLength={TITLE_MAX}
            onChange={(e) => {
              const title = e.currentTarget.value.slice(0, TITLE_MAX);
              update((p) => ({ ...p, title }));
            }}
          />
        </label>
        <Group
          label="Shape"
          value={project.aspect}
          options={[
            ["16:9", "16:9"],
            ["9:16", "9:16"],
            ["1:1", "1:1"],
          ]}
          set={(aspect) => update((p) => ({ ...p, aspect }))}
        />
        {saveFailed && (
          <p className="st-save-error" role="alert">
            {SAVE_FAILED}
          </p>
        )}
        <button
          type="button"
          className="st-primary"
          disabled={plan.duration <= 0}
          onClick={() => {
            playerRef.current?.pause();
            setExportOpen(true);
          }}
        >
          Export
        </button>
      </header>

      <div className="st-main">
        <div className="st-stage">
          <canvas
            ref={canvasRef}
            className="st-canvas"
            width={size.w}
            height={size.h}
            data-testid="preview"
            onClick={() => playerRef.current?.toggle()}
          />
          <div className="st-transport">
            <button
              type="button"
              className="st-play"
              aria-label={playing ? "Pause" : "Play"}
              onClick={() => playerRef.current?.toggle()}
            >
              {playing ? "❚❚" : "▶"}
            </button>
            <span className="st-clock" data-testid="clock">{`${mmss(time)} / ${mmss(plan.duration)}`}</span>
            {hasCaptions && (
              <label className="st-check">
                <input
                  type="checkbox"
                  checked={project.captions.on}
                  onChange={(e) => {
                    const on = e.currentTarget.checked;
                    update((p) => ({ ...p, captions: { ...p.captions, on } }));
                  }}
                />
                Captions
              </label>
            )}
            {hasCaptions && project.captions.on && (
              <Group
                label="Caption style"
                value={project.captions.style}
                options={[
                  ["bar", "Subtitle"],
                  ["bold", "Bold"],
                ]}
                set={(style) => update((p) => ({ ...p, captions: { ...p.captions, style } }))}
              />
            )}
          </div>
          {/* Under the preview, so a selection takes room from the picture, never from the side column or the timeline. */}
          <div className="st-inspectors">
            {cameraMessage !== null && (
              <section className="st-inspector" data-testid="camera-status">
                <p role="status">{cameraMessage}</p>
                {!cameraBusy && (
                  <button type="button" onClick={() => setCameraMessage(null)}>
                    OK
                  </button>
                )}
              </section>
            )}

            {selOverlay && (
              <section className="st-inspector">
                <h4>{selOverlay.name}</h4>
                <Group
                  label="B-roll layout"
                  value={selOverlay.layout}
                  options={[
                    ["full", "Full screen"],
                    ["pip", "Corner"],
                  ]}
                  set={(layout) =>
                    update((p) => ({
                      ...p,
                      overlays: p.overlays.map((o) => (o.id === selOverlay.id ? { ...o, layout } : o)),
                    }))
                  }
                />
                <p className="st-note">{`${mmss(selOverlay.start)}–${mmss(selOverlay.start + selOverlay.length)} · drag to move, drag its edge to resize`}</p>
                <button
                  type="button"
                  onClick={() => {
                    update((p) => ({ ...p, overlays: p.overlays.filter((o) => o.id !== selOverlay.id) }));
                    void deleteStudioFile(selOverlay.fileId).catch(() => {});
                    setSelection(null);
                  }}
                >
                  Remove
                </button>
              </section>
            )}

            {selClip && (
              <section className="st-inspector">
                <h4>{selClip.take.title || "Take"}</h4>
                {selClip.take.screen && (
                  <>
                    <Group
                      label="How the screen fills the frame"
                      value={projectScreen(project).fit}
                      options={[
                        ["fit", "Whole screen", "Show the whole screen"],
                        ["fill", "Fill frame", "Crop the screen to fill the frame"],
                      ]}
                      set={(fit) => update((p) => ({ ...p, screen: { ...projectScreen(p), fit } }))}
                    />
                    {hasScreenSound && (
                      <label className="st-check">
                        <input
                          type="checkbox"
                          checked={projectScreen(project).sound}
                          onChange={(e) => {
                            const sound = e.currentTarget.checked;
                            update((p) => ({ ...p, screen: { ...projectScreen(p), sound } }));
                          }}
                        />
                        Computer sound
                      </label>
                    )}
                  </>
                )}
                <div className="st-row">
                  <button
                    type="button"
                    disabled={cameraBusy}
                    title="Add another camera’s video of this take. It is lined up by its sound."
                    onClick={startCamera}
                  >
                    + Camera
                  </button>
                  <button
                    type="button"
                    disabled={selClipIndex === 0}
                    onClick={() => update((p) => moveClip(p, selClipIndex, -1))}
                  >
                    ← Earlier
                  </button>
                  <button
                    type="button"
                    disabled={selClipIndex === plan.clips.length - 1}
                    onClick={() => update((p) => moveClip(p, selClipIndex, 1))}
                  >
                    Later →
                  </button>
                  <button
                    type="button"
                    disabled={project.clips.length < 2}
                    title="An edit needs at least one take"
                    onClick={() => {
                      update((p) =>
                        p.clips.length < 2 ? p : { ...p, clips: p.clips.filter((c) => c.id !== selClip.clip.id) },
                      );
                      setSelection(null);
                    }}
                  >
                    Remove from edit
                  </button>
                </div>
                {(selClip.take.angles ?? []).map((a, k) => (
                  <div key={a.id} className="st-camera-panel">
                    <strong>{`Camera ${k + 2}`}</strong>
                    <span className="st-note">{`${shorten(a.name, 28, 26)} · ${syncText[a.synced] ?? syncText.none}`}</span>
                    <div className="st-row">
                      <button
                        type="button"
                        title="Show this camera’s picture a touch earlier"
                        onClick={() =>
                          saveTake({
                            ...selClip.take,
                            angles: (selClip.take.angles ?? []).map((x) =>
                              x.id === a.id ? { ...x, offset: nudgeOffset(x.offset, true) } : x,
                            ),
                          })
                        }
                      >
                        ← Earlier
                      </button>
                      <button
                        type="button"
                        title="Show this camera’s picture a touch later"
                        onClick={() =>
                          saveTake({
                            ...selClip.take,
                            angles: (selClip.take.angles ?? []).map((x) =>
                              x.id === a.id ? { ...x, offset: nudgeOffset(x.offset, false) } : x,
                            ),
                          })
                        }
                      >
                        Later →
                      </button>
                      <button
                        type="button"
                        onClick={() => {
                          const take = selClip.take;
                          const layout = `angle:${a.id}`;
                          update((p) => ({
                            ...p,
                            clips: p.clips.map((c) =>
                              c.takeId === take.id && c.layouts?.some((s) => s.layout === layout)
                                ? { ...c, layouts: c.layouts.filter((s) => s.layout !== layout) }
                                : c,
                            ),
                          }));
                          saveTake({ ...take, angles: (take.angles ?? []).filter((x) => x.id !== a.id) });
                          void deleteStudioFile(angleFileId(take.id, a.id)).catch(() => {});
                          setSelection(null);
                        }}
                      >
                        Remove
                      </button>
                    </div>
                  </div>
                ))}
              </section>
            )}

            {selSection && (
              <section className="st-inspector">
                <h4>This section</h4>
                <Group
                  label="What this section shows"
                  value={selSection.s.layout}
                  options={availableLayouts(selSection.cp.take).map(
                    (l) => [l, layoutLabel(l, selSection.cp.take)] as [typeof l, string],
                  )}
                  set={(layout) =>
                    editSection(selSection.cp.clip.id, selSection.s.id, (list) =>
                      list.map((s) => (s.id === selSection.s.id ? { ...s, layout } : s)),
                    )
                  }
                />
                <p className="st-note">{`${mmss(selSection.cp.offset + clipTimeOf(selSection.cp, selSection.s.start))}–${mmss(
                  selSection.cp.offset + clipTimeOf(selSection.cp, selSection.s.end),
                )} · drag to move, drag its edge to resize`}</p>
                <button
                  type="button"
                  onClick={() => {
                    editSection(selSection.cp.clip.id, selSection.s.id, (list) =>
                      list.filter((s) => s.id !== selSection.s.id),
                    );
                    setSelection(null);
                  }}
                >
                  Remove
                </button>
              </section>
            )}

            {selection?.kind === "camera" && hasScreenAndCamera && (
              <section className="st-inspector">
                <h4>The rest of the video</h4>
                <Group
                  label="Show the camera"
                  value={bubble.show ? "on" : "off"}
                  options={[
                    ["on", "Screen + camera"],
                    ["off", "Screen only"],
                  ]}
                  set={(v) => setBubble({ show: v === "on" })}
                />
                {bubble.show && (
                  <>
                    <div className="st-group" role="group" aria-label="Corner">
                      {(
                        [
                          ["tl", "↖", "Top left"],
                          ["tr", "↗", "Top right"],
                          ["bl", "↙", "Bottom left"],
                          ["br", "↘", "Bottom right"],
                        ] as const
                      ).map(([corner, text, label]) => (
                        <button
                          key={corner}
                          type="button"
                          aria-label={label}
                          aria-pressed={bubble.corner === corner}
                          className={bubble.corner === corner ? "on" : ""}
                          onClick={() => setBubble({ corner })}
                        >
                          {text}
                        </button>
                      ))}
                    </div>
                    <Group
                      label="Size"
                      value={bubble.size}
                      options={[
                        ["s", "Small"],
                        ["m", "Medium"],
                        ["l", "Large"],
                      ]}
                      set={(size) => setBubble({ size })}
                    />
                    <Group
                      label="Shape"
                      value={bubble.shape}
                      options={[
                        ["circle", "Circle"],
                        ["rounded", "Rounded"],
                      ]}
                      set={(shape) => setBubble({ shape })}
                    />
                  </>
                )}
              </section>
            )}

            {selection?.kind === "music" && project.music && (
              <section className="st-inspector">
                <h4>{project.music.name}</h4>
                <label className="st-slider">
                  Volume
                  <input
                    type="range"
                    min={0}
                    max={1}
                    step={0.05}
                    value={project.music.volume}
                    onChange={(e) => {
                      const volume = Number(e.currentTarget.value);
                      update((p) => (p.music ? { ...p, music: { ...p.music, volume } } : p));
                    }}
                  />
                </label>
                <p className="st-note">Fades out at the end</p>
                <button
                  type="button"
                  onClick={() => {
                    const old = project.music;
                    update((p) => ({ ...p, music: null }));
                    if (old) void deleteStudioFile(old.fileId).catch(() => {});
                    setSelection(null);
                  }}
                >
                  Remove
                </button>
              </section>
            )}

            {selVoice && (
              <section className="st-inspector">
                <h4 title={selVoice.text}>{`“${shorten(selVoice.text, 40, 38)}”`}</h4>
                <p className="st-note">{`${voiceName(selVoice.voice)} (AI) · ${mmss(selVoice.start)} · drag to move`}</p>
                <div className="st-row">
                  <button type="button" onClick={() => openVoiceOver(selVoice)}>
                    Edit
                  </button>
                  <button
                    type="button"
                    onClick={() => {
                      update((p) => ({ ...p, voiceovers: (p.voiceovers ?? []).filter((v) => v.id !== selVoice.id) }));
                      void deleteStudioFile(selVoice.fileId).catch(() => {});
                      setSelection(null);
                    }}
                  >
                    Remove
                  </button>
                </div>
              </section>
            )}
          </div>
        </div>

        <aside className="st-side">
          {voiceOnly ? (
            <VoiceLinesPanel
              voiceovers={project.voiceovers ?? []}
              time={time}
              pick={(v) => {
                seek(v.start + 0.01);
                setSelection({ kind: "voiceover", id: v.id });
              }}
            />
          ) : (
            <>
              <div className="st-side-tools">
                <section className="st-panel">
                  <h3>CLEAN UP</h3>
                  <Toggle
                    label="Filler words"
                    hint="um, uh, er"
                    count={counts.filler}
                    on={project.cleanup.fillers}
                    set={(fillers) => update((p) => ({ ...p, cleanup: { ...p.cleanup, fillers } }))}
                  />
                  <Toggle
                    label="Long pauses"
                    hint="shortened, not removed"
                    count={counts.pause}
                    on={project.cleanup.pauses}
                    set={(pauses) => update((p) => ({ ...p, cleanup: { ...p.cleanup, pauses } }))}
                  />
                  <Toggle
                    label="Restarted lines"
                    hint="keeps your last attempt"
                    count={counts.retake}
                    on={project.cleanup.retakes}
                    set={(retakes) => update((p) => ({ ...p, cleanup: { ...p.cleanup, retakes } }))}
                  />
                  <p className="st-trimmed" data-testid="trimmed">
                    {trimmedText(plan)}
                  </p>
                </section>
                <section className="st-panel">
                  <h3>VOICE</h3>
                  <div className="st-group" role="group" aria-label="Voice preset">
                    {PRESETS.map((preset) => (
                      <button
                        key={preset}
                        type="button"
                        title={AUDIO_PRESET_LABELS[preset].hint}
                        aria-pressed={audio.preset === preset}
                        className={audio.preset === preset ? "on" : ""}
                        onClick={() => setAudio({ preset })}
                      >
                        {AUDIO_PRESET_LABELS[preset].label}
                      </button>
                    ))}
                  </div>
                  <p className="st-note">{AUDIO_PRESET_LABELS[audio.preset].hint}</p>
                  <Toggle
                    label="Reduce background noise"
                    hint="turns hum and room noise down between words"
                    on={audio.denoise}
                    set={(denoise) => setAudio({ denoise })}
                  />
                  <Toggle
                    label="Even out loudness"
                    hint="a steady level, like YouTube and podcasts (on export)"
                    on={audio.normalize}
                    set={(normalize) => setAudio({ normalize })}
                  />
                </section>
              </div>
              <section className="st-panel st-transcript-panel">
                <div className="st-panel-head">
                  <h3>TRANSCRIPT</h3>
                  {hasItems && (
                    <Group
                      label="Tapping a word"
                      value={tapMode}
                      options={[
                        ["cut", "Tap to cut"],
                        ["play", "Tap to play"],
                      ]}
                      set={(v) => setTapMode(v as TapMode)}
                    />
                  )}
                </div>
                {!hasWords && (
                  <p className="st-note">
                    {/* A build without the speech model never had voice tracking to turn on. */}
                    {VOICE_PACK_IN_BUILD
                      ? "No transcript for this take: voice tracking was off while recording. Pauses can still be shortened. Use Voice mode next time to cut by word."
                      : "No transcript for this take: voice tracking isn’t in this build. Pauses can still be shortened."}
                  </p>
                )}
                {hasItems && <Transcript plan={plan} time={time} mode={tapMode} seek={seek} setClip={setClip} />}
              </section>
            </>
          )}
        </aside>
      </div>

      <EditorTimeline
        plan={plan}
        project={project}
        time={time}
        selection={selection}
        select={setSelection}
        seek={seek}
        update={update}
        cameraBusy={cameraBusy}
        actions={{
          addTake: () => setAddTakeOpen(true),
          addLayout,
          addCamera: startCamera,
          addBroll: (f) => void addBroll(f),
          addVoiceOver: () => openVoiceOver(),
          addMusic: (f) => void addMusic(f),
        }}
      />
      <input
        ref={cameraPick}
        type="file"
        accept="video/*"
        hidden
        data-testid="camera-file"
        onChange={(e) => {
          const f = e.currentTarget.files?.[0];
          e.currentTarget.value = "";
          if (f) void runCamera(f);
        }}
      />

      {exportOpen && (
        <ExportDialog
          plan={plan}
          project={project}
          screen={hasScreen}
          voice={voiceOnly}
          onClose={() => setExportOpen(false)}
        />
      )}
      {addTakeOpen && <AddTakeDialog inEdit={inEdit} pick={addTake} onClose={() => setAddTakeOpen(false)} />}
      {voiceOverDialog && (
        <VoiceOverDialog
          editing={voiceOverDialog.editing}
          at={time}
          onAdd={voiceOverDone}
          onClose={() => setVoiceOverDialog(null)}
        />
      )}
    </main>
  );
}
