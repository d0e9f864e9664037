// A camera take's line in the Studio: whose crew it was filmed for, whether that hub has
// kept its video, and a way to send it again.
import { useState } from "react";
import { cleanPeerName } from "../../lib/peerText";
import { markOwedAgain } from "../../record/crew/crewOwedTakes";
import type { Take, TakeCrew } from "../../record/studioDb";

export const SEND_AGAIN_TEXT = "Send again";

/** Where the take's video is, as its camera knows: at the hub, refused by it, or not yet there. */
export function crewWhere(crew: TakeCrew): string | null {
  if (!crew.hubId) return null;
  const hub = cleanPeerName(crew.hub);
  if (crew.kept) return `sent to ${hub}`;
  if (crew.refused !== undefined) return `not kept by ${hub}${crew.refused ? `: ${crew.refused}` : ""}`;
  return `not yet at ${hub}`;
}

export function CrewTakeLine(props: { take: Take & { crew: TakeCrew } }) {
  const { crew } = props.take;
  const [asked, setAsked] = useState(false);
  const where = crewWhere(crew);
  const again = async () => {
    setAsked(true);
    await markOwedAgain(props.take.id).catch(() => {});
    // The crew sends it when this device is next that hub's camera; at once if it is now.
    const { sendOwedTakes } = await import("../../record/crew/crewStart");
    sendOwedTakes();
  };
  return (
    <>
      <span className="st-take-crew">{`Filmed as Camera ${crew.camera} for ${cleanPeerName(crew.hub)}`}</span>
      {where && (
        <span className={"st-take-crew-where" + (crew.kept ? " kept" : "")} data-crew-where>
          {where}
          {!crew.kept && !asked && (
            <button type="button" className="st-text-button" onClick={() => void again()}>
              {SEND_AGAIN_TEXT}
            </button>
          )}
        </span>
      )}
    </>
  );
}
