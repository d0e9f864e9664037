// Cloud sync of the desk's scripts. For now the status, its text and the outbox
// count are real; queueing, push and pull arrive with the sync loop.
import { useSyncExternalStore } from "react";
import { useStored } from "../lib/stored";

export const OUTBOX_KEY = "norvela.cloud.outbox";
export const META_KEY = "norvela.cloud.meta";

export interface SyncOutboxEntry {
  deleted: boolean;
  baseVersion: number;
}

export type SyncState = "idle" | "syncing" | "offline" | "error";

export interface SyncStatus {
  state: SyncState;
  lastSyncedAt: number | null;
  error: string | null;
}

let status: SyncStatus = { state: "idle", lastSyncedAt: null, error: null };
const listeners = new Set<() => void>();

export function getSyncStatus(): SyncStatus {
  return status;
}

/** Merges a change into the page's sync status and tells every subscriber. */
export function setSyncStatus(patch: Partial<SyncStatus>): void {
  status = { ...status, ...patch };
  for (const cb of [...listeners]) cb();
}

function subscribe(cb: () => void): () => void {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}

export function useSyncStatus(): SyncStatus {
  return useSyncExternalStore(subscribe, getSyncStatus, getSyncStatus);
}

const EMPTY_OUTBOX: Record<string, SyncOutboxEntry> = {};

/** How many scripts wait to be pushed. */
export function useOutboxCount(): number {
  const [outbox] = useStored<Record<string, SyncOutboxEntry>>(OUTBOX_KEY, EMPTY_OUTBOX);
  return outbox && typeof outbox === "object" ? Object.keys(outbox).length : 0;
}

/** The one-line sync state shown by the desk and the reader. */
export function syncStatusText(status: SyncStatus, pending: number, now: number = Date.now()): string {
  if (status.state === "syncing") return "Syncing…";
  if (status.state === "offline") return pending ? "Offline · changes saved here" : "Offline";
  if (status.state === "error") return "Sync problem · retrying";
  if (pending) return "Waiting to sync";
  if (status.lastSyncedAt == null) return "Not synced yet";
  const minutes = Math.floor((now - status.lastSyncedAt) / 60_000);
  return "Synced · " + (minutes < 1 ? "just now" : `${minutes}m ago`);
}

export function scheduleSync(_delay = 1500): void {}

export function queueScriptSave(_scriptId: string): void {}

export function queueScriptDelete(_script: { id: string; version?: number }): void {}

export function syncNow(): Promise<void> {
  return Promise.resolve();
}

export function startCloudSync(): void {}
