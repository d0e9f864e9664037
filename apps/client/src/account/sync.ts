// Cloud sync of the desk's scripts. For now only the status store is real;
// the outbox, push and pull arrive with the sync loop.
import { useSyncExternalStore } from "react";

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

export function queueScriptSave(_scriptId: string): void {}

export function queueScriptDelete(_script: { id: string; version?: number }): void {}

export function syncNow(): Promise<void> {
  return Promise.resolve();
}

export function startCloudSync(): void {}
