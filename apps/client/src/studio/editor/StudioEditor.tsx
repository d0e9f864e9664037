// The Studio editor screen: the title bar, the preview with its transport and inspectors, the
// side panels, the timeline and the dialogs; every change autosaves (see editorState).
import { useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { Link } from "react-router";
import { newId } from "../../lib/script";
import { reportError } from "../../frame/report";
import {
  deleteStudioFile,
  putStudioFile,
  putTake,
  type Overlay,
  type Project,
  type Take,
  type VoiceOver,
} from "../../record/studioDb";
import { frameSize } from "../compositor";
import { buildEditPlan, locateInPlan } from "../plan";
import { EditorTimeline } from "./EditorTimeline";
import { addCamera, CAMERA_FAILED, LINING_UP, probeDuration } from "./media";
import { ExportDialog } from "../dialogs/ExportDialog";
import { VoiceOverDialog } from "../dialogs/VoiceOverDialog";
import { AddTakeDialog } from "./panels";
import { Group } from "./controls";
import { useEditorState, type TakeMapState } from "./editorState";
import { useEditorKeys } from "./editorKeys";
import { EditorInspectors } from "./inspectors";
import { EditorSide } from "./sidePanels";
import {
  brollPlacement,
  MAX_VIDEO_BROLL,
  mmss,
  newLayoutSection,
  PICTURE_LENGTH,
  playheadForClip,
  type EditorSelection,
} from "./rules";
import { StudioTips } from "../StudioTips";
import "../palette.css";
import "./editor.css";

export const SAVE_FAILED = "Couldn’t save this edit on this device. Your changes are kept while this page is open.";
const TITLE_MAX = 120;

export function StudioEditor(props: {
  initial: Project;
  takes: TakeMapState;
  setTakes: Dispatch<SetStateAction<TakeMapState>>;
}) {
  const { takes, setTakes } = props;
  const { project, projectRef, update, plan, takesRef, saveFailed, time, playing, canvasRef, playerRef, seek } =
    useEditorState(props.initial, takes);
  useEditorKeys(playerRef);
  const [selection, setSelection] = useState<EditorSelection | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [addTakeOpen, setAddTakeOpen] = useState(false);
  const [voiceOverDialog, setVoiceOverDialog] = useState<{ editing?: VoiceOver } | null>(null);
  const [cameraBusy, setCameraBusy] = useState(false);
  const [cameraMessage, setCameraMessage] = useState<string | null>(null);
  const cameraPick = useRef<HTMLInputElement>(null);

  const voiceOnly = plan.clips.length === 0;
  const hasCaptions = plan.captions.length > 0;
  const hasScreen = plan.clips.some((cp) => !!cp.take.screen);
  const size = frameSize(project.aspect, 720);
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
          <EditorInspectors
            plan={plan}
            project={project}
            selection={selection}
            setSelection={setSelection}
            update={update}
            saveTake={saveTake}
            cameraBusy={cameraBusy}
            cameraMessage={cameraMessage}
            setCameraMessage={setCameraMessage}
            startCamera={startCamera}
            openVoiceOver={openVoiceOver}
          />
        </div>

        <EditorSide plan={plan} project={project} time={time} seek={seek} update={update} select={setSelection} />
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
