import {
  Fragment,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { Link, useParams } from "react-router";
import { useAuth } from "../account/auth";
import {
  SYNC_LIMIT_TEXT,
  overSyncLimit,
  owedToServer,
  takeKeptCopy,
  useOutboxCount,
  useSyncRefusal,
  useSyncStatus,
} from "../account/sync";
import { countScript, formatCount, formatDuration, previewWords, readSeconds, splitParagraphs } from "../lib/script";
import { useHydrated } from "../lib/stored";
import { BackInSyncToast, useGoLive } from "./goLive";
import type { CurrentDeviceView } from "./link";
import { isMac } from "../link/device";
import { PairDialog } from "./PairDialogLazy";
import { DeviceChip } from "./DeviceChip";
import {
  UNTITLED,
  getDeskScript,
  readDeskScripts,
  saveDeskScript,
  useDeskScripts,
  useDeskWpm,
  type Script,
} from "./store";
import { followCaret, followStored, planEditorSave } from "./editorSave";
import { emptyHistory, followArrived, recordEdit, redoEdit, undoEdit } from "./editorUndo";
import { findKeptCopy } from "../library/twoCopies";
import { isScriptStored, useScriptSaveState } from "../library/scripts";
import { askBeforeLeavingWhile } from "../lib/leaveGuard";

export const AUTOSAVE_MS = 400;
export const PACES = [130, 150, 170] as const;

/** A direction as the editor highlights it; an unclosed one runs to the end of its line. */
export const DIRECTION_RUN = /\[[^\]\r\n]*\]?/g;

// Blank lines at the very start belong to no paragraph, so the first mark sits where
// splitParagraphs finds the first paragraph; "blank" is any white space but a line break,
// as there.
const PARAGRAPH_START = /(?:^(?:[^\S\n]*\n)*|\n[^\S\n]*\n)(?=[^\S\n]*\S)/g;

/** Character offsets at which the body's paragraphs begin. */
export function paragraphStarts(body: string): number[] {
  const starts: number[] = [];
  for (const m of body.matchAll(PARAGRAPH_START)) starts.push(m.index + m[0].length);
  return starts;
}

/** Index of the last paragraph start that is not after the caret (0 when none is). */
export function currentParagraph(starts: number[], caret: number): number {
  let current = 0;
  for (let i = 0; i < starts.length; i++) {
    if (starts[i] <= caret) current = i;
    else break;
  }
  return current;
}

export interface SaveStatusInput {
  dirty: boolean;
  /** The device refused to store the script: it is held by this page only. */
  refused?: boolean;
  /** The script waits in this page for the network to bring the code that stores it. */
  waiting?: boolean;
  signedIn: boolean;
  /** The server would not take the script as it is: it stays on this device until it changes. */
  setAside?: boolean;
  pending: number;
  /** The server hasn't had this script as it is (whether or not the outbox holds it yet). */
  owed?: boolean;
  syncState: string;
  device: CurrentDeviceView;
}

export function saveStatusText({
  dirty,
  refused,
  waiting,
  signedIn,
  setAside,
  pending,
  owed,
  syncState,
  device,
}: SaveStatusInput): string {
  if (refused) return "Not saved on this device · retrying";
  if (waiting) return "Not saved on this device yet · saves when back online";
  if (dirty) return "Saving…";
  if (signedIn) {
    if (setAside) return "Saved on this computer · not synced";
    const unsent = pending > 0 || !!owed;
    if (unsent && syncState === "offline") return "Saved · will sync when online";
    if (unsent) return "Saved · syncing…";
    return "Saved · synced";
  }
  if (device.device && device.state === "connected") return "Saved · synced";
  if (device.device) return "Saved · syncs when " + device.device.name + " is back";
  return "Saved on this computer";
}

function highlight(text: string, key: string): ReactNode[] {
  const out: ReactNode[] = [];
  let at = 0;
  let n = 0;
  for (const m of text.matchAll(DIRECTION_RUN)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(
      <span key={key + "-" + n++} className="dk-hl-dir">
        {m[0]}
      </span>,
    );
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

/** The layer under the text area that shows directions and paragraph marks. */
export function EditorMirror({ text, current }: { text: string; current: number }) {
  const starts = paragraphStarts(text);
  const parts: ReactNode[] = [];
  let at = 0;
  starts.forEach((start, i) => {
    if (start > at) parts.push(<Fragment key={"t" + i}>{highlight(text.slice(at, start), "t" + i)}</Fragment>);
    parts.push(
      <span key={"m" + i} className="dk-pmark" data-p={i}>
        <span className={"dk-plabel" + (i === current ? " is-current" : "")}>{"¶" + (i + 1)}</span>
      </span>,
    );
    at = Math.max(at, start);
  });
  parts.push(<Fragment key="end">{highlight(text.slice(at), "end")}</Fragment>);
  return (
    <div className="dk-mirror" aria-hidden="true">
      {parts}
      {"\u200b"}
    </div>
  );
}

/** What the editor tells: it followed words from elsewhere, or which copy holds the other (or its own) words. */
type Notice = { kind: "updated" } | { kind: "theirs-kept" | "mine-kept"; copyId?: string; title: string };

function noticeText(n: Notice, scripts: readonly Script[]): string {
  if (n.kind === "updated") return "Updated with changes made on another device or in another tab.";
  // The copy's title as the library has it now (the device may have told it apart from another's since).
  const title = (n.copyId && scripts.find((s) => s.id === n.copyId)?.title) || n.title;
  return n.kind === "theirs-kept"
    ? `This script was changed on another device or in another tab while you typed. Your text is saved here; the other text is kept as “${title}” in your library.`
    : `This script was changed on another device or in another tab before your changes reached it. The other text is shown here; yours is kept as “${title}” in your library.`;
}

/** Whether a script of the desk already has this title. */
const titleTaken = (title: string): boolean => readDeskScripts().some((s) => s.title === title);

interface Draft {
  loaded: Script | null;
  title: string;
  body: string;
  dirty: boolean;
}

export function ScriptEditorPage() {
  const { id = "" } = useParams();
  const hydrated = useHydrated();
  const auth = useAuth();
  const sync = useSyncStatus();
  const pending = useOutboxCount();
  // "Saved" only once the device holds the text.
  const stored = useScriptSaveState("desk", id);
  const [wpm, setWpm] = useDeskWpm();
  const live = useGoLive();
  const [missing, setMissing] = useState(false);
  const [loaded, setLoaded] = useState<Script | null>(null);
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [dirty, setDirty] = useState(false);
  const [caret, setCaret] = useState(0);
  const [pairOpen, setPairOpen] = useState(false);
  const titleRef = useRef<HTMLTextAreaElement>(null);
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const mirrorRef = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const focusOnOpen = useRef<"title" | "body" | null>(null);
  const pendingCaret = useRef<{ start: number; end: number } | null>(null);
  const draft = useRef<Draft>({ loaded: null, title: "", body: "", dirty: false });
  draft.current = { loaded, title, body, dirty };
  // What the editor has to tell: the script followed a change made elsewhere, or a save kept
  // another text beside it (named by the copy's title as the library holds it now).
  const [notice, setNotice] = useState<Notice | null>(null);
  // The user's own typing in the body, which Ctrl+Z takes back; words arriving from elsewhere are not in it.
  const history = useRef(emptyHistory());
  const [deskScripts] = useDeskScripts();
  const storedNow = useMemo(() => (hydrated ? getDeskScript(id) : undefined), [hydrated, id, deskScripts]);
  const refusal = useSyncRefusal(id);

  const saveNow = useCallback(() => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    const d = draft.current;
    if (!d.dirty || !d.loaded) return;
    // Over the stored copy, so that fields changed elsewhere meanwhile (tags, the synced version) survive;
    // a text changed elsewhere since this editor last showed it is kept as a copy, never written over.
    const stored = getDeskScript(d.loaded.id);
    const plan = planEditorSave(d.loaded, stored, d, titleTaken);
    if (!plan.save) {
      // Typed and taken back while the words changed elsewhere: those are shown, nothing is saved.
      draft.current = { ...d, dirty: false };
      setDirty(false);
      if (stored) showStored(stored);
      return;
    }
    if (plan.copy) {
      const copy = getDeskScript(plan.copy.id) ?? saveDeskScript(plan.copy);
      setNotice({ kind: "theirs-kept", copyId: copy.id, title: copy.title });
    }
    const saved = saveDeskScript(plan.save);
    draft.current = { ...d, loaded: saved, dirty: false };
    setLoaded(saved);
    setDirty(false);
    // Text the device could not send as typed (a lone half of an emoji) is shown as it is stored.
    if (saved.body !== d.body) {
      history.current = followArrived(history.current, d.body, saved.body);
      draft.current.body = saved.body;
      setBody(saved.body);
    }
  }, []);

  /** Shows the stored copy's words, the caret and selection following their own text. */
  const showStored = useCallback((stored: Script) => {
    const d = draft.current;
    const shownTitle = stored.title === UNTITLED && stored.body === "" ? "" : stored.title;
    const el = bodyRef.current;
    if (el && document.activeElement === el) {
      pendingCaret.current = {
        start: followCaret(d.body, stored.body, el.selectionStart),
        end: followCaret(d.body, stored.body, el.selectionEnd),
      };
    }
    const shown = d.loaded;
    history.current = followArrived(history.current, d.body, stored.body);
    draft.current = { ...d, loaded: stored, title: shownTitle, body: stored.body };
    setLoaded(stored);
    setTitle(shownTitle);
    setBody(stored.body);
    // The words this editor last showed went to a copy: by another tab's or device's save
    // over them, or by the server when this page's push met another device's.
    const copy = shown ? findKeptCopy(readDeskScripts(), stored.id, shown) : undefined;
    const kept = copy?.title ?? takeKeptCopy(stored.id);
    if (kept) setNotice({ kind: "mine-kept", copyId: copy?.id, title: kept });
    else setNotice((n) => (n && n.kind !== "updated" ? n : { kind: "updated" }));
  }, []);

  // The stored copy changed (a sync pull, another tab): follow it while the user isn't typing.
  useLayoutEffect(() => {
    const d = draft.current;
    if (!d.loaded || d.loaded.id !== id || !storedNow) return;
    const what = followStored(d.loaded, storedNow, d.dirty);
    if (what === "wait") return;
    if (what === "keep") {
      draft.current = { ...d, loaded: storedNow };
      setLoaded(storedNow);
      return;
    }
    showStored(storedNow);
  }, [id, storedNow, showStored]);

  // Opening, once hydrated and on every change of id; before the first paint, so no keystroke is lost.
  useLayoutEffect(() => {
    if (!hydrated) return;
    // Changes to the script open so far are kept before another one opens.
    saveNow();
    const s = getDeskScript(id);
    if (!s) {
      setMissing(true);
      setLoaded(null);
      return;
    }
    setMissing(false);
    setLoaded(s);
    setTitle(s.title === UNTITLED && s.body === "" ? "" : s.title);
    setBody(s.body);
    setDirty(false);
    setCaret(0);
    setNotice(null);
    history.current = emptyHistory();
    document.title = s.title + " · Norvela";
    focusOnOpen.current = s.body === "" ? (s.title === UNTITLED ? "title" : "body") : null;
  }, [hydrated, id, saveNow]);

  useLayoutEffect(() => {
    if (!loaded || !focusOnOpen.current) return;
    const which = focusOnOpen.current;
    focusOnOpen.current = null;
    (which === "title" ? titleRef.current : bodyRef.current)?.focus();
  }, [loaded]);

  // Autosave after a pause in typing; each change restarts the wait.
  useEffect(() => {
    if (!dirty) return;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      saveNow();
    }, AUTOSAVE_MS);
  }, [title, body, dirty, saveNow]);

  // Leaving the page in any way saves what is pending; closing it asks while the device doesn't hold the text yet.
  useEffect(() => {
    const onUnload = () => saveNow();
    const release = askBeforeLeavingWhile(() => {
      saveNow();
      const shown = draft.current.loaded;
      return shown !== null && !isScriptStored("desk", shown.id);
    });
    window.addEventListener("pagehide", onUnload);
    return () => {
      release();
      window.removeEventListener("pagehide", onUnload);
      saveNow();
    };
  }, [saveNow]);

  const goLive = useCallback(() => {
    saveNow();
    if (draft.current.loaded) live.go(draft.current.loaded.id);
  }, [saveNow, live]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key === "Enter") {
        e.preventDefault();
        goLive();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [goLive]);

  // Grow the one-line title field with its text.
  useLayoutEffect(() => {
    const el = titleRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = el.scrollHeight + "px";
  }, [title, loaded]);

  useLayoutEffect(() => {
    if (pendingCaret.current === null || !bodyRef.current) return;
    const { start, end } = pendingCaret.current;
    pendingCaret.current = null;
    bodyRef.current.setSelectionRange(start, end);
  }, [body]);

  const starts = useMemo(() => paragraphStarts(body), [body]);
  const current = currentParagraph(starts, caret);
  const counts = useMemo(() => countScript(body), [body]);
  const paragraphs = useMemo(() => splitParagraphs(body), [body]);

  /** The user changed the body to `value`, the caret ending at `caret`. */
  const changeBody = (value: string, caret?: number) => {
    history.current = recordEdit(history.current, draft.current.body, value, caret);
    draft.current.body = value;
    setBody(value);
    setDirty(true);
    draft.current.dirty = true;
  };
  const tooLong = useMemo(() => overSyncLimit(body), [body]);

  const trackCaret = () => {
    const el = bodyRef.current;
    if (el) setCaret(el.selectionStart);
  };

  /** Inserts text at the selection so that undo takes it back; sets it directly where the browser refuses. */
  const insert = (el: HTMLTextAreaElement, text: string, caretAt: number) => {
    const start = el.selectionStart;
    const end = el.selectionEnd;
    el.focus();
    let done = false;
    try {
      done = document.execCommand("insertText", false, text);
    } catch {
      done = false;
    }
    if (done && el.value.slice(start, start + text.length) === text) {
      el.setSelectionRange(caretAt, caretAt);
      setCaret(caretAt);
      return;
    }
    const value = el.value.slice(0, start) + text + el.value.slice(end);
    pendingCaret.current = { start: caretAt, end: caretAt };
    changeBody(value, caretAt);
    setCaret(caretAt);
  };

  /** Takes back (or makes again) the user's own last edit of the body, whatever arrived since. */
  const stepHistory = (back: boolean) => {
    const d = draft.current;
    const step = (back ? undoEdit : redoEdit)(history.current, d.body);
    if (!step) return;
    history.current = step.history;
    pendingCaret.current = { start: step.caret, end: step.caret };
    draft.current = { ...d, body: step.text, dirty: true };
    setBody(step.text);
    setDirty(true);
    setCaret(step.caret);
  };

  const stepRef = useRef(stepHistory);
  stepRef.current = stepHistory;
  // Undo and redo from the browser's own menus take the same road as the keys.
  useEffect(() => {
    const el = bodyRef.current;
    if (!el) return;
    const onBefore = (e: InputEvent) => {
      if (e.inputType !== "historyUndo" && e.inputType !== "historyRedo") return;
      e.preventDefault();
      stepRef.current(e.inputType === "historyUndo");
    };
    el.addEventListener("beforeinput", onBefore);
    return () => el.removeEventListener("beforeinput", onBefore);
  }, [loaded === null]);

  const onBodyKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    const key = e.key.toLowerCase();
    if ((e.metaKey || e.ctrlKey) && !e.altKey && (key === "z" || (key === "y" && !e.metaKey))) {
      e.preventDefault();
      stepHistory(key === "z" && !e.shiftKey);
      return;
    }
    // Ctrl with Alt is AltGr, which is how many keyboards type a bracket.
    if (e.metaKey || (e.ctrlKey && !e.altKey)) return;
    const el = e.currentTarget;
    const start = el.selectionStart;
    const end = el.selectionEnd;
    if (e.key === "[") {
      e.preventDefault();
      const selected = el.value.slice(start, end);
      if (selected) insert(el, "[" + selected + "] ", start + selected.length + 2);
      else insert(el, "[]", start + 1);
    } else if (e.key === "]" && start === end && el.value[start] === "]") {
      e.preventDefault();
      el.setSelectionRange(start + 1, start + 1);
      setCaret(start + 1);
    }
  };

  const jump = (i: number) => {
    const el = bodyRef.current;
    if (!el) return;
    const at = starts[i] ?? 0;
    el.focus({ preventScroll: true });
    el.setSelectionRange(at, at);
    setCaret(at);
    const mark = mirrorRef.current?.querySelector(`[data-p="${i}"]`);
    if (mark && typeof (mark as HTMLElement).scrollIntoView === "function") {
      (mark as HTMLElement).scrollIntoView({ block: "center", behavior: "smooth" });
    }
  };

  if (!hydrated) return <div className="dk-editor" />;

  if (missing) {
    return (
      <div className="dk-editor dk-missing">
        <h1>This script isn't here.</h1>
        <Link className="btn btn-primary" to="/app">
          Back to library
        </Link>
      </div>
    );
  }

  const status = saveStatusText({
    dirty: dirty || stored === "saving",
    refused: stored === "refused",
    waiting: stored === "waiting",
    signedIn: !!auth,
    setAside: tooLong || !!refusal,
    pending,
    owed: !!storedNow && owedToServer(storedNow),
    syncState: sync.state,
    device: live.view,
  });
  const read = formatDuration(readSeconds(counts.words, wpm));
  const plural = (n: number, word: string) => n + " " + word + (n === 1 ? "" : "s");

  return (
    <div className="dk-editor">
      <header className="dk-topbar">
        <Link className="dk-back" to="/app" onClick={saveNow}>
          ‹ Library
        </Link>
        <span className="dk-sep" aria-hidden="true" />
        <span className="dk-top-title">{title.trim() || UNTITLED}</span>
        <span className="dk-save-status" role="status">
          {status}
        </span>
        <span className="dk-top-right">
          {live.view.device ? (
            <DeviceChip view={live.view} pill onClick={() => setPairOpen(true)} />
          ) : (
            <button type="button" className="dk-chip dk-chip-pill dk-chip-dashed" onClick={() => setPairOpen(true)}>
              Pair a tablet
            </button>
          )}
          <button type="button" className="btn btn-live" disabled={live.blocked} title={live.title} onClick={goLive}>
            Go live on tablet
          </button>
        </span>
      </header>
      {(notice || tooLong || refusal) && (
        <div className="dk-editor-notices">
          {notice && (
            <p
              className={notice.kind !== "updated" ? "dk-editor-notice is-warn" : "dk-editor-notice"}
              role={notice.kind !== "updated" ? "alert" : undefined}
              aria-live="polite"
            >
              {noticeText(notice, deskScripts)}
            </p>
          )}
          {tooLong ? (
            <p className="dk-editor-notice is-warn" role="alert">
              {SYNC_LIMIT_TEXT}
            </p>
          ) : (
            refusal && (
              <p className="dk-editor-notice is-warn" role="alert">
                {"Not synced: " + refusal}
              </p>
            )
          )}
        </div>
      )}
      <div className="dk-editor-body">
        <aside className="dk-jumps">
          <div className="mono-label">JUMP POINTS</div>
          {paragraphs.length === 0 ? (
            <p className="dk-jumps-none">None yet</p>
          ) : (
            <ol>
              {paragraphs.map((p, i) => (
                <li key={i}>
                  <button
                    type="button"
                    className={"dk-jump" + (i === current ? " is-current" : "")}
                    aria-current={i === current ? "true" : undefined}
                    onClick={() => jump(i)}
                  >
                    <span className="dk-jump-no">{"¶" + (i + 1)}</span>
                    <span className="dk-jump-words">{previewWords(p, 4)}</span>
                  </button>
                </li>
              ))}
            </ol>
          )}
        </aside>
        <section className="dk-writing">
          <textarea
            ref={titleRef}
            className="dk-title-field"
            rows={1}
            placeholder={UNTITLED}
            aria-label="Script title"
            value={title}
            onChange={(e) => {
              setTitle(e.target.value.replace(/[\r\n]+/g, ""));
              setDirty(true);
              draft.current.dirty = true;
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                bodyRef.current?.focus();
              }
            }}
          />
          <div className="dk-body-area">
            <div ref={mirrorRef} className="dk-mirror-wrap">
              <EditorMirror text={body} current={current} />
            </div>
            <textarea
              ref={bodyRef}
              className="dk-body-field"
              spellCheck
              aria-label="Script"
              placeholder="Start with what you'll say first. Use [brackets] for directions, and a blank line for each new paragraph."
              value={body}
              onChange={(e) => {
                changeBody(e.target.value, e.target.selectionStart);
                setCaret(e.target.selectionStart);
              }}
              onKeyDown={onBodyKey}
              onSelect={trackCaret}
              onClick={trackCaret}
              onKeyUp={trackCaret}
            />
          </div>
        </section>
        <aside className="dk-hints">
          <div className="mono-label">FORMATTING</div>
          <p>
            Type <kbd>[</kbd> to add a direction.
          </p>
          <p>
            Press <kbd>Enter</kbd> twice for a new jump point.
          </p>
          <p>Directions are skipped by voice tracking and not counted in read time.</p>
        </aside>
      </div>
      <footer className="dk-editor-foot">
        <span>{formatCount(counts.words) + " words"}</span>
        <span>{read + " read time"}</span>
        <span className="dk-pace" role="group" aria-label="Reading pace">
          {PACES.map((p) => (
            <button key={p} type="button" aria-pressed={wpm === p} onClick={() => setWpm(p)}>
              {wpm === p ? p + " wpm" : String(p)}
            </button>
          ))}
        </span>
        <span>
          {plural(counts.paragraphs, "jump point") + " · " + plural(counts.directions, "direction") + " (not counted)"}
        </span>
        <span className="dk-shortcut">{(isMac() ? "⌘" : "Ctrl ") + "↵ Go live"}</span>
      </footer>
      {pairOpen && <PairDialog onClose={() => setPairOpen(false)} />}
      {live.modals}
      <BackInSyncToast />
    </div>
  );
}
