// Says on a filming camera that it has lost touch with its hub, and whether it ended the take itself.
import { useCrew } from "./crew";
import { lostTouchEndedText, lostTouchText } from "./crewTouch";

export function CrewTouchNotice() {
  const lost = useCrew().lostTouch;
  if (!lost) return null;
  return (
    <div className="tb-toast tb-crew-lost" role="status">
      <span>{lost.ended ? lostTouchEndedText(lost.hub) : lostTouchText(lost.hub)}</span>
    </div>
  );
}
