// The camera crew's state as the prompter reads it: devices heard on the link,
// the roles given here and a joined device's session. Until the crew runs, the
// page has no crew: no devices, no roles and no session.

import { useSyncExternalStore } from "react";

export type CrewRole = "script" | "camera";

export interface CrewStatusNote {
  scriptId: string | null;
  camera: number | null;
  ready: boolean;
  recording: boolean;
  problem?: string;
}

export interface CrewDevice {
  id: string;
  name: string;
  kind: string;
  lastSeen: number;
  clockDelta: number | null;
  status: CrewStatusNote | null;
}

export interface CrewSession {
  hub: { id: string; name: string };
  camera: number | null;
  cameras: number[];
  scriptId: string;
}

export interface CrewArrival {
  camera: number;
  state: "receiving" | "aligning" | "added" | "failed";
  bytes: number;
  message?: string;
}

export interface CrewSending {
  sent: number;
  total: number | null;
  done: boolean;
}

export interface CrewState {
  devices: Record<string, CrewDevice>;
  roles: Record<string, CrewRole>;
  session: CrewSession | null;
  arrivals: CrewArrival[];
  sending: CrewSending | null;
}

export interface CrewMember {
  device: CrewDevice;
  role: CrewRole;
  camera: number | null;
}

/** A device counts as online while heard within this long. */
export const CREW_ONLINE_MS = 10_000;

export const NO_CREW: CrewState = Object.freeze({ devices: {}, roles: {}, session: null, arrivals: [], sending: null });

/**
 * Members in the order their roles were given: each camera takes the next number
 * from 2 (the hub is 1) whether or not it is online, so numbers never shift;
 * only known, online devices are listed.
 */
export function crewMembers(state: CrewState, now = Date.now()): CrewMember[] {
  const out: CrewMember[] = [];
  let next = 2;
  for (const [id, role] of Object.entries(state.roles)) {
    const camera = role === "camera" ? next++ : null;
    const device = state.devices[id];
    if (device && now - device.lastSeen <= CREW_ONLINE_MS) out.push({ device, role, camera });
  }
  return out;
}

export function onlineCrewDevices(state: CrewState, now = Date.now()): CrewDevice[] {
  return Object.values(state.devices).filter((d) => now - d.lastSeen <= CREW_ONLINE_MS);
}

const noChange = () => () => {};
const none = () => NO_CREW;

export function useCrew(): CrewState {
  return useSyncExternalStore(noChange, none, none);
}

// Crew actions the prompter offers; they do nothing while there is no crew.
export function setCrewRole(_deviceId: string, _role: CrewRole | null): void {}
export function hasCameraConsent(_hubId: string): boolean {
  return false;
}
export function rememberCameraConsent(_hubId: string): void {}
export function leaveCrewSession(): void {}
export function dismissArrivals(): void {}
