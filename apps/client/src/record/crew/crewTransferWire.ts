// What both ends of a crew video transfer share: the timings and texts, the
// messages on the "take" channel, and the parts of a peer connection they use.

import type { Crew, CrewArrival } from "./crew";
import type { SoundStretch } from "../alignWindow";

export const TRANSFER_SLICE_BYTES = 60 * 1024;
export const TRANSFER_BUFFER_CAP = 4 * 1024 * 1024;
export const TRANSFER_LOW_BUFFER = 1024 * 1024;
/**
 * A new connection opens gently: its first bytes go under a small window, then
 * it drains and rests a moment before the full window. A full window queued on
 * a fresh connection floods it, and it then stalls for half a second at a time.
 */
export const TRANSFER_OPENING_BYTES = 2 * 1024 * 1024;
export const TRANSFER_OPENING_CAP = 512 * 1024;
export const TRANSFER_OPENING_LOW = 128 * 1024;
export const TRANSFER_OPENING_REST_MS = 200;
export const TRANSFER_RETRY_MS = 3000;
export const TRANSFER_MAX_RETRIES = 60;
export const HUB_BATCH_BYTES = 1024 * 1024;
/**
 * Most bytes of received video the hub holds in memory, for all cameras together: chunks
 * waiting for storage, the latest ones kept so the join needn't read them back, and frames
 * not yet batched. Past it the hub stops taking bytes and the camera resumes later.
 */
export const HUB_IN_PAGE_BYTES = 64 * 1024 * 1024;
/** Most videos one device may have at the hub at once (being sent, waiting for it, or arrived and not yet added). */
export const HUB_DEVICE_VIDEOS_MAX = 8;
/** At that bound, a new video takes the place of one left waiting at least this long; else it is refused. */
export const HUB_REPLACE_WAITING_MS = 10_000;
/** Most videos the hub remembers as refused or added, for answering their repeats. */
export const HUB_REMEMBERED_MAX = 1000;
export const ORPHAN_MS = 90_000;
/** A camera whose channel is gone and that has said nothing for this long has left: the hub lets go of its video. */
export const CAMERA_SILENT_MS = 60_000;
/** How often the hub looks for cameras that have left. */
export const HUB_WATCH_MS = 5_000;
/** Largest picture side and length an angle may claim. */
export const MAX_ANGLE_SIDE = 16_384;
export const MAX_ANGLE_SECONDS = 24 * 3600;
export const ATTACH_WINDOW_MS = 15_000;
/** A hub take belongs to the latest run that went live no later than this after it was made. */
export const RUN_TAKE_SLACK_MS = 5_000;
/** A camera that began filming this long after the hub's run ended still filmed for that run. */
export const RUN_END_SLACK_MS = 5_000;
/** Most runs of its prompter the hub remembers, for the camera videos still to come from them. */
export const HUB_RUNS_MAX = 64;
export const TAKE_CHANNEL = "take";
/** How often a sending camera checks that its connection is getting anywhere. */
export const TRANSFER_WATCH_MS = 1000;
/** A take overtaken by a newer one whose saved take hasn't come after this long goes as it is. */
export const TRANSFER_END_WAIT_MS = 30_000;
/** A connection that has not been answered "have", or whose send buffer has not moved, for this long counts as failed. */
export const TRANSFER_STALL_MS = 15_000;

export const NO_SPACE_TEXT = "wasn’t added: this device ran out of space for its video.";
export const NOT_ADDED_PREFIX = "wasn’t added. ";
export const STILL_SAVED_TEXT = "Its video is still saved on the device that filmed it.";
export const NOT_ARRIVED_TEXT = "The other camera’s video didn’t arrive.";
/** A camera's claims about its video (picture size, length, start) that make no sense. */
export const BAD_CLAIMS_TEXT =
  "Its picture size, length or start time made no sense. Its video is still saved on the device that filmed it.";
export const KEPT_AS_TAKE_TEXT =
  "kept as a take of its own: this device wasn’t recording, so there was no take to add it to.";
export const ORPHAN_TEXT =
  "wasn’t added: there was no take on this device to add it to. Turn on Record or Screen here next time. Its video is still saved on the device that filmed it.";

/** The one STUN server, fixed when the page is built; an empty setting means none (tests). */
export const STUN_URL: string = (import.meta.env.VITE_CREW_STUN ?? "stun:stun.l.google.com:19302").trim();

export function iceServers(): RTCIceServer[] {
  return STUN_URL ? [{ urls: STUN_URL }] : [];
}

export type CrewSignal = { sdp: { type: "offer" | "answer"; sdp: string } } | { candidate: RTCIceCandidateInit };

/**
 * The text frames on the "take" channel; binary frames carry the video's bytes. The hub's
 * answers name the video they are about, as one channel carries a camera's takes one after another.
 */
export type TakeTransferMessage =
  | {
      t: "hello";
      id: string;
      camera: number;
      mime: string;
      createdAt: number;
      /** The script filmed, for a hub that keeps the video as a take of its own. */
      title?: string;
      scriptId?: string;
    }
  | { t: "have"; bytes: number; id?: string }
  | { t: "done"; total: number; meta: { width: number; height: number; duration: number } | null }
  | { t: "ok"; id?: string }
  /** The hub holds the whole video and keeps it once its take is saved: "ok" follows. */
  | { t: "wait"; id?: string }
  /** The hub refused or failed the video, and why: the camera moves on to its next take. */
  | { t: "no"; message: string; id?: string }
  /** A crew command of the hub's (its phase, or leave), also sent over the link. */
  | { t: "cmd"; cmd: unknown };

/** Steps of a transfer, as `onStep` hears of them. */
export type TransferStep =
  | "read"
  | "readDone"
  | "full"
  | "drained"
  | "sentAll"
  | "okHeard"
  | "hello"
  | "firstFrame"
  | "write"
  | "written"
  | "doneHeard"
  | "flushed"
  | "joined"
  | "okSent"
  | "linedUp";

export type ArrivalFields = Partial<{
  state: CrewArrival["state"];
  bytes: number;
  message: string;
  take: CrewArrival["take"];
}>;

export const frame = (message: TakeTransferMessage): string => JSON.stringify(message);

/** What the transfer needs of a data channel. */
export interface ChannelLike {
  readyState: string;
  bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onbufferedamountlow: ((ev: unknown) => void) | null;
  send(data: string | ArrayBuffer): void;
  close(): void;
}

/** What the transfer needs of a peer connection. */
export interface PeerLike {
  connectionState: string;
  onicecandidate: ((ev: { candidate: { toJSON(): RTCIceCandidateInit } | null }) => void) | null;
  ondatachannel: ((ev: { channel: ChannelLike }) => void) | null;
  onconnectionstatechange: ((ev: unknown) => void) | null;
  createDataChannel(label: string, init: { ordered: boolean }): ChannelLike;
  createOffer(): Promise<{ type: string; sdp?: string }>;
  createAnswer(): Promise<{ type: string; sdp?: string }>;
  setLocalDescription(d: { type: string; sdp?: string }): Promise<void>;
  setRemoteDescription(d: { type: string; sdp?: string }): Promise<void>;
  addIceCandidate(c: RTCIceCandidateInit): Promise<void>;
  close(): void;
}

export interface TransferDeps {
  makePeer(): PeerLike;
  /** A stretch of a recording's sound (file time [from, to)) as mono samples, or null. */
  sound(blob: Blob, from: number, to: number): Promise<SoundStretch | null>;
}

/** What each end of the transfer is given: the crew, the browser's parts, and where to report. */
export interface TransferContext {
  crew: Crew;
  deps: TransferDeps;
  step(step: TransferStep): void;
  signal(to: string, signal: CrewSignal): void;
}

export const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
export const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A text frame's message as an object, or null. */
export function parseFrame(data: string): Record<string, unknown> | null {
  try {
    const msg: unknown = JSON.parse(data);
    return isObj(msg) ? msg : null;
  } catch {
    return null;
  }
}

/** Only camera video becomes an angle; anything else a device announces is refused. */
export function isVideoType(mime: string): boolean {
  return /^video\/[a-z0-9.+-]+(\s*;.*)?$/i.test(mime.trim());
}

/** The clock offset of a camera video: take time t is the video's t + offset. */
export function clockOffset(takeCreatedAt: number, cameraCreatedAt: number, delta: number): number {
  return Math.round((takeCreatedAt - (cameraCreatedAt - delta)) / 10) / 100 + 0;
}
