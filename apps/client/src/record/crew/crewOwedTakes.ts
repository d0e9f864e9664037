// A camera's takes in its own Studio that a hub has not yet kept: found again after a
// reload or a rejoin, and marked as the hub answers, so the Studio says where each one is.

import { owedToHub, type HubRef } from "./crewHubDevice";
import { getTake, listTakes, putTake, type Take } from "../studioDb";

/** Takes filmed here for this hub (any tab of its device) that it has neither kept nor refused, oldest first. */
export async function owedTakes(hub: HubRef): Promise<Take[]> {
  const takes = await listTakes();
  return takes
    .filter(
      (t) => !!t.crew && owedToHub(t.crew, hub) && !t.crew.kept && t.crew.refused === undefined && t.status === "ready",
    )
    .sort((a, b) => a.createdAt - b.createdAt);
}

/** Writes the hub's answer on the take: kept, or refused with why. */
export async function markAnswer(takeId: string, answer: { kept: true } | { refused: string }): Promise<void> {
  const take = await getTake(takeId);
  if (!take?.crew) return;
  const crew = { ...take.crew };
  delete crew.refused;
  delete crew.kept;
  await putTake({ ...take, crew: { ...crew, ...answer } });
}

/** The user asks for the take to go to its hub again: it is owed once more. */
export async function markOwedAgain(takeId: string): Promise<void> {
  const take = await getTake(takeId);
  if (!take?.crew) return;
  const crew = { ...take.crew };
  delete crew.refused;
  delete crew.kept;
  await putTake({ ...take, crew });
}
