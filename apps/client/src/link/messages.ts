// The records a desk and its readers exchange, over the broadcast channel and
// the account relay alike.

import type { DeskIdentity, Device } from "./device";
import type { Script } from "../library/scripts";

export type { Script };

export type PrompterPhase = "idle" | "countdown" | "live" | "paused" | "ended";
export type PrompterMode = "voice" | "auto";

/** A reader's prompter as it reports itself to its desk. */
export interface PrompterState {
  scriptId: string;
  title: string;
  /** "" when unchanged since it was last sent whole. */
  body: string;
  mirror: boolean;
  flip: boolean;
  cursor: number;
  totalTokens: number;
  paragraph: number;
  paragraphs: number;
  mode: PrompterMode;
  wpm: number;
  fontSize: number;
  phase: PrompterPhase;
  elapsedMs: number;
  readSeconds: number;
  /** False where the reader can't follow a voice at all (its build came without the speech model). */
  voiceAvailable?: boolean;
}

export type LinkRole = "desk" | "tab";

export const LINK_MESSAGE_TYPES = [
  "ping",
  "sync",
  "upsert",
  "remove",
  "rename",
  "unpair",
  "cmd",
  "state",
  "pair-request",
  "pair-offer",
  "pair-confirm",
  "pair-done",
  "crew",
  "crew-cmd",
  "crew-note",
  "crew-rtc",
] as const;

export type LinkMessageType = (typeof LINK_MESSAGE_TYPES)[number];

/** What the desk asks of a reader's prompter. */
export type RemoteCommand =
  | { action: "golive"; scriptId: string }
  | { action: "toggle" }
  | { action: "jump"; paragraph: number }
  | { action: "mode"; mode: PrompterMode }
  | { action: "wpm"; wpm: number }
  | { action: "size"; fontSize: number }
  | { action: "end" };

export type RemoteAction = RemoteCommand["action"];

/** Bounds of the values the desk's remote can send; anything else is refused. */
export const REMOTE_WPM_MIN = 100;
export const REMOTE_WPM_MAX = 220;
export const REMOTE_SIZE_MIN = 24;
export const REMOTE_SIZE_MAX = 96;

function inRange(v: unknown, lo: number, hi: number): boolean {
  return typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi;
}

/**
 * Whether a command that arrived over the link is well formed and its values
 * are usable: a pace or text size outside the remote's range (or not a
 * finite number) would start runaway timers or break the layout.
 */
export function isValidRemoteCommand(cmd: unknown): cmd is RemoteCommand {
  if (!cmd || typeof cmd !== "object") return false;
  const c = cmd as Record<string, unknown>;
  switch (c.action) {
    case "golive":
      return typeof c.scriptId === "string" && c.scriptId !== "";
    case "toggle":
    case "end":
      return true;
    case "jump":
      return Number.isInteger(c.paragraph);
    case "mode":
      return c.mode === "voice" || c.mode === "auto";
    case "wpm":
      return inRange(c.wpm, REMOTE_WPM_MIN, REMOTE_WPM_MAX);
    case "size":
      return inRange(c.fontSize, REMOTE_SIZE_MIN, REMOTE_SIZE_MAX);
    default:
      return false;
  }
}

/** A ping's announcement of the sender. */
export interface PingFields {
  type: "ping";
  role: LinkRole;
  name: string;
  device?: Device;
  /** Drawn once a page: a new one from a known peer means its page started again (a reload). */
  boot?: string;
}

export type LinkPayload =
  | PingFields
  | { type: "sync"; scripts: Script[]; deleted: string[] }
  | { type: "upsert"; script: Script }
  | { type: "remove"; id: string }
  | { type: "rename"; name: string }
  | { type: "unpair" }
  | { type: "cmd"; cmd: RemoteCommand }
  | { type: "state"; state: PrompterState | null }
  | { type: "pair-request"; code: string; device: Device }
  | { type: "pair-offer"; desk: DeskIdentity }
  | { type: "pair-confirm"; device: Device; code?: string }
  | { type: "pair-done" }
  | { type: "crew" | "crew-cmd" | "crew-note" | "crew-rtc"; [field: string]: unknown };

/** What a caller hands to a bus: the payload and, optionally, the one device meant. */
export type OutgoingLinkMessage = LinkPayload & { to?: string };

/** The envelope as it travels: the sending bus sets `from` and `mid`. */
export type LinkMessage = LinkPayload & { to?: string; from: string; mid: string };

/** Random base-36 digits, then the current time in ms in base 36. */
export function newMessageId(): string {
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

/** The pairing types pass a muted bus and never count as a sign of life ("unpair" is not one). */
export function isPairType(type: string): boolean {
  return type.startsWith("pair");
}
