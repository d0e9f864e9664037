// The reader's own store (scripts, settings, pairing, microphone answer, the
// take's resume record) and its end of the desk link.

import { useMemo, useSyncExternalStore } from "react";
import { readStored, useStored, writeStored } from "../lib/stored";
import { newId } from "../lib/script";
import { DEVICE_KEY, PAIRING_KEY, getThisDevice, type TabletPairing } from "../link/device";
import { EMPTY_LINK_SNAPSHOT, LinkBus, type LinkSnapshot } from "../link/bus";
import { attachRelay } from "../link/relay";
import {
  isValidRemoteCommand,
  type LinkMessage,
  type PrompterMode,
  type PrompterState,
  type RemoteCommand,
  type Script,
} from "../link/messages";
import { queueScriptSave } from "../account/sync";
import { sampleScript } from "../desk/store";
import type { FontId } from "../prompter/PrompterView";

export type { FontId };

export const TABLET_KEYS = {
  scripts: "norvela.tab.scripts",
  seeded: "norvela.tab.seeded",
  settings: "norvela.tab.settings",
  pairing: PAIRING_KEY,
  mic: "norvela.tab.mic",
} as const;

const DESK_SCRIPTS_KEY = "norvela.desk.scripts";

export const TABLET_SAMPLE_ID = "tablet-sample";
export const STATE_BODY_REFRESH_MS = 15000;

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

// One shared empty list, so reads of an absent key compare equal.
const EMPTY_SCRIPTS: Script[] = Object.freeze([]) as unknown as Script[];

function overDefaults(stored: unknown): TabletSettings {
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return DEFAULT_TABLET_SETTINGS;
  return { ...DEFAULT_TABLET_SETTINGS, ...(stored as Partial<TabletSettings>) };
}

function scriptList(v: unknown): Script[] {
  return Array.isArray(v) ? (v as Script[]) : EMPTY_SCRIPTS;
}

// ---- scripts ----

export function useTabletScripts() {
  return useStored<Script[]>(TABLET_KEYS.scripts, EMPTY_SCRIPTS);
}

export function readTabletScripts(): Script[] {
  return scriptList(readStored<unknown>(TABLET_KEYS.scripts, EMPTY_SCRIPTS));
}

function writeTabletScripts(list: Script[]): void {
  writeStored<Script[]>(TABLET_KEYS.scripts, list, EMPTY_SCRIPTS);
}

/** Title of a new script: the given one, else the body's first line without directions, else "Untitled script". */
export function tabletScriptTitle(title: string, body: string): string {
  const given = title.trim();
  if (given) return given;
  const first = body.trim().split(/\r\n|\r|\n/)[0].replace(/\[[^\]]*\]/g, "").trim();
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
  writeTabletScripts([script, ...readTabletScripts()]);
  writeStored<Script[]>(DESK_SCRIPTS_KEY, (list) => [script, ...scriptList(list)], EMPTY_SCRIPTS);
  queueScriptSave(script.id);
  return script;
}

/** The desk's sample script under the reader's fixed id. */
export function tabletSampleScript(now = Date.now()): Script {
  return { ...sampleScript(now), id: TABLET_SAMPLE_ID };
}

/** Gives the sample script once in the reader's life, and only to an empty list. */
export function seedSampleScript(): void {
  if (readStored<boolean>(TABLET_KEYS.seeded, false) === true) return;
  writeStored<boolean>(TABLET_KEYS.seeded, true, false);
  if (readTabletScripts().length === 0) writeTabletScripts([tabletSampleScript()]);
}

function mergeScript(list: Script[], script: Script): Script[] {
  const at = list.findIndex((s) => s.id === script.id);
  if (at < 0) return [script, ...list];
  if (list[at].updatedAt >= script.updatedAt) return list;
  const next = list.slice();
  next[at] = script;
  return next;
}

function isScript(v: unknown): v is Script {
  const s = v as Script;
  return !!s && typeof s === "object" && typeof s.id === "string" && s.id !== "" && typeof s.updatedAt === "number";
}

/** A new id goes to the front; a known one is replaced only by a later `updatedAt`. */
export function upsertTabletScript(script: Script): void {
  const list = readTabletScripts();
  const next = mergeScript(list, script);
  if (next !== list) writeTabletScripts(next);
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

export function useMicPermission() {
  return useStored<MicPermission>(TABLET_KEYS.mic, "unknown");
}

function touchPairing(): void {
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

// ---- the reader's end of the link ----

export type CommandHandler = (cmd: RemoteCommand) => void;

let link: LinkBus | null = null;
let prompterSink: CommandHandler | null = null;
let shellSink: CommandHandler | null = null;
let lastBody: string | null = null;
let lastBodyAt = 0;

export function setPrompterCommandHandler(handler: CommandHandler | null): void {
  prompterSink = handler;
}

export function setShellCommandHandler(handler: CommandHandler | null): void {
  shellSink = handler;
}

function applySync(scripts: Script[], deleted: string[]): void {
  const gone = new Set(deleted);
  if (scripts.length > 0) gone.add(TABLET_SAMPLE_ID);
  let list = readTabletScripts();
  const kept = list.filter((s) => !gone.has(s.id));
  if (kept.length !== list.length) list = kept;
  for (const s of scripts) list = mergeScript(list, s);
  if (list !== readTabletScripts()) writeTabletScripts(list);
}

function handleMessage(bus: LinkBus, msg: LinkMessage): void {
  switch (msg.type) {
    case "sync": {
      const scripts = Array.isArray(msg.scripts) ? msg.scripts.filter(isScript) : [];
      const deleted = Array.isArray(msg.deleted) ? msg.deleted.filter((d) => typeof d === "string") : [];
      applySync(scripts, deleted);
      touchPairing();
      break;
    }
    case "upsert":
      if (isScript(msg.script)) upsertTabletScript(msg.script);
      touchPairing();
      break;
    case "remove": {
      const list = readTabletScripts();
      const next = list.filter((s) => s.id !== msg.id);
      if (next.length !== list.length) writeTabletScripts(next);
      touchPairing();
      break;
    }
    case "rename": {
      if (typeof msg.name !== "string") break;
      const device = { ...getThisDevice(), name: msg.name };
      writeStored(DEVICE_KEY, device);
      bus.selfName = msg.name;
      bus.setSelfDevice(device);
      break;
    }
    case "unpair":
      setTabletPairing(null);
      break;
    case "cmd": {
      // Values are checked here: a stray pace or size must not reach the prompter.
      if (!isValidRemoteCommand(msg.cmd)) break;
      const sink = prompterSink ?? shellSink;
      sink?.(msg.cmd);
      break;
    }
    default:
      break;
  }
}

/** The reader's link, made on first call and kept for the page's life. */
export function getTabletLink(): LinkBus {
  if (link) return link;
  const device = getThisDevice();
  const bus = new LinkBus("tab", device.id, device.name, () => {
    const p = readTabletPairing();
    return p ? [p.deskId] : [];
  });
  bus.setSelfDevice(device);
  // An unpaired reader takes the first desk it hears on the account's relay.
  bus.onRemotePeer((peer) => {
    if (peer.role === "desk" && !readTabletPairing()) {
      setTabletPairing({ deskId: peer.id, deskName: typeof peer.name === "string" ? peer.name : "", lastSync: Date.now() });
    }
  });
  bus.on((msg) => handleMessage(bus, msg));
  link = bus;
  attachRelay(bus, device.id);
  return bus;
}

const subscribeLink = (cb: () => void) => getTabletLink().subscribe(cb);
const linkSnapshot = () => getTabletLink().getSnapshot();
const emptySnapshot = () => EMPTY_LINK_SNAPSHOT;

/** The link's published peers and muted flag (the empty snapshot outside a browser). */
export function useTabletLinkState(): LinkSnapshot {
  return useSyncExternalStore(subscribeLink, linkSnapshot, emptySnapshot);
}

/** The prompter's state to the paired desk; the body only when it changed or every 15 s. */
export function sendPrompterState(state: PrompterState | null): void {
  const pairing = readTabletPairing();
  if (!pairing) return;
  const bus = getTabletLink();
  let out: PrompterState | null = state;
  if (state) {
    const now = Date.now();
    if (state.body !== lastBody || now - lastBodyAt > STATE_BODY_REFRESH_MS) {
      // Only a body that actually left counts as sent.
      if (!bus.isMuted()) {
        lastBody = state.body;
        lastBodyAt = now;
      }
    } else {
      out = { ...state, body: "" };
    }
  }
  bus.send({ type: "state", to: pairing.deskId, state: out });
}
