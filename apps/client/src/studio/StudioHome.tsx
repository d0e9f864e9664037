// The "/studio" page: edits as cards, takes as rows with downloads and recovery, and the way into the editor.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";
import { formatTimer } from "../lib/script";
import { isRecording, recoverTake } from "../record/recorder";
import { useStoredSeconds } from "../record/takeLength";
import { useTakeLive } from "../record/takeLock";
import {
  deleteProject,
  deleteTake,
  estimateStorage,
  studioStoredBytes,
  getTake,
  listProjects,
  listTakes,
  useStudioVersion,
  type Project,
  type StorageEstimate,
  type Take,
} from "../record/studioDb";
import { useMyVoice } from "../voices/useMyVoice";
import { CrewTakeLine } from "./home/CrewTakeLine";
import { useTakeDownloads } from "./home/savedDownloads";
import { buildEditPlan } from "./plan";
import { backHref, openTake, sizeText } from "./home/homeRules";
import { useThumb } from "./home/useThumb";
import { StudioTips } from "./StudioTips";
import "./palette.css";
import "./home/studioHome.css";

const MyVoiceDialog = lazy(async () => ({ default: (await import("../voices/MyVoiceDialog")).MyVoiceDialog }));

export const STUDIO_TITLE = "Studio · Norvela";
export const deleteEditQuestion = (title: string) => `Delete the edit “${title}”? Your takes are kept.`;
export const deleteTakeQuestion = (title: string) => `Delete “${title}”? The recording is removed from this device.`;

interface HomeData {
  takes: Take[];
  projects: Project[];
  thumbs: ReadonlyMap<string, Blob | undefined>;
  /** Each edit's length in seconds, as it would export: edits of one script tell apart by it. */
  lengths: ReadonlyMap<string, number>;
}

const errorText = (err: unknown) => (err instanceof Error && err.message) || "Couldn’t read the Studio on this device.";

const editDate = (at: number) =>
  new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" }).format(new Date(at));
const takeDate = (at: number) =>
  new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(
    new Date(at),
  );

async function loadHome(): Promise<HomeData> {
  const [takes, projects] = await Promise.all([listTakes(), listProjects()]);
  const byId = new Map(takes.map((t) => [t.id, t]));
  const thumbs = new Map<string, Blob | undefined>();
  const lengths = new Map<string, number>();
  for (const p of projects) {
    // A clip's take may be missing from the list (still recording, say): read it on its own.
    for (const c of p.clips) {
      if (byId.has(c.takeId)) continue;
      const take = await getTake(c.takeId).catch(() => undefined);
      if (take) byId.set(take.id, take);
    }
    lengths.set(p.id, buildEditPlan(p, byId).duration);
    const first = p.clips[0];
    if (first) thumbs.set(p.id, byId.get(first.takeId)?.thumb);
  }
  return { takes, projects, thumbs, lengths };
}

/**
 * The engine's estimate, or, where it gives none (the desktop window's WebKit), what the
 * Studio's own records hold.
 */
async function storageUsed(): Promise<StorageEstimate | null> {
  const estimate = await estimateStorage();
  if (estimate) return estimate;
  try {
    return { used: await studioStoredBytes(), quota: 0 };
  } catch {
    return null;
  }
}

/** Runs `fn` once the frame now being drawn is on screen. */
function afterPaint(fn: () => void): () => void {
  let timer = 0;
  const frame = requestAnimationFrame(() => {
    timer = window.setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

/**
 * The storage estimate, read on every store change and once more after the page's content
 * first paints: the first figure a browser gives after it starts can lag far behind what
 * the store holds. The newest read wins whatever order the answers come in.
 */
function useStorageEstimate(version: number, shown: boolean): StorageEstimate | null {
  const [estimate, setEstimate] = useState<StorageEstimate | null>(null);
  const latest = useRef(0);
  const read = useCallback(() => {
    const n = ++latest.current;
    void storageUsed().then((e) => {
      if (n === latest.current) setEstimate(e);
    });
  }, []);
  useEffect(() => {
    read();
  }, [read, version]);
  useEffect(() => (shown ? afterPaint(read) : undefined), [read, shown]);
  useEffect(() => () => void (latest.current = -1), []);
  return estimate;
}

export function EditCard(props: { project: Project; thumb: Blob | undefined; length?: number }) {
  const { project } = props;
  const url = useThumb(props.thumb);
  const what = project.clips.length > 0 ? project.aspect : `${(project.voiceovers ?? []).length} lines · voices`;
  const length = props.length === undefined ? "" : ` · ${formatTimer(Math.max(0, props.length) * 1000)}`;
  const remove = () => {
    if (!window.confirm(deleteEditQuestion(project.title))) return;
    void deleteProject(project.id).catch((err) => window.alert(errorText(err)));
  };
  return (
    <div className="st-card">
      <Link to={`/studio/${project.id}`} className="st-card-link">
        <div className="st-card-thumb">{url && <img src={url} alt="" />}</div>
        <strong className="st-card-title">{project.title}</strong>
        <span className="st-card-line">{`${what}${length} · edited ${editDate(project.updatedAt)}`}</span>
      </Link>
      <button type="button" className="st-text-button" onClick={remove}>
        Delete
      </button>
    </div>
  );
}

/** `reread` reads the lists again: the row may show a take that another page has moved on. */
export function TakeRow(props: { take: Take; reread?: () => void }) {
  const { take, reread } = props;
  const navigate = useNavigate();
  const url = useThumb(take.thumb);
  const [recovering, setRecovering] = useState(false);
  // An unfinished take reads as long as the media stored of it; one another page still films isn't recovered.
  const seconds = useStoredSeconds(take);
  const live = useTakeLive(take);
  const filming = isRecording() || live;
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const downloads = useTakeDownloads(take);
  const size = take.size + (take.screen?.size ?? 0);
  const tag = take.screen ? (take.camera ? "SCREEN + CAMERA" : "SCREEN") : null;
  const recover = async () => {
    setRecovering(true);
    setError(null);
    try {
      await recoverTake(take.id);
      // A take another page finished in the meantime comes back unchanged, without a store change.
      reread?.();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRecovering(false);
    }
  };
  const edit = async () => {
    setOpening(true);
    setError(null);
    try {
      const id = await openTake(take.id);
      if (id) navigate(`/studio/${id}`);
      else setError("That take isn’t on this device.");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setOpening(false);
    }
  };
  const remove = () => {
    if (!window.confirm(deleteTakeQuestion(take.title))) return;
    void deleteTake(take.id).catch((err) => setError(errorText(err)));
  };
  return (
    <div className="st-take-row" data-take={take.id}>
      <div className="st-take-thumb">{url && <img src={url} alt="" />}</div>
      <div className="st-take-info">
        <strong>
          {take.title}
          {tag && <span className="st-tag">{tag}</span>}
        </strong>
        <span className="st-take-line">
          {`${takeDate(take.createdAt)} · ${formatTimer(seconds * 1000)} · ${sizeText(size)}`}
        </span>
        {take.crew && <CrewTakeLine take={{ ...take, crew: take.crew }} />}
        {error && (
          <span className="st-take-error" role="alert">
            {error}
          </span>
        )}
        {downloads.saved && (
          <span className="st-take-saved" role="status">
            {downloads.saved}
          </span>
        )}
        {downloads.failed && (
          <span className="st-take-error" role="alert">
            {downloads.failed}
          </span>
        )}
      </div>
      <div className="st-take-actions">
        {take.status === "recording" && !filming && (
          <button type="button" disabled={recovering} onClick={recover}>
            {recovering ? "Recovering…" : "Recover"}
          </button>
        )}
        {take.status === "ready" && (
          <>
            <button type="button" disabled={opening} onClick={edit}>
              Edit
            </button>
            <button type="button" onClick={() => void downloads.start().catch((err) => setError(errorText(err)))}>
              Download
            </button>
          </>
        )}
        {take.status === "recording" && filming && <span className="st-mono">RECORDING…</span>}
        <button type="button" className="st-text-button" onClick={remove}>
          Delete
        </button>
      </div>
    </div>
  );
}

export function StudioHome() {
  const version = useStudioVersion();
  const profile = useMyVoice();
  const [data, setData] = useState<HomeData | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [voiceOpen, setVoiceOpen] = useState(false);
  const [reads, setReads] = useState(0);
  const reread = useCallback(() => setReads((n) => n + 1), []);
  const estimate = useStorageEstimate(version, data !== null || failed !== null);

  useEffect(() => {
    document.title = STUDIO_TITLE;
  }, []);

  useEffect(() => {
    let live = true;
    loadHome().then(
      (d) => {
        if (!live) return;
        setData(d);
        setFailed(null);
      },
      (err) => live && setFailed(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [version, reads]);

  return (
    <main className="st-home">
      <StudioTips />
      <header className="st-home-head">
        <Link to={backHref()} className="st-back">
          ‹ Back
        </Link>
        <h1>Studio</h1>
        {estimate && <span className="st-used">{`${sizeText(estimate.used)} used on this device`}</span>}
        <span className="st-home-tools">
          <Link
            to="/machine/packs"
            className="st-tool"
            title="Have a script read by AI voices: a narration, or a podcast with a voice for each speaker"
          >
            🎧 Narrate a script or make a podcast
          </Link>
          <button
            type="button"
            className="st-tool"
            title="A copy of your voice, for voice-overs"
            onClick={() => setVoiceOpen(true)}
          >
            {profile ? "🎙 My voice" : "🎙 Set up my voice"}
          </button>
        </span>
      </header>
      {failed ? (
        <p className="st-home-error" role="alert">
          {failed}
        </p>
      ) : data ? (
        <>
          {data.projects.length > 0 && (
            <section>
              <h2 className="st-section-head">EDITS</h2>
              <div className="st-cards">
                {data.projects.map((p) => (
                  <EditCard key={p.id} project={p} thumb={data.thumbs.get(p.id)} length={data.lengths.get(p.id)} />
                ))}
              </div>
            </section>
          )}
          {data.takes.length === 0 ? (
            <section className="st-empty">
              <h2>No takes yet</h2>
              <p>
                Open a script on the prompter, tap <b>Record</b>, then <b>Start</b>. When you end the take it’s saved
                here, ready to clean up and edit.
              </p>
              <Link to="/prompter" className="st-button">
                Open the prompter
              </Link>
            </section>
          ) : (
            <section>
              <h2 className="st-section-head">TAKES</h2>
              <div className="st-takes">
                {data.takes.map((t) => (
                  <TakeRow key={t.id} take={t} reread={reread} />
                ))}
              </div>
              <p className="st-home-note">
                Recordings stay on this device and aren’t uploaded. Download or export anything you want to keep
                somewhere else.
              </p>
            </section>
          )}
        </>
      ) : null}
      {voiceOpen && (
        <Suspense fallback={null}>
          <MyVoiceDialog onClose={() => setVoiceOpen(false)} />
        </Suspense>
      )}
    </main>
  );
}
