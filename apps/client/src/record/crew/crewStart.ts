// Starts the page's crew on the reader's link: presence, commands, signals and
// the recorder's take sender, with the browser's own peer connections.

import { getThisDevice } from "../../link/device";
import type { LinkMessage, Script } from "../../link/messages";
import { getTabletLink } from "../../tablet/link";
import { browserCrewDeps, crew, crewAddress, crewSessionStorage, crewVideoCanTravel } from "./crew";
import { CrewTransfer, iceServers, type PeerLike } from "./crewTransfer";
import { isTakeUnderWay, setCameraCrew, setTakeSender } from "../recorder";
import { soundStretch } from "../soundStretch";
import type { Take } from "../studioDb";

let transfer: CrewTransfer | null = null;

const CREW_TYPES = new Set(["crew", "crew-cmd", "crew-note", "crew-rtc"]);

export function startCrew(navigate: (path: string) => void): void {
  if (crew.started) {
    crew.setNavigate(navigate);
    return;
  }
  if (typeof window === "undefined") return;
  const link = getTabletLink();
  // The crew talks from the tab's own address, so a second tab of this browser can crew.
  const address = crewAddress(crewSessionStorage(), link.selfId);
  const send = link.addAddress(address);
  // A camera stays in its crew until its take is saved, so the saved take is handed to the send.
  crew.start(
    browserCrewDeps(send, () => ({ ...getThisDevice(), id: address }), isTakeUnderWay, () => link.selfId),
    navigate,
  );
  setCameraCrew(() => {
    const session = crew.state.session;
    if (!session || session.camera === null) return undefined;
    const { hub } = session;
    return { camera: session.camera, hub: hub.name, hubId: hub.id, ...(hub.device ? { hubDevice: hub.device } : {}) };
  });
  const t = new CrewTransfer(crew, {
    makePeer: () => new RTCPeerConnection({ iceServers: iceServers() }) as unknown as PeerLike,
    sound: soundStretch,
  });
  transfer = t;
  crew.onSignal = (from, signal) => void t.handleSignal(from, signal);
  // Without peer connections a take isn't offered at all, rather than retried for minutes.
  if (crewVideoCanTravel()) setTakeSender({ start: (take) => t.start(take), chunk: (blob) => t.chunk(blob) });
  link.on((msg: LinkMessage) => {
    if (CREW_TYPES.has(msg.type)) crew.handle(msg as unknown as { type: string; from: string; to?: string });
  });
  // For browser tests: what a page's transfer is doing.
  (window as unknown as { __norvelaCrew?: unknown }).__norvelaCrew = { crew, transfer: t };
}

export function finishTakeSend(take: Take): void {
  transfer?.finishTakeSend(take);
}

/** The take being sent ended without being saved: the hub gets what was filmed, or hears there was none. */
export function endTakeSend(): void {
  transfer?.endTakeSend();
}

/** Sends what this device owes its current hub now (after the user asked for a take to go again). */
export function sendOwedTakes(): void {
  transfer?.sendOwed();
}

export function attachArrivals(take: Take): void {
  transfer?.attachArrivals(take);
}

/** The hub's prompter went live: camera videos filmed from now belong to this run. */
export function crewRunStarted(): void {
  transfer?.runStarted();
}

/** The hub's run ended; with a script when it left no take here, so its cameras' videos are kept as takes. */
export function crewRunEnded(withoutTake: Script | null): void {
  transfer?.runEnded();
  if (withoutTake) transfer?.runWithoutTake({ id: withoutTake.id, title: withoutTake.title, body: withoutTake.body });
}
