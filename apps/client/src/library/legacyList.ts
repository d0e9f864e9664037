// Script lists an older version kept in local storage, read as far as they can be (a list
// cut short keeps its whole entries, an entry without an id keeps its words), the rule that
// merges one into the library without losing a script of either, and the following of the
// old keys. The library fetches this only where it is needed.
import { otherPageTexts, subscribeStored, writeStored } from "../lib/stored";
import { deletedTextPrint } from "./deskFolders";
import type { Script, ScriptList } from "./scriptRecord";
import { conflictCopy, copyIdOf, hashText, meetCopies, sameText, type ScriptText } from "./twoCopies";

export interface LegacyList {
  /** The scripts that could be read, each id once, in the list's order. */
  scripts: Script[];
  /** Entries (or a cut-off end) that hold nothing a script can be made of. */
  unreadable: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * An entry as a script: one with an id as it is; one without an id but with a title or a
 * body made whole under an id drawn from its words; anything else null.
 */
function scriptOf(v: unknown, at: number): Script | null {
  if (!isObject(v)) return null;
  if (typeof v.id === "string" && v.id !== "") return v as unknown as Script;
  const title = typeof v.title === "string" ? v.title : "";
  const body = typeof v.body === "string" ? v.body : "";
  if (!title && !body) return null;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const updatedAt = num(v.updatedAt);
  return {
    id: "old-" + hashText(`${at}\u0000${title}\u0000${body}`),
    title: title || "Untitled script",
    folder: typeof v.folder === "string" ? v.folder : "",
    tags: Array.isArray(v.tags) ? v.tags.filter((t): t is string => typeof t === "string") : [],
    body,
    createdAt: num(v.createdAt) || updatedAt,
    updatedAt,
  };
}

/**
 * The whole entries of a list whose text was cut short (or is otherwise not JSON), and
 * whether anything after them was lost. Text that is not a list at all yields nothing.
 */
function wholeEntries(text: string): { entries: unknown[]; lost: boolean } {
  const start = text.search(/\S/);
  if (start < 0 || text[start] !== "[") return { entries: [], lost: true };
  const entries: unknown[] = [];
  let depth = 0;
  let inString = false;
  let from = start + 1;
  for (let i = start + 1; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") {
      if (depth === 0) {
        // The list's own end: what follows it is what made the text unreadable.
        const last = text.slice(from, i).trim();
        if (last) entries.push(parseOr(last));
        return { entries, lost: text.slice(i + 1).trim() !== "" };
      }
      depth--;
    } else if (c === "," && depth === 0) {
      entries.push(parseOr(text.slice(from, i)));
      from = i + 1;
    }
  }
  // Cut short inside an entry (or right after a comma).
  return { entries, lost: true };
}

const NOT_READ: unique symbol = Symbol("not read");

function parseOr(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return NOT_READ;
  }
}

/** An old list as stored (its text), or null where the key holds nothing. */
export function readLegacyList(text: string | null): LegacyList | null {
  if (text === null) return null;
  let entries: unknown[];
  let lost = 0;
  const whole = parseOr(text);
  if (Array.isArray(whole)) entries = whole;
  else if (isObject(whole)) entries = Object.values(whole);
  else if (whole !== NOT_READ) entries = [whole];
  else {
    const found = wholeEntries(text);
    entries = found.entries;
    if (found.lost) lost = 1;
  }
  const seen = new Set<string>();
  const scripts: Script[] = [];
  let unreadable = lost;
  entries.forEach((v, at) => {
    const script = scriptOf(v, at);
    if (!script) {
      unreadable++;
      return;
    }
    if (seen.has(script.id)) return;
    seen.add(script.id);
    scripts.push(script);
  });
  return { scripts, unreadable };
}

/**
 * The old list in its order, then the scripts only the store had. A script both hold with
 * different words meets by the one rule of two copies: words changed on one side only are
 * taken, and where both changed since `parted` (the old list's text the library last
 * took, null where unknown) the stored copy keeps the id and the old page's words become
 * a copy of their own, under an id drawn from them, so every page that takes the same list
 * makes the same copy. Ids in `deleted` were deleted on this desk: none comes back from
 * either side, but words the old page changed since `parted` (else since the fingerprint
 * `deletedPrint` kept of them when deleted) are kept as a copy.
 */
export function mergeLegacy(
  stored: Script[],
  legacy: Script[],
  deleted: ReadonlySet<string> = NO_IDS,
  parted: (id: string) => ScriptText | null = () => null,
  deletedPrint: (id: string) => string | undefined = () => undefined,
): Script[] {
  const mine = new Map(stored.map((s) => [s.id, s]));
  const merged: Script[] = [];
  const had = new Set<string>();
  let titles: Set<string> | null = null;
  const add = (s: Script) => {
    if (had.has(s.id) || deleted.has(s.id)) return;
    had.add(s.id);
    merged.push(s);
  };
  const addCopy = (s: Script) => {
    const kept = mine.get(copyIdOf(s.id, s));
    if (kept) return add(kept);
    titles ??= new Set(stored.map((x) => x.title));
    const copy = conflictCopy(s, (t) => titles!.has(t));
    titles.add(copy.title);
    add(copy);
  };
  for (const s of legacy) {
    if (deleted.has(s.id)) {
      // Deleted here while the older page changed its words: the deletion keeps the id, the
      // words are kept as a copy of their own, as where any two copies both changed. Where
      // the parting is unknown (a later start), the words it had when deleted tell.
      const was = parted(s.id);
      const print = was ? undefined : deletedPrint(s.id);
      if (was ? !sameText(was, s) : print !== undefined && print !== deletedTextPrint(s)) addCopy(s);
      continue;
    }
    const kept = mine.get(s.id);
    if (!kept) {
      add(s);
      continue;
    }
    const meeting = meetCopies(parted(s.id), kept, s);
    if (meeting === "theirs") {
      const updatedAt = Math.max(kept.updatedAt, s.updatedAt);
      add({ ...kept, title: s.title, body: s.body, folder: s.folder, tags: s.tags, updatedAt });
      continue;
    }
    add(kept);
    if (meeting === "both") addCopy(s);
  }
  const rest = stored.filter((s) => !had.has(s.id) && !deleted.has(s.id));
  if (rest.length === stored.length && merged.length === 0) return stored;
  return [...merged, ...rest];
}

const NO_IDS: ReadonlySet<string> = new Set();

/** What following the old keys needs of the library. */
export interface OldListHost {
  /** Writes a list made from the current one (and from the stored one, once it is read). */
  rewrite(list: ScriptList, next: (current: Script[]) => Script[]): void;
  /** Resolves once every change so far is stored on the device; rejects while any is refused. */
  whenSaved(): Promise<void>;
  /** How many entries of a list's old key could not be read. */
  setUnreadable(list: ScriptList, count: number): void;
  /** The ids deleted on this desk. */
  deletedIds(): string[];
  /** The fingerprints of the words of scripts deleted on this desk, by id. */
  deletedTexts(): Readonly<Record<string, string>>;
}

function oldText(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/**
 * A list found under its old key is merged into the stored one, now and whenever an older
 * page of the profile writes its whole list there, so no script of either is lost and no
 * words give way to others by their stamp: each script meets the stored copy by the rule of
 * two copies, from the text the old list had when the library last took it. Another page's
 * write is taken as the event carries it, since the key may read otherwise by then. The key
 * goes once the device holds what it had; a list with entries that could not be read stays
 * where it is, and the library says how many.
 */
export function followOldLists(keys: Readonly<Record<ScriptList, string>>, host: OldListHost): void {
  // Each list's texts as the old lists last had them: what an older page's next write parted from.
  const taken: Record<ScriptList, Map<string, ScriptText>> = { desk: new Map(), reader: new Map() };
  const adopt = (list: ScriptList, written?: { text: string | null; before: string | null }) => {
    const key = keys[list];
    const text = written ? written.text : oldText(key);
    const found = readLegacyList(text);
    host.setUnreadable(list, found ? found.unreadable : 0);
    if (!found) return;
    const before = new Map(taken[list]);
    for (const s of readLegacyList(written?.before ?? null)?.scripts ?? []) before.set(s.id, s);
    for (const s of found.scripts) taken[list].set(s.id, { title: s.title, body: s.body });
    const deleted = list === "desk" ? new Set(host.deletedIds()) : undefined;
    const prints = list === "desk" ? host.deletedTexts() : {};
    host.rewrite(list, (current) =>
      mergeLegacy(
        current,
        found.scripts,
        deleted,
        (id) => before.get(id) ?? null,
        (id) => (Object.hasOwn(prints, id) ? prints[id] : undefined),
      ),
    );
    if (found.unreadable > 0) return;
    void host.whenSaved().then(
      () => {
        if (oldText(key) === text) writeStored(key, undefined);
      },
      // Refused: the old key keeps the list, so the next start takes it over again.
      () => {},
    );
  };
  for (const list of ["desk", "reader"] as const) {
    adopt(list);
    subscribeStored(keys[list], () => {
      const written = otherPageTexts();
      if (written) adopt(list, written);
    });
  }
}
