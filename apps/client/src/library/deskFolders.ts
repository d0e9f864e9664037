// The desk's ids of deleted scripts and its folder names, each a list in local storage.
import { readStored, useStored, writeStored, type Updater } from "../lib/stored";

export const DESK_LIST_KEYS = {
  deleted: "norvela.desk.deleted",
  folders: "norvela.desk.folders",
} as const;

const NO_STRINGS: string[] = [];

const asList = <T>(value: unknown, empty: T[]): T[] => (Array.isArray(value) ? (value as T[]) : empty);

export function readDeletedIds(): string[] {
  return asList(readStored<unknown>(DESK_LIST_KEYS.deleted, NO_STRINGS), NO_STRINGS);
}

export function rememberDeleted(id: string): void {
  writeStored<string[]>(DESK_LIST_KEYS.deleted, (cur) => [...asList<string>(cur, NO_STRINGS), id], NO_STRINGS);
}

export function readFolders(): string[] {
  return asList(readStored<unknown>(DESK_LIST_KEYS.folders, NO_STRINGS), NO_STRINGS);
}

export function writeFolders(folders: string[]): void {
  writeStored<string[]>(DESK_LIST_KEYS.folders, folders, NO_STRINGS);
}

/** Adds the names not yet known, in order; empty names are skipped. */
export function addFolders(names: Iterable<string>): void {
  const known = new Set(readFolders());
  const added: string[] = [];
  for (const folder of names) {
    if (folder && !known.has(folder)) {
      known.add(folder);
      added.push(folder);
    }
  }
  if (added.length)
    writeStored<string[]>(DESK_LIST_KEYS.folders, (cur) => [...asList<string>(cur, NO_STRINGS), ...added], NO_STRINGS);
}

export function useFolders(): [string[], (v: string[] | Updater<string[]>) => string[]] {
  const [value, set] = useStored<string[]>(DESK_LIST_KEYS.folders, NO_STRINGS);
  return [asList(value, NO_STRINGS), set];
}
