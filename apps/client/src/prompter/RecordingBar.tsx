// What recording shows on the prompter: the bar's Record, Devices and Screen buttons, and
// everything a take and its crew lay over the screen.

import { useMemo, type MouseEvent, type ReactNode } from "react";
import { distinctNames, getThisDevice } from "../link/device";
import {
  crewMembers,
  declineCrewCamera,
  hasCameraConsent,
  onlineCrewDevices,
  rememberCameraConsent,
  setCrewRole,
  useCrew,
} from "../record/crew/crew";
import { CameraConsentSheet, CrewArrivals, CrewBanner } from "../record/crew/CrewParts";
import { CrewLeftNotice } from "../record/crew/CrewLeftNotice";
import { lacksLeft, lacksText, takeLacks } from "../record/crew/crewTakeLacks";
import { CrewTouchNotice } from "../record/crew/CrewTouchNotice";
import type { PrompterRecording } from "../record/prompterRecording";
import { CameraPreview, ErrorToast, ScreenPreview, ScreenShareSheet, TakeSavedToast, type ShareReader } from "../record/RecordingParts";

const stop = (e: MouseEvent) => e.stopPropagation();

type RunPhase = "idle" | "countdown" | "live" | "paused" | "ended";

/** The recording buttons of the prompter's bar. */
export function RecordingButtons({
  recording,
  phase,
  onScreenGuide,
  onDevices,
}: {
  recording: PrompterRecording;
  phase: RunPhase;
  onScreenGuide: () => void;
  onDevices?: () => void;
}) {
  const crew = useCrew();
  const running = phase === "countdown" || phase === "live" || phase === "paused";
  const members = crewMembers(crew);
  // A member out of reach keeps the button, so its row can say so.
  const showDevices =
    !crew.session &&
    (members.length > 0 ||
      onlineCrewDevices(crew).length > 0 ||
      Object.keys(crew.roles).some((id) => crew.devices[id]));
  return (
    <>
      {recording.available ? (
        <button
          type="button"
          className={recording.on ? "tb-rec-btn on" : "tb-rec-btn"}
          aria-pressed={recording.on}
          disabled={recording.armed && running}
          title={recording.on ? "Recording is on for the next take" : "Record the camera while you read"}
          onClick={recording.toggle}
        >
          <span className="tb-rec-ring" />
          {recording.saving ? "Saving…" : "Record"}
        </button>
      ) : null}
      {showDevices ? (
        <button
          type="button"
          className={members.length > 0 ? "tb-rec-btn crew on" : "tb-rec-btn crew"}
          disabled={running}
          title="Use your other devices in this take: to show the script, or as extra cameras"
          onClick={onDevices}
        >
          <span className="tb-rec-ring" />
          {members.length > 0 ? "Devices · " + members.length : "Devices"}
        </button>
      ) : null}
      {recording.screenAvailable ? (
        <button
          type="button"
          className={recording.screen ? "tb-rec-btn screen on" : "tb-rec-btn screen"}
          aria-pressed={recording.screen}
          disabled={running}
          title={
            recording.screen
              ? "Your screen is recorded on the next take"
              : "Record your screen while you read (for tutorials and demos)"
          }
          onClick={recording.screen ? recording.toggleScreen : onScreenGuide}
        >
          <span className="tb-rec-ring" />
          Screen
        </button>
      ) : null}
    </>
  );
}

/** The notices' column sits under whatever the top of the screen shows in this phase, never over it. */
function noticePlace(phase: RunPhase): string {
  if (phase === "paused") return "under-paused";
  if (phase === "live" || phase === "countdown") return "under-status";
  return "under-top";
}

/** Everything recording lays over the prompter screen. */
export function RecordingOverlays({
  recording,
  scriptId,
  phase,
  dialogOpen,
  guideOpen,
  onGuideClose,
  notices = null,
}: {
  recording: PrompterRecording;
  scriptId: string;
  phase: RunPhase;
  dialogOpen: boolean;
  guideOpen: boolean;
  onGuideClose: () => void;
  /** The screen's own notices, shown in one column with the saved take's bar and the crew's banner. */
  notices?: ReactNode;
}) {
  const crew = useCrew();
  const counting = phase === "countdown";
  const running = counting || phase === "live" || phase === "paused";
  const finished = phase === "idle" || phase === "ended";
  const inSession = crew.session !== null;
  const roles = crew.roles;
  const names = distinctNames(Object.values(crew.devices), [getThisDevice().name]);
  // Frozen as the crew stood when the take was saved; a camera heard again later didn't film it.
  const saved = recording.saved;
  const lacks = useMemo(() => (saved ? takeLacks(crew, saved.createdAt, Date.now()) : []), [saved]);
  const lacking = saved ? lacksText(lacksLeft(lacks, crew.arrivals, saved.createdAt)) : "";
  const readers: ShareReader[] = inSession
    ? []
    : onlineCrewDevices(crew).map((d) => ({
        id: d.id,
        name: names.get(d.id) ?? d.name,
        script: roles[d.id] === "script",
      }));
  return (
    <>
      {recording.on && recording.stream && !counting ? (
        <CameraPreview stream={recording.stream} recording={running} />
      ) : null}
      {recording.screen && recording.screenStream && !counting ? (
        <ScreenPreview
          stream={recording.screenStream}
          surface={recording.surface}
          recording={running}
          below={recording.on}
        />
      ) : null}
      {recording.screen && recording.surface === "monitor" && !running && !dialogOpen ? (
        <div className="tb-screen-warn" onClick={stop}>
          <b>You’re sharing your whole screen.</b> If this window is on that screen, your script will be in the video.
          Read from your tablet, move Norvela to another screen, or turn Screen off and share one window instead.
        </div>
      ) : null}
      {guideOpen ? (
        <ScreenShareSheet
          readers={readers}
          onReader={(id, script) => setCrewRole(id, script ? "script" : null)}
          onClose={onGuideClose}
          onChoose={() => {
            onGuideClose();
            recording.toggleScreen();
          }}
        />
      ) : null}
      {recording.error ? <ErrorToast text={recording.error} onClose={recording.clearError} /> : null}
      {crew.session &&
      crew.session.camera !== null &&
      crew.session.scriptId === scriptId &&
      // A yes given before doesn't help a device found to have no camera: it is told, and can decline.
      (!hasCameraConsent(crew.session.hub.id) || recording.noCamera) &&
      recording.available &&
      !running ? (
        <CameraConsentSheet
          session={crew.session}
          noCamera={recording.noCamera}
          onAllow={() => {
            rememberCameraConsent(crew.session!.hub.id);
            if (!recording.on) recording.toggle();
          }}
          onDecline={() => declineCrewCamera()}
        />
      ) : null}
      {inSession ? (
        // The crew's banner, a saved take's bar and the screen's notices stand one under the other,
        // whatever the height of each, below the status, the timer and the way back.
        <div className={"tb-crew-stack " + noticePlace(phase)}>
          <CrewBanner recording={running} />
          <CrewTouchNotice />
          {recording.saved && finished ? (
            <TakeSavedToast take={recording.saved} onClose={recording.dismissSaved} />
          ) : null}
          {notices}
        </div>
      ) : (
        <div className={"tb-notices " + noticePlace(phase)}>
          <CrewLeftNotice />
          {/* The saved take's bar and the arrivals stand in the column too, above the reading line,
              off the lines still to read; on a phone, beside the camera preview, one under the other. */}
          <div className="tb-corner-notes">
            {recording.saved && finished ? (
              <TakeSavedToast take={recording.saved} onClose={recording.dismissSaved} lacking={lacking} />
            ) : null}
            {finished ? <CrewArrivals /> : null}
          </div>
          {notices}
        </div>
      )}
    </>
  );
}
