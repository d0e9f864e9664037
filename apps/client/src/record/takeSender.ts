// The crew's hooks into a take: a camera device hands each take and its slices to the sender
// that the crew registers, to be sent to the hub, and a take tells whose camera it films as.

import { reportError } from "../frame/report";
import type { Take, TakeCrew } from "./studioDb";

export interface TakeSender {
  start(take: Take): void;
  chunk(blob: Blob): void;
}

let sender: TakeSender | null = null;

export function setTakeSender(next: TakeSender | null): void {
  sender = next;
}

/** Hands the sender a take that starts (before any slice exists); its failure is only reported. */
export function sendTakeStart(take: Take): void {
  try {
    sender?.start(take);
  } catch (err) {
    reportError(err, "take sender");
  }
}

/** Hands the sender a slice of the take; its failure is only reported. */
export function sendTakeChunk(blob: Blob): void {
  try {
    sender?.chunk(blob);
  } catch (err) {
    reportError(err, "take sender");
  }
}

let cameraCrew: () => TakeCrew | undefined = () => undefined;

/** The crew says which hub, if any, a take starting now is filmed for as a camera. */
export function setCameraCrew(now: () => TakeCrew | undefined): void {
  cameraCrew = now;
}

/** Which camera of whose crew a take starting now is, if this device films for a hub. */
export function cameraCrewNow(): TakeCrew | undefined {
  return cameraCrew();
}
