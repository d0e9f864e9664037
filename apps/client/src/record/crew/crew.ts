// The camera crew: devices heard on the reader's link, the roles given here, a
// joined device's session, clock deltas, invitations and the hub's phase.

import { useSyncExternalStore } from "react";
import type { Device } from "../../link/device";
import type { OutgoingLinkMessage, PrompterPhase, Script } from "../../link/messages";
import { PEER_NOTE_MAX, cleanPeerName, cleanPeerText } from "../../lib/peerText";
import { readDeclined, withDeclined, writeDeclined } from "./crewDeclined";
import { claimedHubDevice } from "./crewHubDevice";
import { crewTouch } from "./crewTouch";

export type CrewRole = "script" | "camera";

export interface CrewStatusNote {
  scriptId: string | null;
  camera: number | null;
  ready: boolean;
  recording: boolean;
  problem?: string;
  /** Its user said "Not now" to filming for this hub. */
  declined?: boolean;
}

export interface CrewDevice {
  id: string;
  name: string;
  kind: string;
  lastSeen: number;
  clockDelta: number | null;
  status: CrewStatusNote | null;
  /** When its last status came; a status older than a device stays online says nothing any more. */
  statusAt?: number;
}

export interface CrewSession {
  /** The hub's tab address, its name, and its device when it named one (takes owed to it follow the device). */
  hub: { id: string; name: string; device?: string };
  camera: number | null;
  cameras: number[];
  scriptId: string;
}

export interface CrewArrival {
  key: string;
  from: string;
  camera: number;
  /** "waiting": its camera left partway; what arrived is kept until it comes back or the user dismisses it. */
  state: "receiving" | "waiting" | "adding" | "added" | "failed";
  bytes: number;
  message?: string;
  /** The take it went to (or became), so rows of several takes can be told apart. */
  take?: { title: string; createdAt: number };
}

export interface CrewSending {
  sent: number;
  total: number | null;
  done: boolean;
  /** The camera stopped trying: the take stayed on this device, in its Studio. */
  gaveUp?: boolean;
  /** The hub refused the last take sent, and why; the take stays in this device's Studio. */
  refused?: string;
  /** Takes filmed here that are not yet all at the hub, the one being sent included. */
  waiting?: number;
}

export interface CrewState {
  devices: Record<string, CrewDevice>;
  roles: Record<string, CrewRole>;
  session: CrewSession | null;
  arrivals: CrewArrival[];
  sending: CrewSending | null;
  /** The crew this device left because its hub went unheard, until it joins again or the user has read it. */
  left?: { hub: string } | null;
  /** The hub's devices whose user said "Not now": not asked again until the hub's user gives a role again. */
  declined?: Record<string, true>;
  /** A filming camera that hasn't heard its hub for a while; `ended` once it ended the take itself. */
  lostTouch?: { hub: string; ended: boolean } | null;
}

export interface CrewMember {
  device: CrewDevice;
  role: CrewRole;
  camera: number | null;
}

export type CrewCommand =
  | { action: "clock"; t: number }
  | {
      action: "join";
      script: Script;
      camera: number | null;
      cameras: number[];
      hub: { id: string; name: string; device?: string };
    }
  /** `at`: the hub's clock when sent, so a late copy from a slower road can't undo a newer phase. */
  | { action: "phase"; phase: PrompterPhase; at?: number }
  | { action: "leave" };

export type CrewNote = { kind: "clock"; t: number; now: number } | ({ kind: "status" } & CrewStatusNote);

export interface CrewFollower {
  follow(phase: PrompterPhase): void;
}

/** A device counts as online while heard within this long. */
export const CREW_ONLINE_MS = 10_000;
export const CREW_SESSION_TIMEOUT_MS = 15_000;

/** A device's last status, while it is recent enough to say what the device is doing now. */
export function freshStatus(device: CrewDevice, now: number): CrewStatusNote | null {
  if (!device.status) return null;
  return device.statusAt === undefined || now - device.statusAt <= CREW_ONLINE_MS ? device.status : null;
}
export const CREW_PRESENCE_MS = 2_000;
export const CREW_REINVITE_MS = 3_000;
export const CREW_PHASE_MS = 2_000;
/** Latest a copy of the hub's phase comes over a slower road; one older than the newest by more is a clock set back. */
export const CREW_PHASE_LATE_MS = 30_000;
export const CREW_STATUS_MS = 3_000;
/** Highest camera number a hub hands out or a device accepts (the hub is 1). */
export const CREW_CAMERA_MAX = 99;
export const CREW_ROLES_KEY = "norvela.crew.roles";
export const CREW_CONSENT_KEY = "norvela.crew.camera-ok";
/** This tab's own crew address: tabs of one browser share the stored device id, so each needs its own. */
export const CREW_ADDRESS_KEY = "norvela.crew.address";

/**
 * The tab's crew address: the device id with a suffix of its own, kept for the
 * tab (so a reload keeps its roles and consent) and made afresh in a new tab.
 */
export function crewAddress(session: Storage | null, deviceId: string, suffix: () => string = randomSuffix): string {
  const prefix = deviceId + "~";
  try {
    const stored = session?.getItem(CREW_ADDRESS_KEY);
    if (stored && stored.startsWith(prefix) && stored.length > prefix.length) return stored;
  } catch {
    // No session storage: the address lasts for this page.
  }
  const address = prefix + suffix();
  try {
    session?.setItem(CREW_ADDRESS_KEY, address);
  } catch {
    // ignored
  }
  return address;
}

function randomSuffix(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => (b % 36).toString(36)).join("");
}

export const NO_CREW: CrewState = Object.freeze({ devices: {}, roles: {}, session: null, arrivals: [], sending: null });

/**
 * Members in the order their roles were given: each camera takes the next number
 * from 2 (the hub is 1) whether or not it is online, so numbers never shift;
 * only known, online devices are listed.
 */
export function crewMembers(state: CrewState = crew.state, now = Date.now()): CrewMember[] {
  const out: CrewMember[] = [];
  let next = 2;
  for (const [id, role] of Object.entries(state.roles)) {
    const camera = role === "camera" ? next++ : null;
    const device = state.devices[id];
    if (device && now - device.lastSeen <= CREW_ONLINE_MS) out.push({ device, role, camera });
  }
  return out;
}

/** Every camera number by device id, online or not, in role order. */
export function cameraNumbers(roles: Record<string, CrewRole>): Record<string, number> {
  const out: Record<string, number> = {};
  let next = 2;
  for (const [id, role] of Object.entries(roles)) if (role === "camera") out[id] = next++;
  return out;
}

export function isCrewOnline(device: CrewDevice, now = Date.now()): boolean {
  return now - device.lastSeen <= CREW_ONLINE_MS;
}

export function onlineCrewDevices(state: CrewState, now = Date.now()): CrewDevice[] {
  return Object.values(state.devices).filter((d) => isCrewOnline(d, now));
}

/** The replier's clock minus the midpoint of the round trip. */
export function clockDelta(sentT: number, replyNow: number, arrivedAt: number): number {
  return Math.round(replyNow - (sentT + (arrivedAt - sentT) / 2)) + 0;
}

export interface CrewDeps {
  send(message: OutgoingLinkMessage): void;
  device(): Device;
  now(): number;
  session(): Storage | null;
  local(): Storage | null;
  /** A take is live or still being saved: a camera stays in its crew meanwhile. */
  isRecording(): boolean;
  /** The device this page belongs to, which its tabs share; a hub names it so its cameras know its tabs. */
  profile?(): string;
}

/** Hands crew-rtc signals on (the video transfer registers here). */
export type SignalHandler = (from: string, signal: unknown) => void;

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
/** A camera number another device sent: a small whole number, or not one at all. */
const isCameraNumber = (v: unknown): v is number =>
  typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= CREW_CAMERA_MAX;

function readRoles(deps: CrewDeps): Record<string, CrewRole> {
  try {
    deps.local()?.removeItem(CREW_ROLES_KEY);
  } catch {
    // ignored
  }
  try {
    const raw = deps.session()?.getItem(CREW_ROLES_KEY);
    if (!raw) return {};
    const parsed = JSON.parse(raw) as unknown;
    if (!isObj(parsed)) return {};
    const out: Record<string, CrewRole> = {};
    for (const [id, role] of Object.entries(parsed)) if (role === "script" || role === "camera") out[id] = role;
    return out;
  } catch {
    return {};
  }
}

function validScript(v: unknown): v is Script {
  return isObj(v) && typeof v.id === "string" && v.id !== "" && typeof v.body === "string";
}

function parseCommand(v: unknown): CrewCommand | null {
  if (!isObj(v)) return null;
  switch (v.action) {
    case "clock":
      return isNum(v.t) ? { action: "clock", t: v.t } : null;
    case "join": {
      if (!validScript(v.script) || !isObj(v.hub) || typeof v.hub.id !== "string" || !v.hub.id) return null;
      const camera = v.camera === null ? null : isCameraNumber(v.camera) ? v.camera : undefined;
      if (camera === undefined) return null;
      const cameras = Array.isArray(v.cameras)
        ? [...new Set(v.cameras.slice(0, CREW_CAMERA_MAX).filter(isCameraNumber))]
        : [1];
      const name = cleanPeerName(v.hub.name);
      const device = typeof v.hub.device === "string" ? { device: v.hub.device } : {};
      return { action: "join", script: v.script, camera, cameras, hub: { id: v.hub.id, name, ...device } };
    }
    case "phase":
      return typeof v.phase === "string" && ["idle", "countdown", "live", "paused", "ended"].includes(v.phase)
        ? { action: "phase", phase: v.phase as PrompterPhase, ...(isNum(v.at) ? { at: v.at } : {}) }
        : null;
    case "leave":
      return { action: "leave" };
    default:
      return null;
  }
}

function parseStatus(v: Record<string, unknown>): CrewStatusNote {
  const note: CrewStatusNote = {
    scriptId: typeof v.scriptId === "string" ? v.scriptId : null,
    camera: isCameraNumber(v.camera) ? v.camera : null,
    ready: v.ready === true,
    recording: v.recording === true,
  };
  const problem = cleanPeerText(v.problem, PEER_NOTE_MAX);
  if (problem) note.problem = problem;
  if (v.declined === true) note.declined = true;
  return note;
}

export class Crew {
  state: CrewState = NO_CREW;
  deps: CrewDeps | null = null;
  private listeners = new Set<() => void>();
  private navigate: (path: string) => void = () => {};
  private lastHubCommand = 0;
  /** The hub's clock on the newest phase followed: commands come over more than one road. */
  private lastPhaseAt = 0;
  private lastPhaseSentAt = 0;
  private invitedAt = new Map<string, number>();
  private follower: CrewFollower | null = null;
  /** This camera is asking its user whether to film for the hub: the hub's start waits for the answer. */
  private asking = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  onSignal: SignalHandler | null = null;
  /** Told of the arrivals the user dismissed (the video transfer drops what they staged). */
  onDismiss: ((arrivals: CrewArrival[]) => void) | null = null;
  /** Draws the arrivals' changes not drawn yet (the video transfer draws them a few times a second). */
  onDrawArrivals: (() => void) | null = null;
  /** Sends a hub's command on the peer connection open to that device too, if there is one. */
  onPeerCommand: ((to: string, cmd: CrewCommand) => void) | null = null;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): CrewState => this.state;

  patch(next: Partial<CrewState>): void {
    this.state = { ...this.state, ...next };
    this.notify();
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn();
  }

  get started(): boolean {
    return this.deps !== null;
  }

  now(): number {
    return this.deps ? this.deps.now() : Date.now();
  }

  start(deps: CrewDeps, navigate: (path: string) => void): void {
    this.navigate = navigate;
    if (this.deps) return;
    this.deps = deps;
    this.patch({ roles: readRoles(deps), declined: readDeclined(deps.session()) });
    this.presence();
    this.timer = setInterval(() => this.tick(), CREW_PRESENCE_MS);
  }

  setNavigate(navigate: (path: string) => void): void {
    this.navigate = navigate;
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.deps = null;
    this.state = NO_CREW;
    this.lastHubCommand = 0;
    this.lastPhaseAt = 0;
    this.invitedAt.clear();
    this.follower = null;
    this.asking = false;
  }

  private send(message: OutgoingLinkMessage): void {
    this.deps?.send(message);
  }

  private presence(): void {
    if (!this.deps) return;
    this.send({ type: "crew", device: this.deps.device(), now: this.now() });
  }

  tick(): void {
    if (!this.deps) return;
    this.presence();
    const session = this.state.session;
    if (session && this.now() - this.lastHubCommand > CREW_SESSION_TIMEOUT_MS && !this.deps.isRecording()) {
      // The hub went unheard: this device says so, and the hub hears it (if it can) so it stops counting on it.
      this.leave(true);
      this.state = { ...this.state, session: null, left: { hub: session.hub.name } };
    }
    this.watchTouch();
    this.state = { ...this.state };
    this.notify();
  }

  /** A filming camera that hears nothing from its hub says so, and after long enough ends its take. */
  private watchTouch(): void {
    const session = this.state.session;
    if (!session || session.camera === null) {
      if (this.state.lostTouch) this.state = { ...this.state, lostTouch: null };
      return;
    }
    if (!this.deps?.isRecording()) return;
    const touch = crewTouch(this.now() - this.lastHubCommand);
    if (touch === "ok") return;
    const was = this.state.lostTouch;
    if (was && (was.ended || touch === "lost")) return;
    if (touch === "end") this.follower?.follow("ended");
    this.state = { ...this.state, lostTouch: { hub: session.hub.name, ended: touch === "end" } };
  }

  /** A command from `from` that came on the peer connection rather than the link. */
  peerCommand(from: string, cmd: unknown): void {
    if (this.deps) this.onCommand(from, cmd);
  }

  private selfId(): string {
    return this.deps ? this.deps.device().id : "";
  }

  /** One link message; crew types only, addressed ones only when they are for this device. */
  handle(msg: { type: string; from: string; to?: string; [k: string]: unknown }): void {
    if (!this.deps || typeof msg.from !== "string" || !msg.from) return;
    if (msg.type === "crew") return this.onPresence(msg.from, msg.device, msg.now);
    if (msg.to !== this.selfId()) return;
    if (msg.type === "crew-cmd") this.onCommand(msg.from, msg.cmd);
    else if (msg.type === "crew-note") this.onNote(msg.from, msg.note);
    else if (msg.type === "crew-rtc") this.onSignal?.(msg.from, msg.signal);
  }

  private onPresence(from: string, device: unknown, _now: unknown): void {
    const d = isObj(device) ? device : {};
    const prev = this.state.devices[from];
    const next: CrewDevice = {
      id: from,
      name: typeof d.name === "string" ? cleanPeerName(d.name) : (prev?.name ?? ""),
      kind: typeof d.kind === "string" ? cleanPeerName(d.kind) : (prev?.kind ?? ""),
      lastSeen: this.now(),
      clockDelta: prev ? prev.clockDelta : null,
      status: prev ? prev.status : null,
      ...(prev?.statusAt !== undefined ? { statusAt: prev.statusAt } : {}),
    };
    this.patch({ devices: { ...this.state.devices, [from]: next } });
    if (!prev || prev.clockDelta === null) {
      this.send({ type: "crew-cmd", to: from, cmd: { action: "clock", t: this.now() } });
    }
  }

  private onNote(from: string, raw: unknown): void {
    const device = this.state.devices[from];
    if (!device || !isObj(raw)) return;
    if (raw.kind === "clock") {
      if (!isNum(raw.t) || !isNum(raw.now)) return;
      const delta = clockDelta(raw.t, raw.now, this.now());
      this.patch({ devices: { ...this.state.devices, [from]: { ...device, clockDelta: delta } } });
    } else if (raw.kind === "status") {
      const status = parseStatus(raw);
      const next = { ...device, status, statusAt: this.now() };
      this.patch({ devices: { ...this.state.devices, [from]: next } });
      if (status.declined && this.state.roles[from]) this.setDeclined(from, true);
    }
  }

  private onCommand(from: string, raw: unknown): void {
    const cmd = parseCommand(raw);
    if (!cmd) return;
    const session = this.state.session;
    if (session && session.hub.id === from) {
      this.lastHubCommand = this.now();
      if (this.state.lostTouch) this.patch({ lostTouch: null });
    }
    switch (cmd.action) {
      case "clock":
        this.send({ type: "crew-note", to: from, note: { kind: "clock", t: cmd.t, now: this.now() } });
        return;
      case "join": {
        if (!session && crewMembers(this.state, this.now()).length > 0) return;
        // Only the device that sent the invitation can be its hub.
        const device = claimedHubDevice(from, cmd.hub.device);
        const hub = { id: from, name: cmd.hub.name, ...(device ? { device } : {}) };
        const next: CrewSession = { hub, camera: cmd.camera, cameras: cmd.cameras, scriptId: cmd.script.id };
        this.lastHubCommand = this.now();
        if (session?.hub.id !== hub.id) this.lastPhaseAt = 0;
        this.patch({ session: next, left: null, lostTouch: null });
        if (!session || session.scriptId !== next.scriptId || session.hub.id !== hub.id || !this.follower) {
          this.navigate("/prompter/play/" + next.scriptId);
        }
        return;
      }
      case "leave":
        if (session && session.hub.id === from) this.patch({ session: null });
        return;
      case "phase":
        if (!session || session.hub.id !== from) return;
        if (cmd.at !== undefined) {
          // The same phase over a second road, or an older one arriving late, changes nothing; one
          // far older is the hub's clock set back, and counts.
          if (cmd.at <= this.lastPhaseAt && this.lastPhaseAt - cmd.at < CREW_PHASE_LATE_MS) return;
          this.lastPhaseAt = cmd.at;
        }
        // Nothing is filmed for a crew before this device's user says yes; the hub repeats its phase.
        if (this.asking && (cmd.phase === "countdown" || cmd.phase === "live")) return;
        this.follower?.follow(cmd.phase);
        return;
    }
  }

  setRole(deviceId: string, role: CrewRole | null): void {
    const roles = { ...this.state.roles };
    const had = deviceId in roles;
    if (role) roles[deviceId] = role;
    else delete roles[deviceId];
    try {
      this.deps?.session()?.setItem(CREW_ROLES_KEY, JSON.stringify(roles));
    } catch {
      // ignored
    }
    this.patch({ roles });
    if (had && !role) this.command(deviceId, { action: "leave" });
    this.invitedAt.delete(deviceId);
    // Giving a role again is asking again.
    this.setDeclined(deviceId, false);
  }

  private setDeclined(deviceId: string, declined: boolean): void {
    const next = withDeclined(this.state.declined, deviceId, declined);
    if (next === this.state.declined) return;
    writeDeclined(this.deps?.session() ?? null, next);
    this.patch({ declined: next });
  }

  invite(script: Script): void {
    if (!this.deps || this.state.session) return;
    const now = this.now();
    const members = crewMembers(this.state, now);
    const cameras = [1, ...members.filter((m) => m.camera !== null).map((m) => m.camera as number)];
    const self = this.deps.device();
    const profile = this.deps.profile?.();
    const hub = { id: self.id, name: self.name, ...(profile ? { device: profile } : {}) };
    for (const m of members) {
      // A "Not now" holds until this device's user gives it a role again.
      if (this.state.declined?.[m.device.id]) continue;
      const st = freshStatus(m.device, now);
      if (st && st.scriptId === script.id && st.camera === m.camera) continue;
      const last = this.invitedAt.get(m.device.id);
      if (last !== undefined && now - last < CREW_REINVITE_MS) continue;
      this.invitedAt.set(m.device.id, now);
      this.send({ type: "upsert", to: m.device.id, script });
      this.send({
        type: "crew-cmd",
        to: m.device.id,
        cmd: { action: "join", script, camera: m.camera, cameras, hub },
      });
    }
  }

  sendPhase(phase: PrompterPhase): void {
    if (!this.deps || this.state.session) return;
    // Never the same stamp twice, so a new phase sent in the same millisecond still counts.
    const at = Math.max(this.now(), this.lastPhaseSentAt + 1);
    this.lastPhaseSentAt = at;
    for (const id of Object.keys(this.state.roles)) this.command(id, { action: "phase", phase, at });
  }

  /** A hub's command goes over every open road to the device: the link and its peer connection. */
  private command(to: string, cmd: CrewCommand): void {
    this.send({ type: "crew-cmd", to, cmd });
    this.onPeerCommand?.(to, cmd);
  }

  setFollower(follower: CrewFollower | null): void {
    this.follower = follower;
  }

  /** Whether this camera is asking its user to film for its hub (the consent sheet is up). */
  setAskingConsent(asking: boolean): void {
    this.asking = asking;
  }

  /** The user has read that this device left its crew. */
  dismissLeft(): void {
    if (this.state.left) this.patch({ left: null });
  }

  leave(notify = true, declined = false): void {
    const session = this.state.session;
    if (session && notify) {
      const note = { kind: "status", scriptId: null, camera: null, ready: false, recording: false };
      this.send({ type: "crew-note", to: session.hub.id, note: declined ? { ...note, declined: true } : note });
    }
    if (session) this.patch({ session: null });
  }

  sendStatus(s: { scriptId: string | null; ready: boolean; recording: boolean; problem?: string | null }): void {
    const session = this.state.session;
    if (!session) return;
    const note: Record<string, unknown> = {
      kind: "status",
      scriptId: s.scriptId,
      camera: session.camera,
      ready: s.ready,
      recording: s.recording,
    };
    if (s.problem) note.problem = s.problem;
    this.send({ type: "crew-note", to: session.hub.id, note });
  }

  /** Drops the arrivals that are no longer receiving or being added. */
  dismissArrivals(): void {
    this.onDrawArrivals?.();
    const gone = this.state.arrivals.filter((a) => a.state !== "receiving" && a.state !== "adding");
    this.patch({ arrivals: this.state.arrivals.filter((a) => !gone.includes(a)) });
    this.onDismiss?.(gone);
  }

  hasConsent(hubId: string): boolean {
    try {
      const store = this.deps?.session() ?? safeSession();
      return !!hubId && store?.getItem(CREW_CONSENT_KEY) === hubId;
    } catch {
      return false;
    }
  }

  rememberConsent(hubId: string): void {
    try {
      (this.deps?.session() ?? safeSession())?.setItem(CREW_CONSENT_KEY, hubId);
    } catch {
      // ignored
    }
    // A new state, so the screens that read consent draw again.
    this.patch({});
  }
}

function safeSession(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

function safeLocal(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The page's one crew. */
export const crew = new Crew();

export function crewSessionStorage(): Storage | null {
  return safeSession();
}

export function browserCrewDeps(
  send: (m: OutgoingLinkMessage) => void,
  device: () => Device,
  isRecording: () => boolean,
  profile?: () => string,
): CrewDeps {
  return { send, device, now: () => Date.now(), session: safeSession, local: safeLocal, isRecording, profile };
}

export function useCrew(): CrewState {
  return useSyncExternalStore(crew.subscribe, crew.getSnapshot, crew.getSnapshot);
}

export function setCrewRole(deviceId: string, role: CrewRole | null): void {
  crew.setRole(deviceId, role);
}
export function inviteCrew(script: Script): void {
  crew.invite(script);
}
export function sendCrewPhase(phase: PrompterPhase): void {
  crew.sendPhase(phase);
}
export function setCrewFollower(follower: CrewFollower | null): void {
  crew.setFollower(follower);
}
export function leaveCrewSession(notify = true): void {
  crew.leave(notify);
}
/** This device's user said "Not now" to filming: its hub hears so and doesn't ask again by itself. */
export function declineCrewCamera(): void {
  crew.leave(true, true);
}
export function sendCrewStatus(s: {
  scriptId: string | null;
  ready: boolean;
  recording: boolean;
  problem?: string | null;
}): void {
  crew.sendStatus(s);
}
export function hasCameraConsent(hubId: string): boolean {
  return crew.hasConsent(hubId);
}
export function rememberCameraConsent(hubId: string): void {
  crew.rememberConsent(hubId);
}

/** Drops the arrivals that are no longer receiving or being added. */
export function dismissArrivals(): void {
  crew.dismissArrivals();
}

// Crew video travels over a peer-to-peer channel; an engine built without one (the Linux
// desktop window's WebKit) can film but neither send nor receive it.
export function crewVideoCanTravel(): boolean {
  return typeof globalThis.RTCPeerConnection === "function";
}

/** A camera's status problem when its video can't leave it. */
export const CREW_CANT_SEND_TEXT =
  "Films, but can’t send its video here: its app has no peer-to-peer connections. Its takes stay in its own Studio.";
/** How many takes a camera still has to send, when more than the one going now. */
export function takesWaitingText(sending: CrewSending | null): string {
  const n = sending?.waiting ?? 0;
  return n > 1 ? " · " + n + " takes waiting to go" : "";
}

/** A camera's status problem once it gave up sending a take. */
export const CREW_GAVE_UP_TEXT =
  "Couldn’t send its video here. The video stayed on that device and is in its own Studio.";
