// Scripts the server would not take, each with its reason, kept until the script
// changes. On its own so that the library's cards can show the reasons without
// loading the sync itself.
import { readStored, useStored } from "../lib/stored";

/** Stored as id → `SyncRefusal`. */
export const REFUSED_KEY = "norvela.cloud.refused";

/** Why the server would not take a script, for the copy with this `updatedAt`. */
export interface SyncRefusal {
  updatedAt: number;
  reason: string;
}

export type SyncRefusals = Record<string, SyncRefusal>;

export const NO_REFUSALS: SyncRefusals = {};

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function readRefusals(): SyncRefusals {
  const v = readStored<unknown>(REFUSED_KEY, NO_REFUSALS);
  return isObject(v) ? (v as SyncRefusals) : NO_REFUSALS;
}

/** Each script the server refused, with its reason. */
export function useSyncRefusals(): SyncRefusals {
  const [v] = useStored<SyncRefusals>(REFUSED_KEY, NO_REFUSALS);
  return isObject(v) ? v : NO_REFUSALS;
}

/** The reason one script is not synced, or null. */
export function refusalOf(refusals: SyncRefusals, id: string): string | null {
  const r = refusals[id];
  return isObject(r) && typeof r.reason === "string" ? r.reason : null;
}

/** Why this script is not synced, or null. */
export function useSyncRefusal(id: string): string | null {
  return refusalOf(useSyncRefusals(), id);
}
