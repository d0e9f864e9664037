// What recording shows on the prompter of its own: the camera and screen previews, the
// screen-share guide, and the saved and error toasts.

import { useEffect, useRef, useState, type MouseEvent } from "react";
import { Link } from "react-router";
import { inDesktopWindow } from "../lib/platform";
import { releaseMedia, showStream } from "../lib/releaseMedia";
import { formatTimer } from "../lib/script";
import { FramePreview } from "./FramePreview";
import { SCREEN_SURFACE_LABELS } from "./prompterRecording";
import { type SavedTake, type ScreenSurface } from "./recorder";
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
