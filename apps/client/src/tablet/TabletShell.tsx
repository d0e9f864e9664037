// The reader's frame: every /prompter page sits in it. It starts what a reader
// needs while open (cloud sync, the sample script, the desk link, the crew) and
// lets the desk start a take while no prompter page is open.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Outlet, useNavigate } from "react-router";
import { readAuth } from "../account/session";
import { LateDevPanel as DevPanel, LateUpdateNotice as UpdateNotice } from "../frame/lateFrame";
import { lateModule } from "../frame/lateModule";
import { warmUp } from "../lib/warmUp";
import { relativeTime } from "../lib/script";
import { isIPad } from "../lib/platform";
import { writeStored } from "../lib/stored";
import type { LinkBus, LinkSnapshot, PeerState } from "../link/bus";
import { goLivePath } from "../prompter/paths";
import "../prompter/reader.css";
import { seedSampleScript, useTabletPairing } from "./store";
import { useLibraryLoaded } from "../library/scripts";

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

export type CloudSync = typeof import("../account/sync");

// Cloud sync starts once the reader has painted, unless a sign-in is stored: then its status is
// part of the list, and the frame waits for it.
const cloudSync = lateModule<CloudSync>(() => import("../account/sync"));

function loadCloudSync(): Promise<CloudSync> {
  return cloudSync.load().then((m) => {
    m.startCloudSync();
    return m;
  });
}

/** The cloud sync module, or null while it loads. */
export function useCloudSync(): CloudSync | null {
  return useSyncExternalStore(cloudSync.subscribe, cloudSync.current, cloudSync.current);
}

// The desk link starts once the reader has painted: the list needs only its snapshot, which
// is empty until a desk is heard from.
const tabletLink = lateModule<typeof import("./link")>(() => import("./link"));
const NO_LINK: LinkSnapshot = Object.freeze({ peers: Object.freeze({}) as LinkSnapshot["peers"], muted: false });

function subscribeLink(cb: () => void): () => void {
  let stop: (() => void) | null = null;
  const attach = () => {
    stop = tabletLink.current()!.getTabletLink().subscribe(cb);
    cb();
  };
  const leave = tabletLink.current() ? null : tabletLink.subscribe(attach);
  if (!leave) stop = tabletLink.current()!.getTabletLink().subscribe(cb);
  return () => {
    leave?.();
    stop?.();
  };
}

const linkSnapshot = () => tabletLink.current()?.getTabletLink().getSnapshot() ?? NO_LINK;

/** The desk link's peers and muted flag; the empty snapshot until the link has loaded. */
function useTabletLinkState(): LinkSnapshot {
  return useSyncExternalStore(subscribeLink, linkSnapshot, () => NO_LINK);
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
  const libraryLoaded = useLibraryLoaded();
  const [syncFirst] = useState(() => readAuth() !== null);
  const sync = useCloudSync();
  const [syncFailed, setSyncFailed] = useState(false);
  const loaded = libraryLoaded && (!syncFirst || sync !== null || syncFailed);

  useEffect(() => {
    let live = true;
    const startSync = () => loadCloudSync();
    if (syncFirst)
      startSync().catch(() => {
        // The list shows without the sync status; the warm-up below tries again.
        if (live) setSyncFailed(true);
      });
    writeStored("norvela.lastMode", "prompter");
    void seedSampleScript();
    // Sync, the link, then the crew (which brings the recorder and the Studio database): the
    // scripts list needs none of them to paint.
    warmUp([
      startSync,
      () =>
        tabletLink.load().then((m) => {
          if (!live) return;
          setLink(m.getTabletLink());
          m.setShellCommandHandler((cmd) => {
            if (cmd.action === "golive") navigateRef.current(goLivePath(cmd.scriptId));
          });
        }),
      () => import("../prompter/takeHooks").then((m) => m.startCrew((path) => navigateRef.current(path))),
    ]);
    document.title = "Norvela prompter";
    return () => {
      live = false;
      tabletLink.current()?.setShellCommandHandler(null);
    };
    // The stored sign-in is read once, when the frame first shows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div className="tb theme-dark">
      {loaded ? <Outlet /> : null}
      <UpdateNotice />
      <DevPanel link={link} />
    </div>
  );
}
