// The reader's own store: scripts, settings, pairing, microphone answer and the
// take's resume record. Its end of the desk link is in ./link.

import { useMemo } from "react";
import { readStored, useStored, writeStored, type Updater } from "../lib/stored";
import { newId } from "../lib/script";
import {
  LIBRARY_KEYS,
  isLibraryUnread,
  mergeNewer,
  readScripts,
  saveScript,
  useScripts,
  whenLibraryLoaded,
  writeScripts,
  type Script,
} from "../library/scripts";
import { sampleScript } from "../library/sample";
import type { TabletPairing } from "../link/device";
import { PAIRING_KEY } from "../link/deviceKeys";
import type { PrompterMode } from "../link/messages";
import type { FontId } from "../prompter/PrompterView";

export type { FontId };

export const TABLET_KEYS = {
  scripts: LIBRARY_KEYS.reader,
  seeded: "norvela.tab.seeded",
  settings: "norvela.tab.settings",
  pairing: PAIRING_KEY,
  mic: "norvela.tab.mic",
} as const;

export const TABLET_SAMPLE_ID = "tablet-sample";

export type MicPermission = "unknown" | "granted" | "denied";

export type KeyAction = "toggle" | "next" | "prev" | "faster" | "slower" | "top";
export type ButtonMap = Record<KeyAction, string[]>;

/** The actions in the order a pressed key is looked up. */
export const KEY_ACTIONS: readonly KeyAction[] = ["toggle", "next", "prev", "faster", "slower", "top"];

export const KEY_ACTION_LABELS: Readonly<Record<KeyAction, string>> = {
  toggle: "Play / pause",
  next: "Next paragraph",
  prev: "Previous paragraph",
  faster: "Faster",
  slower: "Slower",
  top: "Back to top (hold)",
};

export const DEFAULT_BUTTON_MAP: ButtonMap = Object.freeze({
  toggle: ["a", " "],
  next: ["ArrowRight"],
  prev: ["ArrowLeft"],
  faster: ["ArrowUp"],
  slower: ["ArrowDown"],
  top: ["b"],
}) as ButtonMap;

/** The first action, in order, whose keys hold the key or its lower-case form. */
export function keyAction(map: ButtonMap, key: string): KeyAction | null {
  const lower = key.toLowerCase();
  for (const action of KEY_ACTIONS) {
    const keys = map[action] ?? [];
    if (keys.includes(key) || keys.includes(lower)) return action;
  }
  return null;
}

export interface TabletSettings {
  language: string;
  accent: string;
  waitOnPause: boolean;
  defaultWpm: number;
  defaultFont: FontId;
  defaultSize: number;
  phoneSize: number;
  widthPct: number;
  mirror: boolean;
  flip: boolean;
  mode: PrompterMode;
  buttonMap: ButtonMap;
  remoteName: string | null;
}

export const DEFAULT_TABLET_SETTINGS: TabletSettings = Object.freeze({
  language: "en-GB",
  accent: "Northern England",
  waitOnPause: true,
  defaultWpm: 150,
  defaultFont: "atkinson",
  defaultSize: 46,
  phoneSize: 30,
  widthPct: 80,
  mirror: false,
  flip: false,
  mode: "voice",
  buttonMap: DEFAULT_BUTTON_MAP,
  remoteName: null,
}) as TabletSettings;

function overDefaults(stored: unknown): TabletSettings {
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return DEFAULT_TABLET_SETTINGS;
  return { ...DEFAULT_TABLET_SETTINGS, ...(stored as Partial<TabletSettings>) };
}

// ---- scripts ----

export function useTabletScripts() {
  return useScripts("reader");
}

export function readTabletScripts(): Script[] {
  return readScripts("reader");
}

/** The reader's list written for the desk's link messages; an updater sees the stored list even before it is read. */
export function writeTabletScripts(list: Script[] | Updater<Script[]>): void {
  writeScripts("reader", list, "link");
}

/** Title of a new script: the given one, else the body's first line without directions, else "Untitled script". */
export function tabletScriptTitle(title: string, body: string): string {
  const given = title.trim();
  if (given) return given;
  const first = body
    .trim()
    .split(/\r\n|\r|\n/)[0]
    .replace(/\[[^\]]*\]/g, "")
    .trim();
  const chars = Array.from(first);
  const line = chars.length <= 60 ? first : chars.slice(0, 57).join("") + "…";
  return line || "Untitled script";
}

/** A script written on the reader: front of the reader's list and of the desk list, and queued for the cloud. */
export function createTabletScript(title: string, body: string): Script {
  const now = Date.now();
  const script: Script = {
    id: newId(),
    title: tabletScriptTitle(title, body),
    folder: "",
    tags: [],
    body: body.trim(),
    createdAt: now,
    updatedAt: now,
  };
  saveScript("reader", script, "reader");
  saveScript("desk", script, "reader");
  return script;
}

/** The desk's sample script under the reader's fixed id. */
export function tabletSampleScript(now = Date.now()): Script {
  return { ...sampleScript(now), id: TABLET_SAMPLE_ID };
}

/** Gives the sample script once in the reader's life, and only to an empty list (as stored, not as yet unread). */
export async function seedSampleScript(): Promise<void> {
  await whenLibraryLoaded();
  // A list the device could not read is not an empty one.
  if (isLibraryUnread()) return;
  if (readStored<boolean>(TABLET_KEYS.seeded, false) === true) return;
  writeStored<boolean>(TABLET_KEYS.seeded, true, false);
  if (readTabletScripts().length === 0) writeScripts("reader", [tabletSampleScript()], "reader");
}

/** A new id goes to the front; a known one is replaced only by a later `updatedAt`. */
export function upsertTabletScript(script: Script): void {
  const list = readTabletScripts();
  if (mergeNewer(list, script) !== list) writeTabletScripts((cur) => mergeNewer(cur, script));
}

// ---- settings, pairing, microphone ----

export function readTabletSettings(): TabletSettings {
  return overDefaults(readStored<unknown>(TABLET_KEYS.settings, null));
}

/** Stores defaults, then the stored record, then the given fields, so the record always holds every field. */
export function mergeTabletSettings(patch: Partial<TabletSettings>): TabletSettings {
  return writeStored<TabletSettings>(
    TABLET_KEYS.settings,
    (current) => ({ ...DEFAULT_TABLET_SETTINGS, ...overDefaults(current), ...patch }),
    DEFAULT_TABLET_SETTINGS,
  );
}

export function useTabletSettings(): [TabletSettings, (patch: Partial<TabletSettings>) => TabletSettings] {
  const [stored] = useStored<unknown>(TABLET_KEYS.settings, null);
  const settings = useMemo(() => overDefaults(stored), [stored]);
  return [settings, mergeTabletSettings];
}

export function readTabletPairing(): TabletPairing | null {
  const p = readStored<TabletPairing | null>(TABLET_KEYS.pairing, null);
  return p && typeof p === "object" && typeof p.deskId === "string" && p.deskId ? p : null;
}

export function setTabletPairing(pairing: TabletPairing | null): void {
  writeStored<TabletPairing | null>(TABLET_KEYS.pairing, pairing, null);
}

export function useTabletPairing(): [TabletPairing | null, (pairing: TabletPairing | null) => void] {
  const [pairing] = useStored<TabletPairing | null>(TABLET_KEYS.pairing, null);
  return [pairing && typeof pairing === "object" && pairing.deskId ? pairing : null, setTabletPairing];
}

export function readMicPermission(): MicPermission {
  const v = readStored<MicPermission>(TABLET_KEYS.mic, "unknown");
  return v === "granted" || v === "denied" ? v : "unknown";
}

export function storeMicPermission(v: MicPermission): void {
  writeStored<MicPermission>(TABLET_KEYS.mic, v, "unknown");
}

export function useMicPermission() {
  return useStored<MicPermission>(TABLET_KEYS.mic, "unknown");
}

/** Marks the pairing as heard from just now. */
export function touchPairing(): void {
  const pairing = readTabletPairing();
  if (pairing) setTabletPairing({ ...pairing, lastSync: Date.now() });
}

// ---- resume record of an unfinished take ----

export const RESUME_KEY = "norvela.take";
export const RESUME_MAX_AGE_MS = 43_200_000;

export interface ResumeRecord {
  scriptId: string;
  title: string;
  cursor: number;
  elapsedMs: number;
  savedAt: number;
}

export function isResumeValid(record: ResumeRecord | null | undefined, now = Date.now()): record is ResumeRecord {
  return !!record && typeof record.savedAt === "number" && now - record.savedAt < RESUME_MAX_AGE_MS;
}

export function readResumeRecord(now = Date.now()): ResumeRecord | null {
  const r = readStored<ResumeRecord | null>(RESUME_KEY, null);
  return isResumeValid(r, now) ? r : null;
}

export function writeResumeRecord(record: ResumeRecord | null): void {
  writeStored<ResumeRecord | null>(RESUME_KEY, record, null);
}

/** The stored record while it is valid (younger than 12 hours), else null. */
export function useResumeRecord(): ResumeRecord | null {
  const [r] = useStored<ResumeRecord | null>(RESUME_KEY, null);
  return isResumeValid(r) ? r : null;
}
