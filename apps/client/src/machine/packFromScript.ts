// Making a content pack from a desk script, and the short progress label packs show.
import { DEFAULT_DESK_WPM, DESK_KEYS, type Script } from "../desk/store";
import { readStored } from "../lib/stored";
import { newContentPack, packSteps, type ContentPack } from "../packs/model";
import { savePack, type ChannelRecord } from "./store";

/** "READY" once exported, else the step's place among the five, such as "2/5". */
export function packProgressLabel(pack: Pick<ContentPack, "step" | "exportedAt">): string {
  if (pack.exportedAt) return "READY";
  const at = packSteps.findIndex((s) => s.id === pack.step);
  return `${Math.max(0, at) + 1}/${packSteps.length}`;
}

function deskPace(): number {
  const stored = readStored<unknown>(DESK_KEYS.wpm, DEFAULT_DESK_WPM);
  return typeof stored === "number" && Number.isFinite(stored) && stored > 0 ? stored : DEFAULT_DESK_WPM;
}

/** A new pack timed at the desk's pace and branded with the channel's name, saved. */
export async function newPackFromScript(
  script: Pick<Script, "id" | "title" | "body">,
  channel: Pick<ChannelRecord, "brief">,
): Promise<ContentPack> {
  const pack = newContentPack(script, deskPace(), crypto.randomUUID());
  pack.brand = { ...pack.brand, name: channel.brief.channel };
  return savePack(pack);
}
