// How the hub keeps a camera's whole video: as an angle of the take it was filmed in, or
// as a take of its own; and which videos it has kept, so a repeat is answered "ok".

import { distinctNames } from "../../link/device";
import type { RunScript } from "./crewHubRuns";
import {
  ATTACH_WINDOW_MS,
  BAD_CLAIMS_TEXT,
  HUB_REMEMBERED_MAX,
  NOT_ARRIVED_TEXT,
  clockOffset,
  type TransferContext,
} from "./crewTransferWire";
import {
  angleFileId,
  deleteStudioFile,
  getStudioFile,
  getTake,
  putStudioFile,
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

/** A camera video filmed when this hub had no take for it becomes a take of its own. */
export async function keepAsTake(v: StagedVideo, script: RunScript, filmedAt: number, runSeconds: number): Promise<Take> {
  const staged = await getStudioFile(v.fileId);
  if (!staged) throw new Error(NOT_ARRIVED_TEXT);
  const meta = v.meta ?? {};
  const duration = meta.duration ?? runSeconds;
  const id = crypto.randomUUID();
  await putStudioFile({ id, name: "take", type: v.mime, blob: staged.blob });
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
    size: staged.blob.size,
    status: "ready",
    timeline: { duration, words: [], levels: { step: TIMELINE_STEP, rms: [] }, cursor: [] },
  };
  await putTake(take);
  await deleteStudioFile(v.fileId).catch(() => {});
  return take;
}

/** Adds the video to the take as an angle; the take as it now stands. */
export async function attachAngle(ctx: TransferContext, v: StagedVideo, take: Take): Promise<Take> {
  const staged = await getStudioFile(v.fileId);
  if (!staged) throw new Error(NOT_ARRIVED_TEXT);
  const blob = staged.blob;

  let offset = 0;
  let synced: AngleSync = "none";
  try {
    const main = await getStudioFile(take.id);
    if (main) {
      const [a, b] = await Promise.all([ctx.deps.sound(main.blob), ctx.deps.sound(blob)]);
      if (a && b) {
        // Lining up is needed only at the hub after a take, so it loads then.
        const { alignBySound } = await import("../align");
        const found = alignBySound(a.samples, a.rate, b.samples, b.rate);
        if (found) {
          offset = found.offset;
          synced = "sound";
        }
      }
    }
  } catch {
    offset = 0;
    synced = "none";
  }
  const crew = ctx.crew;
  const device = crew.state.devices[v.from];
  if (synced === "none" && device && device.clockDelta !== null) {
    offset = clockOffset(take.createdAt, v.createdAt, device.clockDelta);
    synced = "clock";
  }
  const meta = v.meta ?? {};
  const duration = meta.duration ?? take.duration;
  // An angle can start at most its own length before the take, or the take's length after it.
  if (Math.abs(offset) > Math.max(take.duration, 0) + duration + ATTACH_WINDOW_MS / 1000) {
    await deleteStudioFile(v.fileId).catch(() => {});
    throw new Error(BAD_CLAIMS_TEXT);
  }
  const angleId = crypto.randomUUID();
  await putStudioFile({ id: angleFileId(take.id, angleId), name: "camera-" + v.camera, type: v.mime, blob });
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
    synced,
    camera: v.camera,
  };
  const fresh = (await getTake(take.id)) ?? take;
  const angles = [...(fresh.angles ?? []), angle].sort(
    (x, y) => (x.camera ?? Number.POSITIVE_INFINITY) - (y.camera ?? Number.POSITIVE_INFINITY),
  );
  const saved = { ...fresh, angles };
  await putTake(saved);
  // Only once the take holds it is the staged copy let go.
  await deleteStudioFile(v.fileId).catch(() => {});
  return saved;
}
