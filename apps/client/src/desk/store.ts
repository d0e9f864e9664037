// The desk's library of scripts and its few settings. Every change of a script
// goes through the library, which announces it to the cloud outbox and the
// connected readers.
import { useStored, type Updater } from "../lib/stored";
import { newId } from "../lib/script";
import {
  LIBRARY_KEYS,
  addFolders,
  deleteScript,
  getScript,
  readDeletedIds,
  readFolders,
  readScripts,
  rememberDeleted,
  saveScript,
  useFolders,
  useScripts,
  type Script,
} from "../library/scripts";
import { sampleScript } from "../library/sample";
import { DESK_DEVICES_KEY } from "../link/deviceKeys";

export type { Script };
export { useLibraryLoaded, whenLibraryLoaded } from "../library/scripts";
export { SAMPLE_BODY, SAMPLE_TITLE, sampleScript } from "../library/sample";

export type LibraryView = "grid" | "list";

export const DESK_KEYS = {
  scripts: LIBRARY_KEYS.desk,
  deleted: LIBRARY_KEYS.deleted,
  folders: LIBRARY_KEYS.folders,
  devices: DESK_DEVICES_KEY,
  wpm: "norvela.desk.wpm",
  view: "norvela.desk.view",
} as const;

export const UNTITLED = "Untitled script";
export const DEFAULT_DESK_WPM = 150;

export function readDeskScripts(): Script[] {
  return readScripts("desk");
}

export function readDeskFolders(): string[] {
  return readFolders();
}

export function readDeskDeleted(): string[] {
  return readDeletedIds();
}

// Hooks: the value and a setter over the key, following this page and the others.

export function useDeskScripts() {
  return useScripts("desk");
}

export function useDeskFolders() {
  return useFolders();
}

export function useDeskWpm(): [number, (v: number | Updater<number>) => number] {
  const [value, set] = useStored<number>(DESK_KEYS.wpm, DEFAULT_DESK_WPM);
  return [typeof value === "number" && value > 0 ? value : DEFAULT_DESK_WPM, set];
}

export function useLibraryView(): [LibraryView, (v: LibraryView | Updater<LibraryView>) => LibraryView] {
  const [value, set] = useStored<LibraryView>(DESK_KEYS.view, "grid");
  return [value === "list" ? "list" : "grid", set];
}

export function getDeskScript(id: string): Script | undefined {
  return getScript("desk", id);
}

export function saveDeskScript(script: Script): Script {
  const copy: Script = { ...script, updatedAt: Date.now() };
  saveScript("desk", copy, "user");
  addDeskFolder(copy.folder);
  return copy;
}

export function createDeskScript(fields: Partial<Script> = {}): Script {
  const t = Date.now();
  const script: Script = {
    id: newId(),
    title: UNTITLED,
    folder: "",
    tags: [],
    body: "",
    createdAt: t,
    updatedAt: t,
    ...fields,
  };
  return saveDeskScript(script);
}

export function deleteDeskScript(id: string): void {
  rememberDeleted(id, getDeskScript(id));
  deleteScript("desk", id, "user");
}

export function addDeskFolder(name: string | undefined | null): void {
  const folder = typeof name === "string" ? name.trim() : "";
  if (folder) addFolders([folder]);
}

export function addSampleScript(): Script {
  return saveDeskScript(sampleScript());
}

