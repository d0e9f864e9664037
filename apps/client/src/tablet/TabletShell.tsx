// The reader's frame: every /prompter page sits in it. It starts what a reader
// needs while open (cloud sync, the sample script, the desk link, the crew) and
// lets the desk start a take while no prompter page is open.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Outlet, useNavigate } from "react-router";
import { startCloudSync } from "../account/sync";
import { LateDevPanel as DevPanel, LateUpdateNotice as UpdateNotice } from "../frame/lateFrame";
import { warmUp } from "../frame/warmUp";
import { relativeTime } from "../lib/script";
import { writeStored } from "../lib/stored";
import type { LinkBus, PeerState } from "../link/bus";
import { isIPad } from "../link/device";
import { goLivePath } from "../prompter/paths";
import "../prompter/reader.css";
import { seedSampleScript, useTabletPairing } from "./store";
import { useLibraryLoaded } from "../library/scripts";
import { getTabletLink, setShellCommandHandler, useTabletLinkState } from "./link";

export const PHONE_MAX_WIDTH = 700;

function phoneWide(): boolean {
  return typeof window !== "undefined" && window.innerWidth <= PHONE_MAX_WIDTH;
}

function onResize(cb: () => void): () => void {
  window.addEventListener("resize", cb);
  return () => window.removeEventListener("resize", cb);
}

/** The window is at most 700 px wide; follows resizing. */
export function usePhoneWidth(): boolean {
  return useSyncExternalStore(onResize, phoneWide, () => false);
}

function onOnlineChange(cb: () => void): () => void {
  window.addEventListener("online", cb);
  window.addEventListener("offline", cb);
  return () => {
    window.removeEventListener("online", cb);
    window.removeEventListener("offline", cb);
  };
}

/** The browser says it is online; follows the online and offline events. */
export function useOnline(): boolean {
  return useSyncExternalStore(
    onOnlineChange,
    () => (typeof navigator === "undefined" ? true : navigator.onLine !== false),
    () => true,
  );
}

export type PairingViewState = PeerState | "unpaired";

export interface PairingView {
  paired: boolean;
  name: string;
  state: PairingViewState;
  lastSync: number;
  backInSync: { downMs: number; at: number } | null;
}

const UNPAIRED: PairingView = Object.freeze({
  paired: false,
  name: "",
  state: "unpaired",
  lastSync: 0,
  backInSync: null,
});

export function usePairingView(): PairingView {
  const [pairing] = useTabletPairing();
  const link = useTabletLinkState();
  if (!pairing) return UNPAIRED;
  const peer = link.peers[pairing.deskId];
  return {
    paired: true,
    name: pairing.deskName,
    state: peer ? peer.state : "offline",
    lastSync: pairing.lastSync || 0,
    backInSync: peer?.backInSync ?? null,
  };
}

/** "not yet", or when the desk last synced ("just now", "5m ago", …). */
export function lastSyncText(lastSync: number, now = Date.now()): string {
  if (!lastSync) return "not yet";
  const text = relativeTime(lastSync, now);
  return text === "Just now" ? "just now" : text;
}

/** What the prompter calls this device in its texts. */
export function deviceWord(): string {
  if (typeof navigator === "undefined") return "tablet";
  const ua = navigator.userAgent || "";
  if (isIPad()) return "iPad";
  if (ua.includes("iPhone")) return "iPhone";
  if (ua.includes("Mobile")) return "phone";
  return "tablet";
}

export function TabletShell() {
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const [link, setLink] = useState<LinkBus | null>(null);
  // Pages show the scripts as stored, never an empty list while it is still being read.
  const loaded = useLibraryLoaded();

  useEffect(() => {
    startCloudSync();
    writeStored("norvela.lastMode", "prompter");
    void seedSampleScript();
    setLink(getTabletLink());
    // The crew brings the recorder and the Studio database, which the scripts list doesn't need to paint.
    warmUp([() => import("../prompter/takeHooks").then((m) => m.startCrew((path) => navigateRef.current(path)))]);
    document.title = "Norvela prompter";
    setShellCommandHandler((cmd) => {
      if (cmd.action === "golive") navigateRef.current(goLivePath(cmd.scriptId));
    });
    return () => setShellCommandHandler(null);
  }, []);

  return (
    <div className="tb theme-dark">
      {loaded ? <Outlet /> : null}
      <UpdateNotice />
      <DevPanel link={link} />
    </div>
  );
}
