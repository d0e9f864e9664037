// The reader's scripts: the list kept on this device, the desk link or account
// line, the unfinished take, a preview and the way into the prompter.

import { Suspense, lazy, useEffect, useMemo, useState, type ReactNode } from "react";
import { Link, useNavigate } from "react-router";
import { useAuth, type AuthRecord } from "../account/session";
import {
  countScript,
  formatCount,
  formatDuration,
  formatTimer,
  readSeconds,
  relativeTime,
  splitParagraphs,
} from "../lib/script";
import { useHydrated } from "../lib/stored";
import type { Script } from "../link/messages";
import { SaveProblemNotice } from "../library/SaveProblemNotice";
import { waitingText } from "../library/waitingNotice";
import { isLibraryUnread, useLibraryReadProblem, useLibrarySaveProblem } from "../library/scripts";
import { useResumeRecord, type ResumeRecord } from "./store";
import {
  lastSyncText,
  useCloudSync,
  useOnline,
  usePairingView,
  usePhoneWidth,
  type CloudSync,
  type PairingView,
} from "./TabletShell";
import { useTabletScripts } from "./store";

const LateReadProblemNotice = lazy(() =>
  import("../library/ReadProblemNotice").then((m) => ({ default: m.ReadProblemNotice })),
);

/** Said only where the device holds scripts the library could not read. */
function ReadProblemNotice({ className }: { className: string }) {
  if (!useLibraryReadProblem()) return null;
  return (
    <Suspense fallback={null}>
      <LateReadProblemNotice className={className} />
    </Suspense>
  );
}

const LIST_WPM = 150;

export function playPath(id: string): string {
  return "/prompter/play/" + encodeURIComponent(id);
}

/** Scripts newest first, filtered by a search in the title or body. */
export function filterScripts(scripts: readonly Script[], search: string): Script[] {
  const q = search.trim().toLowerCase();
  const list = scripts.filter(
    (s) => q === "" || (s.title || "").toLowerCase().includes(q) || (s.body || "").toLowerCase().includes(q),
  );
  return list.sort((a, b) => (b.updatedAt || 0) - (a.updatedAt || 0));
}

function wordsLine(body: string): string {
  const words = countScript(body).words;
  return formatCount(words) + " words · " + formatDuration(readSeconds(words, LIST_WPM));
}

/** The account's sync status, once the sync module is in (the frame waits for it when signed in). */
function SignedInLine({ auth, sync }: { auth: AuthRecord; sync: CloudSync }) {
  const status = sync.useSyncStatus();
  const notSynced = sync.useNotSyncedCount();
  const unstored = sync.useUnstoredCount();
  const idle = notSynced > 0 ? "offline" : "online";
  const dot = status.state === "idle" ? idle : status.state === "syncing" ? "offline" : "reconnecting";
  const text = sync.syncStatusText(status, 0, Date.now(), notSynced, unstored);
  return <Line dot={dot} text={text + " · " + auth.user.email} />;
}

function Line({ dot, text }: { dot: string; text: ReactNode }) {
  return (
    <div className="tb-sync">
      <span className={"status-dot " + dot} />
      <span className="tb-sync-text">{text}</span>
    </div>
  );
}

export function SyncLine({ view }: { view: PairingView }) {
  const auth = useAuth();
  const sync = useCloudSync();
  let dot: string;
  let text: ReactNode;
  if (view.paired) {
    const when = lastSyncText(view.lastSync);
    if (view.state === "connected") {
      dot = "online";
      text = "Synced from " + view.name + " · " + when;
    } else {
      dot = view.state === "reconnecting" ? "reconnecting" : "offline";
      text = view.name + " not connected · last synced " + when;
    }
  } else if (auth) {
    if (sync) return <SignedInLine auth={auth} sync={sync} />;
    // Signed in here while sync was still loading: the account, and its status once it can show it.
    dot = "offline";
    text = auth.user.email;
  } else {
    dot = "offline";
    text = (
      <>
        Not signed in ·{" "}
        <Link to="/prompter/settings">
          <b>Sign in</b>
        </Link>{" "}
        or{" "}
        <Link to="/prompter/pair">
          <b>pair with desktop</b>
        </Link>
      </>
    );
  }
  return <Line dot={dot} text={text} />;
}

function ScriptPreview({ script, paired }: { script: Script; paired: boolean }) {
  const navigate = useNavigate();
  const counts = countScript(script.body);
  const paragraphs = splitParagraphs(script.body).slice(0, 4);
  return (
    <div className="tb-detail">
      <div className="tb-detail-meta">
        {script.folder ? script.folder + " · " : ""}
        {formatCount(counts.words)} words · {formatDuration(readSeconds(counts.words, LIST_WPM))} at 150 wpm ·{" "}
        {counts.paragraphs}
        {counts.paragraphs === 1 ? " paragraph" : " paragraphs"}
      </div>
      <h2 className="tb-detail-title">{script.title}</h2>
      <div className="tb-detail-text">
        {paragraphs.map((p, i) => (
          <p key={i}>
            {p.split(/(\[[^\]]+\])/).map((piece, k) =>
              piece.startsWith("[") && piece.endsWith("]") ? (
                <span key={k} className="tb-dir">
                  {piece}
                </span>
              ) : (
                piece
              ),
            )}
          </p>
        ))}
      </div>
      <div className="tb-detail-actions">
        <button type="button" className="tb-btn-light" onClick={() => navigate(playPath(script.id))}>
          Send to prompter
        </button>
        <span className="tb-detail-note">
          {paired
            ? "Editing happens on your desktop. Changes arrive here instantly."
            : "Write and edit scripts in the desktop web app, then pair to sync them here."}
        </span>
      </div>
    </div>
  );
}

/**
 * How long the unfinished take reads: where the run left a take, the media stored of it (as
 * the Studio and a recovery give it); else the run's own time. Null until that is known.
 */
function useResumeMs(resume: ResumeRecord | null): number | null {
  const [known, setKnown] = useState<{ key: string; ms: number } | null>(null);
  const scriptId = resume?.scriptId;
  const savedAt = resume?.savedAt;
  const elapsedMs = resume?.elapsedMs ?? 0;
  const key = `${scriptId}:${savedAt}`;
  useEffect(() => {
    if (scriptId === undefined || savedAt === undefined) return;
    let live = true;
    const settle = (ms: number) => live && setKnown({ key, ms });
    import("../record/takeLength")
      .then((m) => m.unfinishedTakeSeconds(scriptId, savedAt))
      .then(
        (s) => settle(s === null ? elapsedMs : s * 1000),
        () => settle(elapsedMs),
      );
    return () => {
      live = false;
    };
  }, [key, scriptId, savedAt, elapsedMs]);
  return known?.key === key ? known.ms : null;
}

/** Scripts waiting for the network to bring the code that stores them: said as such, never as refused. */
function WaitingNote() {
  const problem = useLibrarySaveProblem();
  return problem?.waiting ? (
    <p className="tb-offline-note" role="status">
      {waitingText(problem)}
    </p>
  ) : null;
}

function WideScripts({ scripts, view }: { scripts: Script[]; view: PairingView }) {
  const navigate = useNavigate();
  const [search, setSearch] = useState("");
  const [picked, setPicked] = useState<string | null>(null);
  const resume = useResumeRecord();
  const resumeMs = useResumeMs(resume);
  const list = useMemo(() => filterScripts(scripts, search), [scripts, search]);
  const selected = list.find((s) => s.id === picked) ?? list[0] ?? null;
  const resumeScript = resume ? scripts.find((s) => s.id === resume.scriptId) : undefined;

  return (
    <div className="tb-scripts">
      <section className="tb-list-pane">
        <header className="tb-head">
          <h1 className="tb-title">Scripts</h1>
          <nav className="tb-links">
            <Link to="/prompter/new">+ New</Link>
            <Link to="/studio">Studio</Link>
            <Link to="/prompter/settings">Settings</Link>
          </nav>
        </header>
        <SyncLine view={view} />
        <SaveProblemNotice className="tb-offline-note" />
        <WaitingNote />
        <ReadProblemNotice className="tb-offline-note" />
        {resume && resumeScript && resumeMs !== null ? (
          <button type="button" className="tb-resume" onClick={() => navigate(playPath(resume.scriptId))}>
            <span className="tb-resume-cap">UNFINISHED TAKE · {formatTimer(resumeMs)}</span>
            <span className="tb-resume-title">Resume “{resume.title}”</span>
          </button>
        ) : null}
        <input
          className="tb-search"
          type="search"
          placeholder="Search scripts"
          aria-label="Search scripts"
          value={search}
          onChange={(e) => setSearch(e.currentTarget.value)}
        />
        <ul className="tb-rows" role="list">
          {list.map((s) => (
            <li key={s.id}>
              <button
                type="button"
                className={s.id === selected?.id ? "tb-row current" : "tb-row"}
                aria-current={s.id === selected?.id ? "true" : undefined}
                onClick={() => setPicked(s.id)}
                onDoubleClick={() => navigate(playPath(s.id))}
              >
                <span className="tb-row-cap">
                  {s.folder || "Script"} · {relativeTime(s.updatedAt)}
                </span>
                <span className="tb-row-title">{s.title}</span>
                <span className="tb-row-meta">{wordsLine(s.body)}</span>
              </button>
            </li>
          ))}
        </ul>
        {list.length === 0 && !isLibraryUnread() ? (
          <p className="tb-empty">
            {scripts.length === 0
              ? "No scripts on this device yet. Tap + New to paste one, or write on your desktop and it arrives here."
              : "No scripts match."}
          </p>
        ) : null}
      </section>
      <section className="tb-detail-pane">
        {selected ? (
          <ScriptPreview script={selected} paired={view.paired} />
        ) : (
          <p className="tb-empty">Pick a script to preview it.</p>
        )}
      </section>
    </div>
  );
}

function PhoneScripts({ scripts, view }: { scripts: Script[]; view: PairingView }) {
  const navigate = useNavigate();
  const online = useOnline();
  const offline = !online || (view.paired && view.state !== "connected");
  const list = useMemo(() => filterScripts(scripts, ""), [scripts]);
  // While the device refuses some scripts, the note must not call them saved here.
  const unsaved = useLibrarySaveProblem() !== null;
  return (
    <div className="tb-scripts tb-phone">
      <header className="tb-head">
        <h1 className="tb-title">Scripts</h1>
        {offline ? (
          <span className="pill pill-offline">OFFLINE</span>
        ) : (
          <nav className="tb-links">
            <Link to="/prompter/new">+ New</Link>
            <Link to="/studio">Studio</Link>
            <Link to="/prompter/settings">Settings</Link>
          </nav>
        )}
      </header>
      <SaveProblemNotice className="tb-offline-note" />
      <WaitingNote />
      <ReadProblemNotice className="tb-offline-note" />
      {offline && !unsaved ? (
        <p className="tb-offline-note">
          All {scripts.length}
          {scripts.length === 1 ? " script is" : " scripts are"} saved on this phone. Edits from desktop will arrive
          when you're back online.
        </p>
      ) : offline ? null : (
        <SyncLine view={view} />
      )}
      <ul className="tb-rows" role="list">
        {list.map((s) => (
          <li key={s.id} className="tb-row tb-row-phone">
            <span className="tb-row-title">{s.title}</span>
            <span className="tb-row-meta">{wordsLine(s.body)}</span>
            <button type="button" className="tb-btn-light tb-prompt-btn" onClick={() => navigate(playPath(s.id))}>
              Prompt
            </button>
          </li>
        ))}
      </ul>
      {list.length === 0 && !isLibraryUnread() ? (
        <p className="tb-empty">
          No scripts on this device yet. Tap + New to paste one, or write on your desktop and it arrives here.
        </p>
      ) : null}
      {offline ? (
        <Link className="tb-foot-link" to="/prompter/settings">
          Settings
        </Link>
      ) : null}
    </div>
  );
}

export function TabletScriptsPage() {
  const hydrated = useHydrated();
  const [scripts] = useTabletScripts();
  const phone = usePhoneWidth();
  const view = usePairingView();
  if (!hydrated) return null;
  const list = Array.isArray(scripts) ? scripts : [];
  return phone ? <PhoneScripts scripts={list} view={view} /> : <WideScripts scripts={list} view={view} />;
}
