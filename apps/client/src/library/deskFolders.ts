// The desk's ids of deleted scripts and its folder names, each a list in local storage.
import { hashText } from "../lib/hashText";
import { readStored, useStored, writeStored, type Updater } from "../lib/stored";

export const DESK_LIST_KEYS = {
  deleted: "norvela.desk.deleted",
  /** Id → fingerprint of the words a script had when it was deleted here (`deletedTextPrint`). */
  deletedText: "norvela.desk.deletedText",
  folders: "norvela.desk.folders",
} as const;

const NO_STRINGS: string[] = [];

const asList = <T>(value: unknown, empty: T[]): T[] => (Array.isArray(value) ? (value as T[]) : empty);

export function readDeletedIds(): string[] {
  return asList(readStored<unknown>(DESK_LIST_KEYS.deleted, NO_STRINGS), NO_STRINGS);
}

/** The fingerprint of a script's words, kept for a deleted one so words changed since can be told apart. */
export const deletedTextPrint = (text: { title: string; body: string }): string =>
  hashText(`${text.title}\u0000${text.body}`);

/** Records an id as deleted here, with the fingerprint of the words it had where there were any. */
export function rememberDeleted(id: string, had?: { title: string; body: string }): void {
  writeStored<string[]>(DESK_LIST_KEYS.deleted, (cur) => [...asList<string>(cur, NO_STRINGS), id], NO_STRINGS);
  if (had) writeStored<Record<string, string>>(DESK_LIST_KEYS.deletedText, (cur) => ({ ...asMap(cur), [id]: deletedTextPrint(had) }), NO_PRINTS);
}

/** The fingerprints of the words of scripts deleted here, by id. */
export function readDeletedTexts(): Readonly<Record<string, string>> {
  return asMap(readStored<unknown>(DESK_LIST_KEYS.deletedText, NO_PRINTS));
}

const NO_PRINTS: Record<string, string> = {};
const asMap = (v: unknown): Record<string, string> =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, string>) : NO_PRINTS;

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
