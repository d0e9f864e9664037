import { describe, expect, test } from "vitest";
import { syncStatusText, type SyncStatus } from "./sync";

describe("syncStatusText", () => {
  const now = 10_000_000;
  const st = (state: SyncStatus["state"], lastSyncedAt: number | null = null): SyncStatus => ({ state, lastSyncedAt, error: null });
  test.each([
    [st("syncing"), 3, "Syncing…"],
    [st("offline"), 2, "Offline · changes saved here"],
    [st("offline"), 0, "Offline"],
    [st("error", now), 0, "Sync problem · retrying"],
    [st("idle", now), 1, "Waiting to sync"],
    [st("idle"), 0, "Not synced yet"],
    [st("idle", now - 59_999), 0, "Synced · just now"],
    [st("idle", now - 60_000), 0, "Synced · 1m ago"],
    [st("idle", now - 47 * 60_000 - 59_000), 0, "Synced · 47m ago"],
  ])("%o with %i pending → %s", (status, pending, text) => {
    expect(syncStatusText(status, pending, now)).toBe(text);
  });
});
