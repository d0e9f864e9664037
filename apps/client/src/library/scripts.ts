// The script library: the desk's and the reader's script lists, the desk's
// folders and deleted ids, and one announcement per change saying where it came
// from, so cloud sync and the link ends react without the writers knowing them.
import { useCallback } from "react";
import { readStored, useStored, writeStored, type Updater } from "../lib/stored";

export interface Script {
  id: string;
  title: string;
  folder: string;
  tags: string[];
  body: string;
  createdAt: number;
  updatedAt: number;
  version?: number;
}

/** Which list: the desk's library or the reader's own list. */
export type ScriptList = "desk" | "reader";

/** Who made a change: the user at the desk, the cloud sync, the desk over the link, or the reader's own new script. */
export type ScriptSource = "user" | "sync" | "link" | "reader";

export const LIBRARY_KEYS = {
  desk: "norvela.desk.scripts",
  reader: "norvela.tab.scripts",
  deleted: "norvela.desk.deleted",
  folders: "norvela.desk.folders",
} as const;

const LIST_KEYS: Readonly<Record<ScriptList, string>> = { desk: LIBRARY_KEYS.desk, reader: LIBRARY_KEYS.reader };

export type ScriptChange =
  /** One script stored (added at the front, or replaced in place). */
  | { type: "save"; list: ScriptList; source: ScriptSource; script: Script }
  /** One id removed; `script` is what was stored under it, if anything. */
  | { type: "delete"; list: ScriptList; source: ScriptSource; id: string; script: Script | undefined }
  /** The whole list written as given. */
  | { type: "replace"; list: ScriptList; source: ScriptSource; before: Script[]; after: Script[] };

export type ScriptChangeListener = (change: ScriptChange) => void;

const listeners = new Set<ScriptChangeListener>();

/** Follows every change of either list; returns the unsubscribe. */
export function onScriptChange(listener: ScriptChangeListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function announce(change: ScriptChange): void {
  for (const cb of [...listeners]) cb(change);
}

// One shared empty list per key, so reads of an absent key keep their identity.
const NO_SCRIPTS: Script[] = [];
const NO_STRINGS: string[] = [];

const asList = <T>(value: unknown, empty: T[]): T[] => (Array.isArray(value) ? (value as T[]) : empty);

export function readScripts(list: ScriptList): Script[] {
  return asList(readStored<unknown>(LIST_KEYS[list], NO_SCRIPTS), NO_SCRIPTS);
}

export function getScript(list: ScriptList, id: string): Script | undefined {
  return readScripts(list).find((s) => s.id === id);
}

/** Writes a list exactly as given (no stamp) and announces it. */
export function writeScripts(list: ScriptList, next: Script[] | Updater<Script[]>, source: ScriptSource): Script[] {
  const before = readScripts(list);
  const after = typeof next === "function" ? next(before) : next;
  writeStored<Script[]>(LIST_KEYS[list], after, NO_SCRIPTS);
  announce({ type: "replace", list, source, before, after });
  return after;
}

/** Stores a script as given: a new id at the front, a known one in its place. */
export function saveScript(list: ScriptList, script: Script, source: ScriptSource): Script {
  const current = readScripts(list);
  const at = current.findIndex((s) => s.id === script.id);
  let next: Script[];
  if (at < 0) next = [script, ...current];
  else {
    next = current.slice();
    next[at] = script;
  }
  writeStored<Script[]>(LIST_KEYS[list], next, NO_SCRIPTS);
  announce({ type: "save", list, source, script });
  return script;
}

/** Removes an id (announced even when nothing was stored under it). */
export function deleteScript(list: ScriptList, id: string, source: ScriptSource): void {
  const current = readScripts(list);
  const script = current.find((s) => s.id === id);
  if (script) writeStored<Script[]>(LIST_KEYS[list], current.filter((s) => s.id !== id), NO_SCRIPTS);
  announce({ type: "delete", list, source, id, script });
}

/** The merge rule: a new id goes to the front; a known one is replaced only by a later `updatedAt`. */
export function mergeNewer(list: Script[], script: Script): Script[] {
  const at = list.findIndex((s) => s.id === script.id);
  if (at < 0) return [script, ...list];
  if (list[at].updatedAt >= script.updatedAt) return list;
  const next = list.slice();
  next[at] = script;
  return next;
}

/** A hook over one list and a setter that writes through the library. */
export function useScripts(list: ScriptList, source: ScriptSource = "user"): [Script[], (next: Script[] | Updater<Script[]>) => Script[]] {
  const [value] = useStored<Script[]>(LIST_KEYS[list], NO_SCRIPTS);
  const set = useCallback((next: Script[] | Updater<Script[]>) => writeScripts(list, next, source), [list, source]);
  return [asList(value, NO_SCRIPTS), set];
}

// ---- the desk's deleted ids and folders ----

export function readDeletedIds(): string[] {
  return asList(readStored<unknown>(LIBRARY_KEYS.deleted, NO_STRINGS), NO_STRINGS);
}

export function rememberDeleted(id: string): void {
  writeStored<string[]>(LIBRARY_KEYS.deleted, (cur) => [...asList<string>(cur, NO_STRINGS), id], NO_STRINGS);
}

export function readFolders(): string[] {
  return asList(readStored<unknown>(LIBRARY_KEYS.folders, NO_STRINGS), NO_STRINGS);
}

export function writeFolders(folders: string[]): void {
  writeStored<string[]>(LIBRARY_KEYS.folders, folders, NO_STRINGS);
}

/** Adds the names not yet known, in order; empty names are skipped. */
export function addFolders(names: Iterable<string>): void {
  const known = readFolders();
  const added: string[] = [];
  for (const folder of names) {
    if (folder && !known.includes(folder) && !added.includes(folder)) added.push(folder);
  }
  if (added.length) writeStored<string[]>(LIBRARY_KEYS.folders, (cur) => [...asList<string>(cur, NO_STRINGS), ...added], NO_STRINGS);
}

export function useFolders(): [string[], (v: string[] | Updater<string[]>) => string[]] {
  const [value, set] = useStored<string[]>(LIBRARY_KEYS.folders, NO_STRINGS);
  return [asList(value, NO_STRINGS), set];
}
