import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { useHydrated } from "../lib/stored";
import { countScript, formatCount, formatDuration, readSeconds } from "../lib/script";
import { lateComponent } from "../lib/lateComponent";
import { confirmDemoLibrary } from "./DeskShell";
import { DeskSidebar, type LibraryFilter } from "./DeskSidebar";
import { LIBRARY_WPM, ScriptCards } from "./ScriptCards";
import type { PasteKind } from "./PasteDialog";
import { SaveProblemNotice } from "../library/SaveProblemNotice";
import { useLibraryReadProblem } from "../library/scripts";
import {
  SAMPLE_BODY,
  SAMPLE_TITLE,
  addDeskFolder,
  addSampleScript,
  createDeskScript,
  useDeskFolders,
  useDeskScripts,
  useLibraryView,
  type Script,
} from "./store";

// It brings the desk link, which the library doesn't need to paint.
const BackInSyncToast = lateComponent(() => import("./goLive").then((m) => m.BackInSyncToast));
// Reading files and pasting are fetched on first use (and warmed once the desk has painted).
const PasteDialog = lazy(() => import("./PasteDialog").then((m) => ({ default: m.PasteDialog })));
const PairDialog = lazy(() => import("./PairDialog").then((m) => ({ default: m.PairDialog })));
// Said only where the device holds scripts the library could not read.
const ReadProblemNotice = lazy(() =>
  import("../library/ReadProblemNotice").then((m) => ({ default: m.ReadProblemNotice })),
);

export type { LibraryFilter };
export { deleteQuestion, parseTags } from "./ScriptCards";
export type { PasteKind };

export const RECENT_MS = 7 * 86_400_000;
export const FILE_ACCEPT =
  ".txt,.docx,.md,text/plain,application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// A record object never changes, so its lower-cased text can be kept with it.
const lowered = new WeakMap<Script, { title: string; body: string }>();

function lowerOf(s: Script) {
  let v = lowered.get(s);
  if (!v) {
    v = { title: String(s.title ?? "").toLowerCase(), body: String(s.body ?? "").toLowerCase() };
    lowered.set(s, v);
  }
  return v;
}

export function folderOfFilter(filter: LibraryFilter): string {
  return filter.startsWith("f:") ? filter.slice(2) : "";
}

/** The scripts of a filter and tag, newest edit first. */
export function filteredScripts(
  scripts: Script[],
  filter: LibraryFilter,
  tag: string | null,
  now: number = Date.now(),
): Script[] {
  let list = scripts.slice().sort((a, b) => b.updatedAt - a.updatedAt);
  if (filter === "recent") list = list.filter((s) => now - s.updatedAt < RECENT_MS);
  else if (filter.startsWith("f:")) {
    const folder = filter.slice(2);
    list = list.filter((s) => s.folder === folder);
  }
  if (tag !== null) list = list.filter((s) => Array.isArray(s.tags) && s.tags.includes(tag));
  return list;
}

export interface SearchResult {
  base: Script[];
  query: string;
  list: Script[];
  /** For each script of `list`, where the query first stands in its lower-cased body (-1: only in its title). */
  at?: number[];
}

/**
 * The scripts of `base` whose title or body holds the search. A search that
 * extends the previous one over the same base looks only through its matches,
 * and in each body only from where the previous search first stood: whatever
 * holds the longer text holds the shorter there.
 */
export function searchScripts(base: Script[], search: string, previous: SearchResult | null = null): SearchResult {
  const query = search.trim().toLowerCase();
  if (!query) return { base, query, list: base };
  const narrows = previous && previous.base === base && previous.query && query.startsWith(previous.query);
  const from = narrows ? previous.list : base;
  const fromAt = narrows ? previous.at : undefined;
  const list: Script[] = [];
  const at: number[] = [];
  for (let i = 0; i < from.length; i++) {
    const s = from[i];
    const l = lowerOf(s);
    const start = fromAt ? fromAt[i] : 0;
    const found = start < 0 ? -1 : l.body.indexOf(query, start);
    if (found < 0 && !l.title.includes(query)) continue;
    list.push(s);
    at.push(found);
  }
  // Nothing dropped: the same list, so the cards need not be drawn again.
  return { base, query, list: list.length === from.length ? from : list, at };
}

/**
 * The search as typed, from `trail`: the results on the way to it, each extending the
 * one before. A key deleted back finds its result there; a key typed narrows the
 * last result the new text extends.
 */
export function searchAlong(base: Script[], search: string, trail: SearchResult[]): SearchResult[] {
  const query = search.trim().toLowerCase();
  const kept = trail.filter((r) => r.base === base && query.startsWith(r.query));
  const last = kept.length ? kept[kept.length - 1] : null;
  return last && last.query === query ? kept : [...kept, searchScripts(base, search, last)];
}

/** The scripts the library shows, newest edit first. */
export function visibleScripts(
  scripts: Script[],
  filter: LibraryFilter,
  tag: string | null,
  search: string,
  now: number = Date.now(),
): Script[] {
  return searchScripts(filteredScripts(scripts, filter, tag, now), search).list;
}

export function folderCounts(scripts: Script[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const s of scripts) if (s.folder) counts[s.folder] = (counts[s.folder] ?? 0) + 1;
  return counts;
}

export function tagList(scripts: Script[]): string[] {
  const set = new Set<string>();
  for (const s of scripts) if (Array.isArray(s.tags)) for (const t of s.tags) set.add(t);
  return [...set].sort();
}

const isMacPlatform = () => typeof navigator !== "undefined" && String(navigator.platform || "").includes("Mac");

export function LibraryPage() {
  const hydrated = useHydrated();
  const navigate = useNavigate();
  const location = useLocation();
  const [scripts] = useDeskScripts();
  const readProblem = useLibraryReadProblem();
  const [folders] = useDeskFolders();
  const [view, setView] = useLibraryView();
  const [filter, setFilter] = useState<LibraryFilter>("all");
  const [tag, setTag] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [menuOpen, setMenuOpen] = useState(false);
  const [paste, setPaste] = useState<PasteKind | null>(null);
  const [pairOpen, setPairOpen] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const paramsRead = useRef(false);

  // Address parameters, read once.
  useEffect(() => {
    if (paramsRead.current) return;
    paramsRead.current = true;
    const params = new URLSearchParams(location.search);
    if (params.get("pair") === "1") setPairOpen(true);
    if (params.get("demo") === "1") {
      // Replacing the library is destructive: it asks first, and the address is cleaned either way.
      confirmDemoLibrary();
      navigate("/app", { replace: true });
    }
  }, [location.search, navigate]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && typeof e.key === "string" && e.key.toLowerCase() === "k") {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menuOpen]);

  const counts = useMemo(() => folderCounts(scripts), [scripts]);
  const tags = useMemo(() => tagList(scripts), [scripts]);
  const base = useMemo(() => filteredScripts(scripts, filter, tag), [scripts, filter, tag]);
  // A keystroke that lengthens the search narrows the last result, and one deleted back takes an earlier one.
  const searchTrail = useRef<SearchResult[]>([]);
  const visible = useMemo(() => {
    const trail = searchAlong(base, search, searchTrail.current);
    searchTrail.current = trail;
    return trail[trail.length - 1].list;
  }, [base, search]);
  const folder = folderOfFilter(filter);

  const open = useCallback((id: string) => navigate("/app/script/" + id), [navigate]);

  const newScript = () => open(createDeskScript({ folder }).id);

  const newFolder = (name: string) => {
    const trimmed = name.trim();
    if (!trimmed) return;
    addDeskFolder(trimmed);
    setFilter("f:" + trimmed);
    setTag(null);
  };

  const select = (f: LibraryFilter) => {
    setFilter(f);
    setTag(null);
  };

  const importFiles = async (files: File[]) => {
    setImportError(null);
    let last: Script | null = null;
    for (const file of files) {
      try {
        const { importScriptFile } = await import("./import");
        const { title, body } = await importScriptFile(file);
        last = createDeskScript({ title, body, folder });
      } catch (error) {
        setImportError(error instanceof Error ? error.message : String(error));
      }
    }
    if (last) open(last.id);
  };

  const pickFiles = () => {
    setMenuOpen(false);
    fileRef.current?.click();
  };

  const onDragOver = (e: DragEvent) => {
    if (!Array.from(e.dataTransfer?.types ?? []).includes("Files")) return;
    e.preventDefault();
    setDragging(true);
  };
  const onDragLeave = (e: DragEvent) => {
    if (e.target === e.currentTarget) setDragging(false);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length) void importFiles(files);
  };

  const importPasted = (title: string, body: string) => {
    const s = createDeskScript({ title, body, folder });
    setPaste(null);
    open(s.id);
  };

  if (!hydrated) return <div className="dk-lib" />;

  const empty = scripts.length === 0;
  const heading = filter === "all" ? "All scripts" : filter === "recent" ? "Recently edited" : folder;

  return (
    <div className="dk-lib" onDragOver={onDragOver} onDragLeave={onDragLeave} onDrop={onDrop}>
      <DeskSidebar
        folders={folders}
        counts={counts}
        total={scripts.length}
        active={filter}
        onSelect={select}
        onNewScript={newScript}
        onNewFolder={newFolder}
        onPair={() => setPairOpen(true)}
        minimal={empty}
      />
      <main className="dk-main">
        <SaveProblemNotice className="dk-import-error" />
        {readProblem ? (
          <Suspense fallback={null}>
            <ReadProblemNotice className="dk-import-error" />
          </Suspense>
        ) : null}
        {empty && readProblem?.unopened ? null : empty ? (
          <FirstRun
            onStart={newScript}
            onImport={pickFiles}
            importError={importError}
            onSample={() => open(addSampleScript().id)}
          />
        ) : (
          <>
            <header className="dk-toolbar">
              <h1 className="dk-heading">{heading}</h1>
              <div className="dk-search">
                <label className="sr-only" htmlFor="dk-search">
                  Search scripts
                </label>
                <input
                  id="dk-search"
                  ref={searchRef}
                  className="dk-input dk-search-input"
                  type="search"
                  placeholder="Search scripts"
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                />
                <kbd className="dk-kbd">{isMacPlatform() ? "⌘K" : "Ctrl K"}</kbd>
              </div>
              <div className="dk-switch" role="group" aria-label="View">
                <button type="button" aria-pressed={view === "grid"} onClick={() => setView("grid")}>
                  Grid
                </button>
                <button type="button" aria-pressed={view === "list"} onClick={() => setView("list")}>
                  List
                </button>
              </div>
              <div className="dk-menu-wrap" ref={menuRef}>
                <button
                  type="button"
                  className="btn btn-secondary"
                  aria-expanded={menuOpen}
                  onClick={() => setMenuOpen((o) => !o)}
                >
                  Import ▾
                </button>
                {menuOpen && (
                  <div className="dk-menu dk-import-menu" role="menu">
                    <button type="button" role="menuitem" onClick={pickFiles}>
                      <b>Upload a file</b>
                      <span>.txt or .docx · or drop it anywhere</span>
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      onClick={() => {
                        setMenuOpen(false);
                        setPaste("gdocs");
                      }}
                    >
                      <b>Paste from Google Docs</b>
                      <span>Paragraphs and [directions] are kept</span>
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      onClick={() => {
                        setMenuOpen(false);
                        setPaste("plain");
                      }}
                    >
                      <b>Paste plain text</b>
                      <span>Blank lines become paragraph markers</span>
                    </button>
                  </div>
                )}
              </div>
            </header>
            <div className="dk-filters">
              <button type="button" className="dk-filter" aria-pressed={tag === null} onClick={() => setTag(null)}>
                All
              </button>
              {tags.map((t) => (
                <button
                  key={t}
                  type="button"
                  className="dk-filter"
                  aria-pressed={tag === t}
                  onClick={() => setTag((cur) => (cur === t ? null : t))}
                >
                  {"#" + t}
                </button>
              ))}
              <span className="dk-sorted">Sorted by last edited</span>
            </div>
            {importError && (
              <p className="dk-import-error" role="alert">
                {importError}
              </p>
            )}
            {visible.length === 0 && <p className="dk-nomatch">No scripts match. Try another search or filter.</p>}
            {/* Stays mounted through a search that matches nothing, so its built cards come back at once. */}
            <ScriptCards key={view} scripts={visible} view={view} onOpen={open} />
          </>
        )}
      </main>
      <input
        ref={fileRef}
        type="file"
        hidden
        multiple
        accept={FILE_ACCEPT}
        data-testid="dk-file"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = "";
          if (files.length) void importFiles(files);
        }}
      />
      {pairOpen && (
        <Suspense fallback={null}>
          <PairDialog onClose={() => setPairOpen(false)} />
        </Suspense>
      )}
      {paste && (
        <Suspense fallback={null}>
          <PasteDialog kind={paste} onClose={() => setPaste(null)} onImport={importPasted} />
        </Suspense>
      )}
      <BackInSyncToast />
      {dragging && (
        <div className="dk-drop" aria-hidden="true">
          <span className="tape">DROP .TXT OR .DOCX TO IMPORT</span>
        </div>
      )}
    </div>
  );
}

function FirstRun({
  onStart,
  onImport,
  importError,
  onSample,
}: {
  onStart: () => void;
  onImport: () => void;
  importError: string | null;
  onSample: () => void;
}) {
  const counts = countScript(SAMPLE_BODY);
  const read = formatDuration(readSeconds(counts.words, LIBRARY_WPM));
  return (
    <section className="dk-first">
      <span className="tape">TAKE 1</span>
      <h1 className="dk-first-title">Your first script goes here.</h1>
      <p className="dk-first-text">
        Write it here, read it on your tablet. Paste something you already have, or open the sample to see how Norvela
        reads.
      </p>
      <div className="dk-first-actions">
        <button type="button" className="btn btn-primary" onClick={onStart}>
          Start writing
        </button>
        <button type="button" className="btn btn-secondary" onClick={onImport}>
          Import .txt / .docx
        </button>
      </div>
      {importError && (
        <p className="dk-import-error" role="alert">
          {importError}
        </p>
      )}
      <button type="button" className="dk-sample" onClick={onSample}>
        <span className="mono-label">SAMPLE</span>
        <span className="dk-sample-meta">{formatCount(counts.words) + " words · " + read}</span>
        <span className="dk-sample-title">{SAMPLE_TITLE}</span>
        <span className="dk-sample-excerpt">
          Upgrade one: a glass bed. <span className="dk-dir">[hold up the part]</span> This sheet cost me eight pounds…
        </span>
        <span className="dk-sample-open">Open sample →</span>
      </button>
      <ul className="dk-notes">
        <li>
          <span className="dk-note-mark dk-dir">[ ]</span>
          <span>
            <b>Square brackets</b> are stage directions. They show in amber on the prompter and voice tracking skips
            them.
          </span>
        </li>
        <li>
          <span className="dk-note-mark">¶</span>
          <span>
            <b>Blank lines</b> start a new paragraph. Your remote jumps between them.
          </span>
        </li>
        <li>
          <span className="dk-note-mark">{read}</span>
          <span>
            <b>Read time</b> updates as you type, at 130, 150 or 170 words a minute.
          </span>
        </li>
      </ul>
    </section>
  );
}
