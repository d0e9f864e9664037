// The desk's end of the link: the page's one desk bus, the paired devices the
// desk views show, and the go-live action. The reader push (full "sync" to a
// reader), pairing and the remote control are not wired in yet: those calls do
// nothing for now.
import { createElement, useCallback, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { readStored, useStored } from "../lib/stored";
import { EMPTY_LINK_SNAPSHOT, LinkBus, type LinkPeer, type LinkSnapshot, type PeerState } from "./bus";
import { DESK_DEVICES_KEY, getDeskIdentity, type PairedDevice } from "./device";
import { PairDialog } from "./pairing/PairDialog";

const NO_DEVICES: PairedDevice[] = [];

function deviceList(value: unknown): PairedDevice[] {
  return Array.isArray(value) ? (value as PairedDevice[]) : NO_DEVICES;
}

export function readDeskDevices(): PairedDevice[] {
  return deviceList(readStored<unknown>(DESK_DEVICES_KEY, NO_DEVICES));
}

let deskLink: LinkBus | null = null;

/** The page's desk bus, made on the first call; its allowed peers are the stored devices. */
export function getDeskLink(): LinkBus {
  if (!deskLink) {
    const me = getDeskIdentity();
    deskLink = new LinkBus("desk", me.id, me.name, () => readDeskDevices().map((d) => d.id));
  }
  return deskLink;
}

const noSubscribe = () => () => {};
const emptySnapshot = () => EMPTY_LINK_SNAPSHOT;

export function useDeskLinkState(): LinkSnapshot {
  const bus = typeof window === "undefined" ? null : getDeskLink();
  return useSyncExternalStore(bus ? bus.subscribe.bind(bus) : noSubscribe, bus ? bus.getSnapshot : emptySnapshot, emptySnapshot);
}

/** Sends the whole desk library to one reader. Not wired in yet. */
export function sendScriptSync(_deviceId: string): void {}

/** A full sync to every connected paired reader. Not wired in yet. */
export function syncConnectedDevices(): void {}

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

export function useCurrentDevice(): CurrentDeviceView {
  const [stored] = useStored<unknown>(DESK_DEVICES_KEY, NO_DEVICES);
  const { peers } = useDeskLinkState();
  return useMemo(() => {
    const device = pickDevice(deviceList(stored), peers);
    if (!device) return { device: null, peer: null, state: "none" };
    const peer = peers[device.id] ?? null;
    return { device, peer, state: peer ? peer.state : "offline" };
  }, [stored, peers]);
}

export interface GoLive {
  go: (scriptId: string) => void;
  view: CurrentDeviceView;
  blocked: boolean;
  title: string;
  modals: ReactNode;
}

/** Go live on the current reader. Sending the command and the live remote come with the remote control. */
export function useGoLive(): GoLive {
  const view = useCurrentDevice();
  const [pairing, setPairing] = useState(false);
  const go = useCallback(
    (_scriptId: string) => {
      if (!view.device) setPairing(true);
    },
    [view.device],
  );
  const name = view.device?.name ?? "";
  const title = !view.device
    ? "Pair a tablet first"
    : view.state === "connected"
      ? "Open the prompter on " + name
      : name + " is " + (view.state === "reconnecting" ? "reconnecting" : "offline") + ". Open Norvela on it.";
  return {
    go,
    view,
    blocked: !!view.device && view.state !== "connected",
    title,
    modals: pairing ? createElement(PairDialog, { onClose: () => setPairing(false) }) : null,
  };
}

/** "Back in sync" toast after the link returns. Not wired in yet. */
export function BackInSyncToast(): ReactNode {
  return null;
}
