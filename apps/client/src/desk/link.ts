// The desk's end of the link: the page's one desk bus, the readers the desk has
// paired, what they last reported, and the calls through which the desk's
// views see and steer them.
import { useMemo, useSyncExternalStore } from "react";
import { readStored, useStored, writeStored } from "../lib/stored";
import {
  isLibraryLoaded as libraryLoaded,
  onScriptChange,
  whenLibraryLoaded,
  type ScriptChange,
} from "../library/scripts";
import { readDeskDeleted, readDeskScripts } from "./store";
import {
  EMPTY_LINK_SNAPSHOT,
  LinkBus,
  type LinkPeer,
  type LinkSnapshot,
  type PeerState,
  type RemotePeer,
} from "../link/bus";
import { DESK_DEVICES_KEY, distinctNames, getDeskIdentity, type Device, type PairedDevice } from "../link/device";
import type { LinkMessage, OutgoingLinkMessage, PrompterState, RemoteCommand } from "../link/messages";
import { attachRelay } from "../link/relay";
import { RELAY_SIGN_IN } from "../account/session";

/** The stored `lastSeen` is rewritten at most this often. */
export const SEEN_WRITE_MS = 30_000;

const NO_DEVICES: PairedDevice[] = [];

function deviceList(value: unknown): PairedDevice[] {
  return Array.isArray(value) ? (value as PairedDevice[]).filter((d) => !!d && typeof d.id === "string") : NO_DEVICES;
}

export function readDeskDevices(): PairedDevice[] {
  return deviceList(readStored<unknown>(DESK_DEVICES_KEY, NO_DEVICES));
}

function writeDevices(update: (list: PairedDevice[]) => PairedDevice[]): void {
  writeStored<PairedDevice[]>(DESK_DEVICES_KEY, (cur) => update(deviceList(cur)), NO_DEVICES);
}

const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);

/** Only the fields of a Device are kept: the record may come from another device over the link. */
function deviceFields(device: Device): Device {
  return {
    id: device.id,
    name: text(device.name),
    kind: device.kind === "phone" ? "phone" : "tablet",
    model: text(device.model),
    appVersion: text(device.appVersion),
  };
}

/** A newly paired reader goes to the front; an older entry with its id goes. */
export function addDeskDevice(device: Device, now: number = Date.now()): PairedDevice {
  const entry: PairedDevice = { ...deviceFields(device), pairedAt: now, lastSeen: now };
  writeDevices((list) => [entry, ...list.filter((d) => d.id !== entry.id)]);
  return entry;
}

export function unpairDevice(id: string): void {
  const link = getDeskLink();
  link.sendRaw({ type: "unpair", to: id });
  writeDevices((list) => list.filter((d) => d.id !== id));
  link.forget(id);
}

export function renameDevice(id: string, name: string): void {
  writeDevices((list) => list.map((d) => (d.id === id ? { ...d, name } : d)));
  getDeskLink().send({ type: "rename", to: id, name });
}

/** Keeps the stored `lastSeen` within 30 s of the truth without a write per message. */
export function touchDeviceSeen(id: string, now: number = Date.now()): void {
  const device = readDeskDevices().find((d) => d.id === id);
  if (!device || !(now - (device.lastSeen || 0) > SEEN_WRITE_MS)) return;
  writeDevices((list) => list.map((d) => (d.id === id ? { ...d, lastSeen: now } : d)));
}

// ---- what the readers report ----

export type TabletStates = Readonly<Record<string, PrompterState | null>>;

const EMPTY_STATES: TabletStates = Object.freeze({});
let states: TabletStates = EMPTY_STATES;
const stateListeners = new Set<() => void>();

export function getTabletStates(): TabletStates {
  return states;
}

function subscribeStates(cb: () => void): () => void {
  stateListeners.add(cb);
  return () => {
    stateListeners.delete(cb);
  };
}

// The last whole body each reader sent, kept across its null states: a reader
// sends the body only when it changed, so a prompter reopened on the same script
// would otherwise leave the desk without a text until the next full report.
const lastBodies = new Map<string, { scriptId: string; body: string }>();

/** Stores a reader's report; an empty body for the same script keeps the body already held. */
export function storeTabletState(from: string, state: PrompterState | null): void {
  const prev = states[from];
  let next = state;
  if (state && state.body === "") {
    if (prev && prev.scriptId === state.scriptId) next = { ...state, body: prev.body };
    else if (!prev && lastBodies.get(from)?.scriptId === state.scriptId)
      next = { ...state, body: lastBodies.get(from)!.body };
  }
  if (next && next.body !== "") lastBodies.set(from, { scriptId: next.scriptId, body: next.body });
  // A new map each time, so hooks see the change.
  states = { ...states, [from]: next };
  for (const cb of [...stateListeners]) cb();
}

export function useTabletStates(): TabletStates {
  return useSyncExternalStore(subscribeStates, getTabletStates, () => EMPTY_STATES);
}

function isState(v: unknown): v is PrompterState {
  const s = v as PrompterState;
  return !!s && typeof s === "object" && typeof s.scriptId === "string" && typeof s.body === "string";
}

// ---- the desk bus ----

let deskLink: LinkBus | null = null;
let stopFollowingLibrary: (() => void) | null = null;

function onDeskMessage(msg: LinkMessage): void {
  if (msg.type === "state") {
    if (msg.state !== null && !isState(msg.state)) return;
    storeTabletState(msg.from, msg.state);
    touchDeviceSeen(msg.from);
  } else if (msg.type === "unpair") {
    writeDevices((list) => list.filter((d) => d.id !== msg.from));
  }
}

/** A reader of this account heard on the relay is paired without a code. */
function onRemotePeer(peer: RemotePeer): void {
  const device = peer.device;
  if (peer.role !== "tab" || !device || typeof device !== "object") return;
  // The record must describe the sender itself, or the new entry would never connect.
  if (device.id !== peer.id) return;
  addDeskDevice(device);
}

/** Sends one message to every paired reader that is connected right now (muting applies). */
function tellConnectedReaders(make: (deviceId: string) => OutgoingLinkMessage): void {
  const link = getDeskLink();
  for (const d of readDeskDevices()) if (link.isConnected(d.id)) link.send(make(d.id));
}

/** The user's own edits at the desk reach the connected readers; synced and reader-made scripts don't. */
function onLibraryChange(change: ScriptChange): void {
  if (change.list !== "desk" || change.source !== "user") return;
  if (change.type === "save") {
    const script = change.script;
    tellConnectedReaders((to) => ({ type: "upsert", to, script }));
  } else if (change.type === "delete") {
    const id = change.id;
    tellConnectedReaders((to) => ({ type: "remove", to, id }));
  } else {
    syncConnectedDevices();
  }
}

/** The page's desk bus, made on the first call; its allowed peers are the stored devices. */
export function getDeskLink(): LinkBus {
  if (!deskLink) {
    const me = getDeskIdentity();
    const bus = new LinkBus("desk", me.id, me.name, () => readDeskDevices().map((d) => d.id));
    deskLink = bus;
    // A reader coming (back) into reach gets the whole library.
    bus.onConnect((id) => {
      touchDeviceSeen(id);
      sendScriptSync(id);
    });
    bus.on(onDeskMessage);
    bus.onRemotePeer(onRemotePeer);
    stopFollowingLibrary = onScriptChange(onLibraryChange);
    attachRelay(bus, me.id, RELAY_SIGN_IN);
  }
  return deskLink;
}

const noSubscribe = () => () => {};
const emptySnapshot = () => EMPTY_LINK_SNAPSHOT;
const subscribeLink = (cb: () => void) => getDeskLink().subscribe(cb);
const linkSnapshot = () => getDeskLink().getSnapshot();

export function useDeskLinkState(): LinkSnapshot {
  const live = typeof window !== "undefined";
  return useSyncExternalStore(live ? subscribeLink : noSubscribe, live ? linkSnapshot : emptySnapshot, emptySnapshot);
}

export function sendCommand(deviceId: string, cmd: RemoteCommand): void {
  getDeskLink().send({ type: "cmd", to: deviceId, cmd });
}

/** The whole desk library, with the ids it deleted, to one reader. */
export function sendScriptSync(deviceId: string): void {
  const send = () =>
    getDeskLink().send({ type: "sync", to: deviceId, scripts: readDeskScripts(), deleted: readDeskDeleted() });
  // A list still being read would reach the reader as an empty library.
  if (libraryLoaded()) send();
  else void whenLibraryLoaded().then(send);
}

export function syncConnectedDevices(): void {
  const link = getDeskLink();
  for (const d of readDeskDevices()) if (link.isConnected(d.id)) sendScriptSync(d.id);
}

// ---- the current device ----

export type CurrentDeviceState = PeerState | "none";

export interface CurrentDeviceView {
  device: PairedDevice | null;
  peer: LinkPeer | null;
  state: CurrentDeviceState;
}

const seenAt = (d: PairedDevice, peers: Record<string, LinkPeer>) => peers[d.id]?.lastSeen ?? d.lastSeen ?? 0;

/** Connected devices first, then the most recently seen. */
export function pickDevice(devices: PairedDevice[], peers: Record<string, LinkPeer>): PairedDevice | null {
  let best: PairedDevice | null = null;
  for (const d of devices) {
    if (!best) {
      best = d;
      continue;
    }
    const a = peers[d.id]?.state === "connected";
    const b = peers[best.id]?.state === "connected";
    if ((a && !b) || (a === b && seenAt(d, peers) > seenAt(best, peers))) best = d;
  }
  return best;
}

/** The device view for a given device (or none) over a link snapshot. */
export function deviceView(
  device: PairedDevice | null | undefined,
  peers: Record<string, LinkPeer>,
): CurrentDeviceView {
  if (!device) return { device: null, peer: null, state: "none" };
  const peer = peers[device.id] ?? null;
  return { device, peer, state: peer ? peer.state : "offline" };
}

/**
 * The paired devices as every desk screen shows them: two readers that go by one name (two
 * profiles of one browser, say), or one named like this desk, are told apart by a number.
 */
export function shownDevices(devices: PairedDevice[]): PairedDevice[] {
  const names = distinctNames(devices, [getDeskIdentity().name]);
  return devices.map((d) => {
    const name = names.get(d.id) ?? d.name;
    return name === d.name ? d : { ...d, name };
  });
}

export function useDeskDeviceList(): PairedDevice[] {
  const [stored] = useStored<unknown>(DESK_DEVICES_KEY, NO_DEVICES);
  return useMemo(() => shownDevices(deviceList(stored)), [stored]);
}

export function useCurrentDevice(): CurrentDeviceView {
  const devices = useDeskDeviceList();
  const { peers } = useDeskLinkState();
  return useMemo(() => deviceView(pickDevice(devices, peers), peers), [devices, peers]);
}

/** For tests: forgets the page's desk bus and reader states. */
export function resetDeskLinkForTests(): void {
  deskLink?.destroy();
  deskLink = null;
  stopFollowingLibrary?.();
  stopFollowingLibrary = null;
  states = EMPTY_STATES;
  lastBodies.clear();
}
