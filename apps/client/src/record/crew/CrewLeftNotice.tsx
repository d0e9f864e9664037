// Says on a camera or script device that it left its crew because the hub went unheard,
// until it joins again or its user has read it.
import type { MouseEvent } from "react";
import { crew, useCrew } from "./crew";

export const crewLeftText = (hub: string) =>
  `Left the crew of ${hub}: it wasn’t heard from for a while. Nothing filmed here goes to it now; this device joins again when ${hub} asks.`;

export function CrewLeftNotice() {
  const left = useCrew().left;
  if (!left) return null;
  return (
    <div className="tb-toast tb-crew-left" role="status" onClick={(e: MouseEvent) => e.stopPropagation()}>
      <span>{crewLeftText(left.hub)}</span>
      <button type="button" aria-label="Dismiss" onClick={() => crew.dismissLeft()}>
        ×
      </button>
    </div>
  );
}
