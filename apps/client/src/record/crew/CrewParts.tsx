// The crew's parts of the prompter screen: a camera's consent sheet, its banner, and the hub's
// arrivals.

import type { MouseEvent } from "react";
import { formatSize } from "../prompterRecording";
import { NO_CAMERA_TEXT } from "../recorder";
import { crewVideoCanTravel, dismissArrivals, leaveCrewSession, takesWaitingText, useCrew, type CrewSession } from "./crew";

const stop = (e: MouseEvent) => e.stopPropagation();

export function CameraConsentSheet({
  session,
  onAllow,
  onDecline,
  noCamera = false,
}: {
  session: CrewSession;
  onAllow: () => void;
  onDecline: () => void;
  /** This device has no camera: it says so and offers only to decline. */
  noCamera?: boolean;
}) {
  return (
    <div className="tb-screen-scrim">
      <div className="tb-screen-sheet" role="dialog" aria-label="Use this device's camera" onClick={stop}>
        <h2>Film with this device?</h2>
        {noCamera ? (
          <p>
            <b>{session.hub.name}</b> wants to use this device’s camera as <b>{"Camera " + session.camera}</b> in a
            take. {NO_CAMERA_TEXT} It can’t film for {session.hub.name}.
          </p>
        ) : (
          <p>
            <b>{session.hub.name}</b> wants to use this device’s camera as <b>{"Camera " + session.camera}</b> in a
            take. It will start and stop filming when {session.hub.name} does
            {crewVideoCanTravel()
              ? ", and send its video straight there."
              : ". This app can’t send its video, so the take stays in this Studio."}{" "}
            Nothing is uploaded.
          </p>
        )}
        <div className="tb-screen-actions">
          <button type="button" className={noCamera ? "tb-screen-btn filled" : "tb-screen-btn"} onClick={onDecline}>
            Not now
          </button>
          {noCamera ? null : (
            <button type="button" className="tb-screen-btn filled" onClick={onAllow}>
              Turn the camera on
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

export function CrewBanner({ recording }: { recording: boolean }) {
  const crew = useCrew();
  const session = crew.session;
  if (!session) return null;
  const sending = crew.sending;
  let progress = "";
  if (session.camera !== null && !crewVideoCanTravel()) {
    progress = " · this app can’t send its video, so the take stays in its Studio";
  } else if (!recording && sending?.gaveUp) {
    progress = " · couldn’t send the video. It stayed on this device and is in its Studio";
  } else if (!recording && sending) {
    progress = sending.done
      ? " · video sent"
      : " · sending " + formatSize(sending.sent) + (sending.total !== null ? " of " + formatSize(sending.total) : "");
    progress += takesWaitingText(sending);
  }
  return (
    <div className="tb-crew-banner" onClick={stop}>
      <b>{session.camera !== null ? "Camera " + session.camera : "Script"}</b>
      <span>
        {" for "}
        <span className="tb-crew-hub">{session.hub.name}</span>
        {progress}
      </span>
      {!recording ? (
        <button type="button" onClick={() => leaveCrewSession()}>
          Leave
        </button>
      ) : null}
    </div>
  );
}

/** Which take an arrival went to: its title and when it was made, so rows of several takes differ. */
export function arrivalTakeText(take: { title: string; createdAt: number }): string {
  const at = new Date(take.createdAt).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return ` · ${take.title} · ${at}`;
}

export function CrewArrivals() {
  const crew = useCrew();
  if (crew.arrivals.length === 0) return null;
  const busy = crew.arrivals.some((a) => a.state === "receiving" || a.state === "adding");
  return (
    <div className="tb-arrivals" onClick={stop}>
      {crew.arrivals.map((a) => (
        <div key={a.key} className="tb-arrival">
          <b>{"Camera " + a.camera}</b>{" "}
          {a.state === "receiving"
            ? "receiving, " + formatSize(a.bytes) + " so far"
            : a.state === "waiting"
              ? "stopped sending at " + formatSize(a.bytes) + ". Waiting for that camera; its video is still on it."
              : a.state === "adding"
                ? "lining up with your take…"
                : a.state === "added"
                  ? a.message || "added to your take"
                  : a.message || "couldn’t be added"}
          {a.take ? <span className="tb-arrival-take">{arrivalTakeText(a.take)}</span> : null}
        </div>
      ))}
      {!busy ? (
        <button type="button" aria-label="Dismiss" onClick={() => dismissArrivals()}>
          ×
        </button>
      ) : null}
    </div>
  );
}
