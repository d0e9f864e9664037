// The crew's hook into a take: a camera device hands each take and its slices to the sender
// that the crew registers, to be sent to the hub.

import { reportError } from "../frame/report";
import type { Take } from "./studioDb";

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
