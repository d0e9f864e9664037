// The library's cards and rows: built once per record as plain elements and moved in and out of the list as the search changes.
import {
  memo,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { createPortal } from "react-dom";
import {
  countScript,
  formatCount,
  formatDuration,
  plainText,
  readSeconds,
  relativeTime,
  type ScriptCounts,
} from "../lib/script";
import { refusalOf as reasonFor, useSyncRefusals } from "../account/refusals";
import { UNTITLED, deleteDeskScript, saveDeskScript, type LibraryView, type Script } from "./store";

export const LIBRARY_WPM = 150;

// Per-record caches: a record object never changes, so its derived values can be kept with it.
const counted = new WeakMap<Script, ScriptCounts>();
const excerpts = new WeakMap<Script, string>();

export function scriptCounts(s: Script): ScriptCounts {
  let v = counted.get(s);
  if (!v) {
    v = countScript(String(s.body ?? ""));
    counted.set(s, v);
  }
  return v;
}

function excerptOf(s: Script): string {
  let v = excerpts.get(s);
  if (v === undefined) {
    v = plainText(String(s.body ?? ""));
    // Two lines are shown; the rest would only weigh on the page.
    if (v.length > 400) v = v.slice(0, 400);
    excerpts.set(s, v);
  }
  return v;
}

/** "#Intro, , Short" → ["intro", "short"]. */
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(",")) {
    let t = piece.trim();
    if (t.startsWith("#")) t = t.slice(1);
    t = t.trim().toLowerCase();
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export function deleteQuestion(title: string): string {
  return "Delete “" + (title || UNTITLED) + "”? It will also be removed from paired devices.";
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function footOf(s: Script): HTMLElement[] {
  const c = scriptCounts(s);
  return [
    el("span", "", formatCount(c.words) + " words"),
    el("span", "", formatDuration(readSeconds(c.words, LIBRARY_WPM)) + " @150"),
    el("span", "", c.paragraphs + " ¶"),
  ];
}

/** The line a script the server refused carries on its card or row. */
export function refusalText(reason: string): string {
  return "Not synced: " + reason;
}

function buildCard(s: Script, refusal: string | null): HTMLElement {
  const card = el("article", "dk-card");
  card.tabIndex = 0;
  const top = el("div", "dk-card-top");
  const more = el("button", "dk-card-more", "⋯");
  more.type = "button";
  more.setAttribute("aria-label", "Script actions");
  top.append(
    el("span", "mono-label", s.folder || "Unfiled"),
    el("span", "dk-card-time", relativeTime(s.updatedAt)),
    more,
  );
  const foot = el("div", "dk-card-foot");
  foot.append(...footOf(s));
  card.append(
    top,
    el("h3", "dk-card-title", s.title || UNTITLED),
    el("p", "dk-card-excerpt", excerptOf(s) || "Empty script"),
    foot,
  );
  if (refusal) card.append(el("p", "dk-card-refused", refusalText(refusal)));
  return card;
}

function buildRow(s: Script, refusal: string | null): HTMLElement {
  const row = el("div", "dk-row");
  row.setAttribute("role", "listitem");
  row.tabIndex = 0;
  row.append(
    el("span", "dk-row-folder mono-label", s.folder ? s.folder.toUpperCase() : "—"),
    el("span", "dk-row-title", s.title || UNTITLED),
    ...footOf(s),
    el("span", "dk-row-time", relativeTime(s.updatedAt)),
  );
  if (refusal) row.append(el("span", "dk-card-refused", refusalText(refusal)));
  return row;
}

/**
 * Makes `box` hold exactly `wanted`, in order, touching only what differs: a
 * narrower search removes cards and a wider one puts the same cards back. With a
 * `limit`, only the first `limit` of `wanted` are placed, and where that is all of
 * them, only `limit` children after them are taken away: what a first screen shows,
 * the rest for later. Returns whether `box` holds exactly `wanted`.
 */
export function placeChildren(box: Element, wanted: Element[], limit = Infinity): boolean {
  const keep = new Set(wanted);
  let cur = box.firstElementChild;
  const head = Math.min(limit, wanted.length);
  for (let i = 0; i < head; i++) {
    const node = wanted[i];
    while (cur && !keep.has(cur)) {
      const next = cur.nextElementSibling;
      cur.remove();
      cur = next;
    }
    if (cur === node) cur = cur.nextElementSibling;
    else box.insertBefore(node, cur);
  }
  if (head < wanted.length) return false;
  // Every wanted one is placed: whatever follows is not wanted.
  for (let n = 0; cur && n < limit; n++) {
    const next = cur.nextElementSibling;
    cur.remove();
    cur = next;
  }
  return cur === null;
}

interface Built {
  byId: Map<string, { script: Script; refusal: string | null; element: HTMLElement }>;
  records: WeakMap<Element, Script>;
}

/** Cards placed in the frame a list changes; the rest follow a step at a time, so the first cards paint at once. */
export const FIRST_CARDS = 60;
export const CARDS_PER_STEP = 500;

/** Whether a card drawn for `a` shows `b` as it is (a synced version alone changes nothing shown). */
function sameCard(a: Script, b: Script): boolean {
  if (a === b) return true;
  return (
    a.title === b.title &&
    a.body === b.body &&
    a.folder === b.folder &&
    a.updatedAt === b.updatedAt &&
    sameTags(a.tags, b.tags)
  );
}

function sameTags(a: unknown, b: unknown): boolean {
  const x = Array.isArray(a) ? a : NO_TAGS;
  const y = Array.isArray(b) ? b : NO_TAGS;
  return x.length === y.length && x.every((t, i) => t === y[i]);
}

const NO_TAGS: readonly string[] = [];

/**
 * The visible scripts as grid cards or list rows. Each record's element is made
 * once while the list is shown and reused, so a keystroke costs only the cards
 * that come and go, not a redraw of thousands. Give it a new key when the view
 * changes.
 */
export const ScriptCards = memo(function ScriptCards({
  scripts,
  view,
  onOpen,
}: {
  scripts: Script[];
  view: LibraryView;
  onOpen: (id: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const built = useRef<Built | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  if (!built.current) built.current = { byId: new Map(), records: new WeakMap() };
  const { byId, records } = built.current;
  const grid = view === "grid";
  const refusals = useSyncRefusals();
  const refusalOf = (s: Script): string | null => reasonFor(refusals, s.id);

  /** The element already drawn for this script as it is, if any. */
  const drawnFor = (s: Script): HTMLElement | undefined => {
    const found = byId.get(s.id);
    if (!found || !sameCard(found.script, s) || found.refusal !== refusalOf(s)) return undefined;
    if (found.script !== s) {
      found.script = s;
      records.set(found.element, s);
    }
    return found.element;
  };

  const elementOf = (s: Script): HTMLElement => {
    const drawn = drawnFor(s);
    if (drawn) return drawn;
    const refusal = refusalOf(s);
    const e = grid ? buildCard(s, refusal) : buildRow(s, refusal);
    if (grid) {
      const id = s.id;
      e.addEventListener("mouseleave", () => setMenu((m) => (m === id ? null : m)));
    }
    byId.set(s.id, { script: s, refusal, element: e });
    records.set(e, s);
    return e;
  };

  useLayoutEffect(() => {
    const b = box.current;
    if (!b) return;
    const focused = document.activeElement;
    const focusedId = focused && focused.parentElement === b ? records.get(focused)?.id : undefined;
    // Wanted now: the first cards, and every card after them already in the list as drawn
    // (a narrower search, a synced version). From the first that must be drawn or put back, the rest follow.
    let now = Math.min(scripts.length, FIRST_CARDS);
    const wanted = scripts.slice(0, now).map(elementOf);
    for (; now < scripts.length; now++) {
      const drawn = drawnFor(scripts[now]);
      if (drawn?.parentElement !== b) break;
      wanted.push(drawn);
    }
    // The first screen now; cards further down that drop out go once it has painted.
    let whole = placeChildren(b, wanted, FIRST_CARDS);
    // A changed record gets a new element; the keyboard focus moves to it.
    if (focusedId !== undefined && !focused!.isConnected) {
      const i = scripts.findIndex((s) => s.id === focusedId);
      if (i >= 0 && i < now) wanted[i].focus({ preventScroll: true });
    }
    let frame: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    // Each step runs after a frame has painted (a task queued from the frame runs after its paint).
    const afterPaint = () => {
      frame = requestAnimationFrame(() => {
        frame = null;
        timer = setTimeout(step, 0);
      });
    };
    const step = () => {
      timer = null;
      if (!whole) {
        whole = placeChildren(b, wanted);
        if (now < scripts.length) afterPaint();
        return;
      }
      const end = Math.min(scripts.length, now + CARDS_PER_STEP);
      const part = document.createDocumentFragment();
      for (let i = now; i < end; i++) part.append(elementOf(scripts[i]));
      b.append(part);
      now = end;
      if (now < scripts.length) afterPaint();
    };
    if (!whole || now < scripts.length) afterPaint();
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
    // The builders are fixed for the life of this list (its key is the view).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scripts, refusals]);

  // A card that leaves the list takes its open menu with it.
  useLayoutEffect(() => {
    if (menu !== null && !scripts.some((s) => s.id === menu)) setMenu(null);
  }, [menu, scripts]);

  const itemOf = (target: EventTarget): { item: Element; script: Script } | null => {
    const item = target instanceof Element ? target.closest(grid ? ".dk-card" : ".dk-row") : null;
    const script = item && item.parentElement === box.current ? records.get(item) : undefined;
    return item && script ? { item, script } : null;
  };

  const onClick = (e: ReactMouseEvent) => {
    const hit = itemOf(e.target);
    if (!hit) return;
    if (grid && (e.target as Element).closest(".dk-card-more")) {
      const id = hit.script.id;
      setMenu((m) => (m === id ? null : id));
      return;
    }
    onOpen(hit.script.id);
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key !== "Enter") return;
    const hit = itemOf(e.target);
    // A card opens on Enter only when it has the focus itself, not its actions button.
    if (hit && (!grid || e.target === hit.item)) onOpen(hit.script.id);
  };

  const menuScript = grid && menu !== null ? scripts.find((s) => s.id === menu) : undefined;
  const menuHost = menuScript ? byId.get(menuScript.id)?.element : undefined;

  return (
    <div
      ref={box}
      className={grid ? "dk-grid" : "dk-list"}
      role={grid ? undefined : "list"}
      hidden={scripts.length === 0}
      onClick={onClick}
      onKeyDown={onKeyDown}
    >
      {menuScript &&
        menuHost &&
        createPortal(<CardMenu key={menuScript.id} script={menuScript} onClose={() => setMenu(null)} />, menuHost)}
    </div>
  );
});

function CardMenu({ script, onClose }: { script: Script; onClose: () => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(() => (Array.isArray(script.tags) ? script.tags.join(", ") : ""));
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();
  return (
    <div className="dk-menu dk-card-menu" role="menu" onClick={stop} onKeyDown={stop}>
      {editing ? (
        <input
          className="dk-input"
          autoFocus
          aria-label="Tags"
          placeholder="tags, comma separated"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              saveDeskScript({ ...script, tags: parseTags(text) });
              onClose();
            } else if (e.key === "Escape") onClose();
          }}
        />
      ) : (
        <>
          <button type="button" role="menuitem" onClick={() => setEditing(true)}>
            Edit tags
          </button>
          <button
            type="button"
            role="menuitem"
            className="dk-danger"
            onClick={() => {
              const yes = window.confirm(deleteQuestion(script.title));
              onClose();
              if (yes) deleteDeskScript(script.id);
            }}
          >
            Delete
          </button>
        </>
      )}
    </div>
  );
}
