// Which of the hub's cameras a take it just saved can't hold, and why: only what the hub
// knows for sure (a camera it didn't hear at all through the take, or whose user said no).

import { cameraNumbers, isCrewOnline, type CrewArrival, type CrewState } from "./crew";

export interface CameraLack {
  camera: number;
  why: "unreachable" | "declined";
}

/**
 * The camera members a take started at `takeStart` lacks, as the crew stands at `now`
 * (just after the take was saved): one whose user said "Not now", or one not heard from
 * since the take began and out of reach now. Lowest camera number first.
 */
export function takeLacks(state: CrewState, takeStart: number, now: number): CameraLack[] {
  if (state.session) return [];
  const out: CameraLack[] = [];
  for (const [id, camera] of Object.entries(cameraNumbers(state.roles))) {
    const device = state.devices[id];
    if (state.declined?.[id]) out.push({ camera, why: "declined" });
    else if (!device || (!isCrewOnline(device, now) && device.lastSeen < takeStart)) {
      out.push({ camera, why: "unreachable" });
    }
  }
  return out.sort((a, b) => a.camera - b.camera);
}

/** The lacks still true: a camera whose video was added to this take after all is no longer lacking. */
export function lacksLeft(lacks: CameraLack[], arrivals: CrewArrival[], takeCreatedAt: number): CameraLack[] {
  const added = new Set(
    arrivals.filter((a) => a.state === "added" && a.take?.createdAt === takeCreatedAt).map((a) => a.camera),
  );
  return lacks.filter((l) => !added.has(l.camera));
}

/** "without Camera 2, which wasn’t reachable; without Camera 3, whose user said not now" */
export function lacksText(lacks: CameraLack[]): string {
  return lacks
    .map((l) =>
      l.why === "declined"
        ? `without Camera ${l.camera}, whose user said not now`
        : `without Camera ${l.camera}, which wasn’t reachable`,
    )
    .join("; ");
}
