// The crew work of the prompter screen (inviting, phases, status, turning a
// joined camera on, handing saved takes on) and the sheet that gives roles.

import { useEffect, useRef, type MouseEvent } from "react";
import type { PrompterPhase, Script } from "../../link/messages";
import {
  CREW_PHASE_MS,
  CREW_STATUS_MS,
  CREW_CANT_SEND_TEXT,
  CREW_GAVE_UP_TEXT,
  cameraNumbers,
  crew,
  crewVideoCanTravel,
  freshStatus,
  hasCameraConsent,
  inviteCrew,
  isCrewOnline,
  sendCrewPhase,
  sendCrewStatus,
  setCrewRole,
  useCrew,
  type CrewDevice,
  type CrewRole,
} from "./crew";
import { CREW_DECLINED_TEXT } from "./crewDeclined";
import { attachArrivals, crewRunEnded, crewRunStarted, endTakeSend, finishTakeSend } from "./crewStart";
import { distinctNames, getThisDevice } from "../../link/device";
import type { PrompterRecording } from "../prompterRecording";
import { isRecording } from "../recorder";

const stop = (e: MouseEvent) => e.stopPropagation();

export function useCrewPrompter(script: Script, phase: PrompterPhase, recording: PrompterRecording): void {
  const state = useCrew();
  const session = state.session;
  const hub = !session;
  const hasRoles = Object.keys(state.roles).length > 0;

  // Hub: invite on every change of the crew or the script.
  useEffect(() => {
    if (hub) inviteCrew(script);
  }, [hub, script, state.roles, state.devices, session]);

  // Hub: the phase at once, on change and every 2 s.
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  useEffect(() => {
    if (!hub || !hasRoles) return;
    sendCrewPhase(phaseRef.current);
    const timer = setInterval(() => sendCrewPhase(phaseRef.current), CREW_PHASE_MS);
    return () => clearInterval(timer);
  }, [hub, hasRoles, phase]);

  // Joined camera of this script: ask first, whatever this device was doing (its camera may be
  // armed already); turn the camera on once consent is stored.
  const isCamera = !!session && session.camera !== null && session.scriptId === script.id;
  const consent = isCamera && hasCameraConsent(session!.hub.id);
  const asking = isCamera && !consent && recording.available;
  useEffect(() => {
    crew.setAskingConsent(asking);
    return () => crew.setAskingConsent(false);
  }, [asking]);
  const turnedOn = useRef(false);
  const recRef = useRef(recording);
  recRef.current = recording;
  useEffect(() => {
    const rec = recRef.current;
    if (isCamera && consent && rec.available && !rec.on && !rec.armed) {
      turnedOn.current = true;
      rec.toggle();
    } else if (!isCamera && turnedOn.current) {
      turnedOn.current = false;
      if (rec.on && !isRecording()) rec.toggle();
    }
  }, [isCamera, consent, recording.on, recording.available, recording.armed]);

  // Joined device: status at once, on change and every 3 s.
  const statusRef = useRef({ scriptId: script.id, ready: false, recording: false, problem: null as string | null });
  statusRef.current = {
    scriptId: script.id,
    ready: !session || session.camera === null || (recording.on && hasCameraConsent(session.hub.id)),
    recording: isRecording(),
    problem:
      recording.error ??
      (session?.camera != null && !crewVideoCanTravel()
        ? CREW_CANT_SEND_TEXT
        : state.sending?.gaveUp
          ? CREW_GAVE_UP_TEXT
          : null),
  };
  useEffect(() => {
    if (!session) return;
    sendCrewStatus(statusRef.current);
    const timer = setInterval(() => sendCrewStatus(statusRef.current), CREW_STATUS_MS);
    return () => clearInterval(timer);
  }, [session, script.id, recording.on, recording.error, phase, state.sending?.gaveUp, consent]);

  // Hub: each run, so every camera video goes to the take filmed with it, or, when the run
  // leaves no take here (nothing armed, or the recorder failed), is kept as a take of its own.
  const scriptRef = useRef(script);
  scriptRef.current = script;
  const run = useRef<{ armed: boolean } | null>(null);
  const awaiting = useRef<{ error: string | null } | null>(null);
  useEffect(() => {
    if (!hub) {
      run.current = null;
      return;
    }
    if (phase === "live" && !run.current) {
      run.current = { armed: recRef.current.armed };
      awaiting.current = null;
      crewRunStarted();
    } else if ((phase === "ended" || phase === "idle") && run.current) {
      const armed = run.current.armed;
      run.current = null;
      crewRunEnded(armed ? null : scriptRef.current);
      if (armed) awaiting.current = { error: recRef.current.error };
    }
  }, [hub, phase]);
  useEffect(() => {
    const wait = awaiting.current;
    if (!wait || recording.saving || isRecording() || recording.error === wait.error || !recording.error) return;
    awaiting.current = null;
    crewRunEnded(scriptRef.current);
  }, [recording.saving, recording.error]);

  // A saved take goes on: sent by a camera, or gains the arrived angles on a hub.
  const handed = useRef<string | null>(null);
  useEffect(() => {
    const take = recording.saved;
    if (!take || handed.current === take.id) return;
    handed.current = take.id;
    awaiting.current = null;
    // Filmed as a camera: it goes to its hub even when the crew was left while it was saved.
    if (take.crew || crew.state.session) finishTakeSend(take);
    else attachArrivals(take);
  }, [recording.saved]);

  // A camera's take that ended unsaved still ends its send, so the hub's row doesn't wait on.
  useEffect(() => {
    if (session && recording.error && !recording.saving && !isRecording()) endTakeSend();
  }, [session, recording.error, recording.saving]);
}

const ROLE_TEXT: Record<"off" | CrewRole, string> = {
  off: "Not part of this take.",
  script: "Shows the script for you to read. Nothing is filmed on it.",
  camera: "Films with its camera and sends the video here. Shows the script when a [camera] cue puts it on.",
};

function rowText(
  device: CrewDevice,
  role: CrewRole | undefined,
  online: boolean,
  declined: boolean,
  now: number,
): string {
  if (!online) return "Not reachable right now.";
  if (declined) return CREW_DECLINED_TEXT;
  // A status it stopped repeating (it left the crew, or its page went) says nothing of now.
  const st = freshStatus(device, now);
  if (st?.problem) return st.problem;
  if (role === "camera" && st?.scriptId) {
    return st.recording
      ? "Filming."
      : st.ready
        ? "Camera on, ready."
        : "Waiting for its camera. Allow the camera on that device.";
  }
  if (role === "script" && st?.scriptId) return "Script open, ready.";
  return ROLE_TEXT[role ?? "off"];
}

export function CrewDevicesSheet({ recording, onClose }: { recording: boolean; onClose: () => void }) {
  const state = useCrew();
  const t = Date.now();
  const numbers = cameraNumbers(state.roles);
  const ids = new Set<string>();
  for (const d of Object.values(state.devices)) if (isCrewOnline(d, t)) ids.add(d.id);
  for (const id of Object.keys(state.roles)) if (state.devices[id]) ids.add(id);
  const rows = [...ids].map((id) => state.devices[id]);
  // Tabs of one browser, or two of the same phone, would otherwise read alike.
  const names = distinctNames(Object.values(state.devices), [getThisDevice().name]);
  const someCamera = rows.some((d) => state.roles[d.id] === "camera" && isCrewOnline(d, t));
  return (
    <div className="tb-screen-scrim" onClick={onClose}>
      <div className="tb-screen-sheet" role="dialog" aria-label="Your other devices" onClick={stop}>
        <h2>Film with your other devices</h2>
        <p>
          This device is the hub: you start and stop the take here, it records the sound, and the finished edit ends up
          here. Your other devices can show the script, or film a second angle and send it across by themselves.
        </p>
        {rows.length === 0 ? (
          <p className="tb-screen-note">
            No other devices found. Open Norvela’s prompter on your tablet or phone, signed in to the same account, and
            it appears here within a few seconds.
          </p>
        ) : (
          rows.map((d) => {
            const role = state.roles[d.id];
            const online = isCrewOnline(d, t);
            const camera = online && role === "camera" ? numbers[d.id] : undefined;
            const choice: "off" | CrewRole = role ?? "off";
            const name = names.get(d.id) ?? d.name;
            return (
              <div className="tb-crew-row" key={d.id} data-device={d.id}>
                <div className="tb-crew-who">
                  <div className="tb-crew-name">
                    <span className={online ? "tb-crew-dot online" : "tb-crew-dot"} />
                    <span className="tb-crew-label">{name}</span>
                    {camera !== undefined ? " · Camera " + camera : ""}
                  </div>
                  <div className="tb-crew-sub">{rowText(d, role, online, !!state.declined?.[d.id], t)}</div>
                </div>
                <div role="radiogroup" aria-label={"What " + name + " does"} className="tb-crew-roles">
                  {(["off", "script", "camera"] as const).map((r) => (
                    <button
                      key={r}
                      type="button"
                      role="radio"
                      aria-checked={choice === r}
                      className={choice === r ? "tb-screen-btn filled" : "tb-screen-btn"}
                      onClick={() => setCrewRole(d.id, r === "off" ? null : r)}
                    >
                      {r === "off" ? "Off" : r === "script" ? "Script" : "Camera"}
                    </button>
                  ))}
                </div>
              </div>
            );
          })
        )}
        {someCamera && !crewVideoCanTravel() ? (
          <p className="tb-screen-warn-note">
            This app can’t take in other cameras’ video: it has no peer-to-peer connections. Each camera keeps its take
            in its own Studio.
          </p>
        ) : null}
        {someCamera && !recording ? (
          <p className="tb-screen-warn-note">
            Turn on <b>Record</b> or <b>Screen</b> here too. The other cameras’ video is added to this device’s take, so
            there has to be one.
          </p>
        ) : null}
        <p className="tb-screen-note">
          To change camera mid-take, put a cue in the script: <b>[camera 2]</b>, <b>[camera 1]</b> or <b>[screen]</b>.
          The script turns red just before, then moves to that device, and Studio makes the cut for you. Video goes
          straight between your devices over Wi-Fi and is never uploaded.
        </p>
        <div className="tb-screen-actions">
          <button type="button" className="tb-screen-btn filled" onClick={onClose}>
            Done
          </button>
        </div>
      </div>
    </div>
  );
}
