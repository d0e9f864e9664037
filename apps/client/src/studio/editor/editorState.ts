// The editor's state: the edit and its plan, its autosave, the preview player that plays it and
// the media bank that holds its files.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { reportError } from "../../frame/report";
import { angleFileId, putProject, screenFileId, useStudioVersion, type Project, type Take } from "../../record/studioDb";
import { MediaBank } from "../mediaBank";
import { buildEditPlan, refreshCueLayouts } from "../plan";
import { PreviewPlayer } from "../player";
import { askBeforeLeavingWhile } from "../../lib/leaveGuard";
import { Autosaver } from "./autosave";

export type TakeMapState = ReadonlyMap<string, Take>;

export function useEditorState(initial: Project, takes: TakeMapState) {
  const [project, setProject] = useState<Project>(initial);
  const projectRef = useRef(project);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  const [bank] = useState(() => new MediaBank());
  const storeVersion = useStudioVersion();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const playerRef = useRef<PreviewPlayer | null>(null);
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
    // Closing the page asks while an edit isn't saved; the save starts as it asks.
    const release = askBeforeLeavingWhile(() => {
      if (!saver.holdsUnsaved) return false;
      void saver.flush();
      return true;
    });
    return () => {
      release();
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

  const seek = useCallback((t: number) => playerRef.current?.seek(t), []);

  return { project, projectRef, update, plan, takesRef, saveFailed, time, playing, canvasRef, playerRef, seek };
}
