// How the hub keeps a camera's whole video: as an angle of the take it was filmed in, or
// as a take of its own; and which videos it has kept, so a repeat is answered "ok".

import { distinctNames } from "../../link/device";
import type { RunScript } from "./crewHubRuns";
import {
  ATTACH_WINDOW_MS,
  BAD_CLAIMS_TEXT,
  HUB_REMEMBERED_MAX,
  clockOffset,
  type TransferContext,
} from "./crewTransferWire";
import {
  angleFileId,
  deleteStudioFile,
  getStudioFile,
  getTake,
  putTake,
  type Angle,
  type AngleSync,
  type Take,
} from "../studioDb";
import { TIMELINE_STEP } from "../timeline";

/** A camera's video, whole in the hub's staging. */
export interface StagedVideo {
  key: string;
  from: string;
  fileId: string;
  mime: string;
  camera: number;
  createdAt: number;
  meta: { width?: number; height?: number; duration?: number } | null;
}

export const HUB_KEPT_KEY = "norvela.crew.kept";

/** Remembers at most `max` keys, forgetting the oldest. */
export function remember(set: Set<string>, key: string, max = HUB_REMEMBERED_MAX): void {
  set.delete(key);
  set.add(key);
  for (const old of set) {
    if (set.size <= max) break;
    set.delete(old);
  }
}

/** The videos this hub has kept (and said "ok" to), in the tab's session storage so a reload still knows them. */
export class KeptVideos {
  private keys = new Set<string>();

  constructor(private readonly storage: () => Storage | null) {
    try {
      const parsed: unknown = JSON.parse(storage()?.getItem(HUB_KEPT_KEY) ?? "[]");
      if (Array.isArray(parsed)) for (const k of parsed) if (typeof k === "string") remember(this.keys, k);
    } catch {
      // Unreadable: none remembered.
    }
  }

  has(key: string): boolean {
    return this.keys.has(key);
  }

  add(key: string): void {
    remember(this.keys, key);
    try {
      this.storage()?.setItem(HUB_KEPT_KEY, JSON.stringify([...this.keys]));
    } catch {
      // ignored: remembered for this page only
    }
  }

  clear(): void {
    this.keys.clear();
  }
}

/** Joins a staged video straight into the file it is kept as; its bytes as stored. */
export type PlaceVideo = (into: { id: string; name: string }) => Promise<Blob>;

/** A camera video filmed when this hub had no take for it becomes a take of its own. */
export async function keepAsTake(
  v: StagedVideo,
  place: PlaceVideo,
  script: RunScript,
  filmedAt: number,
  runSeconds: number,
): Promise<Take> {
  const meta = v.meta ?? {};
  const duration = meta.duration ?? runSeconds;
  const id = crypto.randomUUID();
  const blob = await place({ id, name: "take" });
  const take: Take = {
    id,
    scriptId: script.id,
    title: script.title,
    scriptBody: script.body,
    createdAt: filmedAt,
    duration,
    mime: v.mime,
    width: meta.width ?? 1280,
    height: meta.height ?? 720,
    size: blob.size,
    status: "ready",
    timeline: { duration, words: [], levels: { step: TIMELINE_STEP, rms: [] }, cursor: [] },
  };
  try {
    await putTake(take);
  } catch (err) {
    await deleteStudioFile(id).catch(() => {});
    throw err;
  }
  return take;
}

/**
 * An angle kept in its take, placed by the clocks. `lineUp` compares the sounds and, if they
 * meet, gives the write that places the angle by its sound: to be run with the take's other writes.
 */
export interface AttachedAngle {
  take: Take;
  lineUp: () => Promise<(() => Promise<Take | null>) | null>;
}

/**
 * Adds the video to the take as an angle, placed by the devices' clocks. Lining it up by sound
 * comes after: it reads and compares sound, and the camera need not wait on it to hear "ok".
 */
export async function attachAngle(
  ctx: TransferContext,
  v: StagedVideo,
  place: PlaceVideo,
  take: Take,
): Promise<AttachedAngle> {
  const crew = ctx.crew;
  const device = crew.state.devices[v.from];
  const delta = device?.clockDelta ?? null;
  const meta = v.meta ?? {};
  const duration = meta.duration ?? take.duration;
  // An angle can start at most its own length before the take, or the take's length after it.
  const fits = (offset: number) => Math.abs(offset) <= Math.max(take.duration, 0) + duration + ATTACH_WINDOW_MS / 1000;

  const angleId = crypto.randomUUID();
  const fileId = angleFileId(take.id, angleId);
  const blob = await place({ id: fileId, name: "camera-" + v.camera });
  let saved: Take;
  try {
    const offset = delta === null ? 0 : clockOffset(take.createdAt, v.createdAt, delta);
    if (!fits(offset)) throw new Error(BAD_CLAIMS_TEXT);
    // Named as the hub's device list names it, so the editor's angle reads the same.
    const shown = device
      ? distinctNames(Object.values(crew.state.devices), crew.deps ? [crew.deps.device().name] : []).get(device.id)
      : undefined;
    const angle: Angle = {
      id: angleId,
      name: shown || "Camera " + v.camera,
      mime: v.mime,
      width: meta.width ?? 1280,
      height: meta.height ?? 720,
      size: blob.size,
      duration,
      offset,
      synced: delta === null ? "none" : "clock",
      camera: v.camera,
    };
    const fresh = (await getTake(take.id)) ?? take;
    const angles = [...(fresh.angles ?? []), angle].sort(
      (x, y) => (x.camera ?? Number.POSITIVE_INFINITY) - (y.camera ?? Number.POSITIVE_INFINITY),
    );
    saved = { ...fresh, angles };
    await putTake(saved);
  } catch (err) {
    // Not in the take: its file goes, and nothing is left pointing at none.
    await deleteStudioFile(fileId).catch(() => {});
    throw err;
  }

  const lineUp = async (): Promise<(() => Promise<Take | null>) | null> => {
    // Where the angle's start falls in the take (s), by the clocks.
    const joins = delta === null ? null : (v.createdAt - delta - take.createdAt) / 1000;
    // Lining up is needed only at the hub after a take, so it loads then.
    const { alignAngleSound } = await import("../alignWindow");
    const main = await getStudioFile(take.id).catch(() => undefined);
    if (!main) return null;
    const found = await alignAngleSound(
      (from, to) => ctx.deps.sound(main.blob, from, to),
      (from, to) => ctx.deps.sound(blob, from, to),
      joins,
      take.duration,
      duration,
    ).catch(() => null);
    if (!found || !fits(found.offset)) return null;
    return async () => {
      // Only the angle's place changes: whatever else the take gained meanwhile stays.
      const now = await getTake(take.id);
      if (!now?.angles?.some((a) => a.id === angleId)) return null;
      const sound: AngleSync = "sound";
      const lined: Take = {
        ...now,
        angles: now.angles.map((a) => (a.id === angleId ? { ...a, offset: found.offset, synced: sound } : a)),
      };
      await putTake(lined);
      return lined;
    };
  };
  return { take: saved, lineUp };
}
