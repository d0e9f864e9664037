// What recording shows on the prompter: the bar's Record, Devices and Screen
// buttons, the camera and screen previews, the screen-share guide, the saved and
// error toasts, and the crew's consent sheet, banner and arrivals.

import { useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { Link } from "react-router";
import { inDesktopWindow } from "../lib/platform";
import { releaseMedia, showStream } from "../lib/releaseMedia";
import { formatTimer } from "../lib/script";
import { distinctNames, getThisDevice } from "../link/device";
import {
  crewMembers,
  crewVideoCanTravel,
  declineCrewCamera,
  dismissArrivals,
  hasCameraConsent,
  leaveCrewSession,
  onlineCrewDevices,
  rememberCameraConsent,
  setCrewRole,
  takesWaitingText,
  useCrew,
  type CrewSession,
} from "./crew";
import { CrewLeftNotice } from "./CrewLeftNotice";
import { lacksLeft, lacksText, takeLacks } from "./crewTakeLacks";
import { CrewTouchNotice } from "./CrewTouchNotice";
import { FramePreview } from "./FramePreview";
import { formatSize, SCREEN_SURFACE_LABELS, type PrompterRecording } from "./prompterRecording";
import { NO_CAMERA_TEXT, type SavedTake, type ScreenSurface } from "./recorder";
import { timelineRecorder } from "./timeline";
import "./recording.css";

const stop = (e: MouseEvent) => e.stopPropagation();
const BADGE_MS = 500;

/** Redraws every half second while `running`, for the take clock on a badge. */
function useBadgeTick(running: boolean): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setTick((n) => n + 1), BADGE_MS);
    return () => clearInterval(timer);
  }, [running]);
}

function StreamVideo({ stream, className }: { stream: MediaStream; className: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const v = ref.current;
    if (!v) return;
    showStream(v, stream);
    v.play().catch(() => {});
    return () => releaseMedia(v);
  }, [stream]);
  return <video ref={ref} className={className} muted playsInline autoPlay />;
}

/** A live stream shown small: drawn from a worker's pictures in the Linux window, a player elsewhere. */
function LivePreview({ stream, className }: { stream: MediaStream; className: string }) {
  const player = <StreamVideo stream={stream} className={className} />;
  if (!inDesktopWindow()) return player;
  return <FramePreview key={stream.id} stream={stream} className={className} fallback={player} />;
}

function RecBadge() {
  return (
    <span className="tb-rec-badge live">
      <span className="tb-rec-dot" />
      {"REC " + formatTimer(timelineRecorder.elapsed() * 1000)}
    </span>
  );
}

export function CameraPreview({ stream, recording }: { stream: MediaStream; recording: boolean }) {
  useBadgeTick(recording);
  return (
    <div className="tb-preview" onClick={stop}>
      <LivePreview stream={stream} className="tb-preview-video mirrored" />
      {recording ? <RecBadge /> : <span className="tb-rec-badge">CAMERA</span>}
    </div>
  );
}

export function ScreenPreview({
  stream,
  surface,
  recording,
  below,
}: {
  stream: MediaStream;
  surface: ScreenSurface | null;
  recording: boolean;
  below: boolean;
}) {
  const clock = recording && !below;
  useBadgeTick(clock);
  return (
    <div className={below ? "tb-preview screen below" : "tb-preview screen"} onClick={stop}>
      <LivePreview stream={stream} className="tb-preview-video" />
      {clock ? <RecBadge /> : <span className="tb-rec-badge">{SCREEN_SURFACE_LABELS[surface ?? "unknown"]}</span>}
    </div>
  );
}

export interface ShareReader {
  id: string;
  name: string;
  script: boolean;
}

export function ScreenShareSheet({
  onChoose,
  onClose,
  readers,
  onReader,
}: {
  onChoose: () => void;
  onClose: () => void;
  readers: ShareReader[];
  onReader: (id: string, script: boolean) => void;
}) {
  return (
    <div className="tb-screen-scrim" onClick={onClose}>
      <div className="tb-screen-sheet" role="dialog" aria-label="Record your screen" onClick={stop}>
        <h2>Record your screen</h2>
        <p>
          Norvela records what you share, plus your voice, and your camera too if <b>Record</b> is on. The trick is
          keeping this script out of the video. Pick the way that suits your desk:
        </p>
        <ol>
          <li>
            <b>Share one window or one tab.</b> Choose the app you’re showing, not your whole screen. Keep Norvela in
            its own window beside it, and read from here.
          </li>
          <li>
            <b>Read from your tablet or phone.</b> Open the same script there and read from it. Press Start here too and
            leave this window open (don’t minimise it): it listens along, so your captions and clean-up still work.
          </li>
          <li>
            <b>Two screens.</b> Share the screen you’re showing, and keep Norvela on the other one.
          </li>
        </ol>
        {readers.map((r) => (
          <div className="tb-crew-row" key={r.id}>
            <div>
              <div className="tb-crew-name">{r.name}</div>
              <div className="tb-crew-sub">
                {r.script
                  ? "The script will show there, and hide here while you film."
                  : "Linked and ready to show the script for you."}
              </div>
            </div>
            <button
              type="button"
              className={r.script ? "tb-screen-btn filled" : "tb-screen-btn"}
              onClick={() => onReader(r.id, !r.script)}
            >
              {r.script ? "Script is on it ✓" : "Put the script on it"}
            </button>
          </div>
        ))}
        <p className="tb-screen-note">
          Your browser asks what to share next. Nothing is uploaded: the recording stays on this computer.
        </p>
        <div className="tb-screen-actions">
          <button type="button" className="tb-screen-btn" onClick={onClose}>
            Not now
          </button>
          <button type="button" className="tb-screen-btn filled" onClick={onChoose}>
            Choose what to share
          </button>
        </div>
      </div>
    </div>
  );
}

/** Said after a take's duration when the machine couldn't keep every picture the camera gave. */
export const LOST_PICTURES_TEXT = "the computer was busy, so some pictures were left out";
const BUSY_SO = "the computer was busy, so ";
/** Said after the duration of a take whose file holds less time than it ran: "… only 8.1 s of it was recorded". */
export const shortTakeText = (seconds: number): string => BUSY_SO + shortPart(seconds);
const shortPart = (seconds: number) => `only ${seconds.toFixed(1)} s of it was recorded`;
/** Said after the duration of a take with a hole: "… 5.9 s in the middle weren’t recorded". */
export const holeTakeText = (seconds: number): string => BUSY_SO + holePart(seconds);
const holePart = (seconds: number) => `${seconds.toFixed(1)} s in the middle weren’t recorded`;

/** What a busy machine cost a saved take, if anything: its end, a stretch in its middle, its pictures. */
function busyText(take: SavedTake): string | null {
  const parts: string[] = [];
  if (take.heldSeconds !== undefined) parts.push(shortPart(take.heldSeconds));
  if (take.holeSeconds !== undefined) parts.push(holePart(take.holeSeconds));
  if (parts.length === 0) return take.lostPictures ? LOST_PICTURES_TEXT : null;
  return BUSY_SO + parts.join(" and ") + (take.lostPictures ? ", and some pictures were left out" : "");
}

/** Said of a take whose file holds no picture, or no sound though the microphone was on. */
export const NO_PICTURE_TEXT = "Take saved without its picture";
export const NO_SOUND_TEXT = "Take saved without its sound";
export const MISSING_WHY_TEXT = "the computer was too busy to record it in time. Take it again to have it.";
/** Said after the duration of a take whose sound starts late: "its first 1.2 s have no sound". */
export const soundLateText = (seconds: number): string => `its first ${seconds.toFixed(1)} s have no sound`;

export function TakeSavedToast({
  take,
  onClose,
  lacking = "",
}: {
  take: SavedTake;
  onClose: () => void;
  /** The crew's cameras this take doesn't hold, and why. */
  lacking?: string;
}) {
  const saved = take.screen ? "Screen take saved" : "Take saved";
  return (
    <div className="tb-toast tb-saved" role={take.missing ? "alert" : "status"} onClick={stop}>
      {take.missing ? (
        // A take that lost its picture or its sound isn't a take with a length: it says what was lost.
        <span>
          <b>{take.missing === "picture" ? NO_PICTURE_TEXT : NO_SOUND_TEXT}</b>
          {" · " + MISSING_WHY_TEXT}
          {lacking ? " · " + lacking : null}
        </span>
      ) : (
        <span>
          <b>{saved}</b>
          {" · " + formatTimer(take.duration * 1000)}
          {take.soundLate ? " · " + soundLateText(take.soundLate) : null}
          {busyText(take) ? " · " + busyText(take) : null}
          {lacking ? " · " + lacking : null}
        </span>
      )}
      <Link className="tb-toast-link" to={"/studio/new/" + take.id}>
        Edit in Studio
      </Link>
      <button type="button" aria-label="Dismiss" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function ErrorToast({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <div className="tb-toast" role="alert" onClick={stop}>
      <span>{text}</span>
      <button type="button" aria-label="Dismiss" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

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
