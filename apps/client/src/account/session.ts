// The stored sign-in: its key, its record and the one event that says it changed.
import { readStored, useStored, writeStored } from "../lib/stored";
import type { RelaySignIn } from "../link/relay";

export const AUTH_KEY = "norvela.auth";
export const AUTH_EVENT = "norvela:auth";

export interface AuthUser {
  id: string;
  email: string;
  name: string;
}

export interface AuthRecord {
  token: string;
  user: AuthUser;
}

function validAuth(v: unknown): AuthRecord | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as Partial<AuthRecord>;
  if (typeof r.token !== "string" || !r.token || typeof r.user !== "object" || r.user === null) return null;
  return r as AuthRecord;
}

export function readAuth(): AuthRecord | null {
  return validAuth(readStored<unknown>(AUTH_KEY, null));
}

/** The sign-in as a hook; follows changes in this page and in the profile's other pages. */
export function useAuth(): AuthRecord | null {
  const [value] = useStored<unknown>(AUTH_KEY, null);
  return validAuth(value);
}

export function setAuth(record: AuthRecord | null): void {
  writeStored<AuthRecord | null>(AUTH_KEY, record, null);
  if (typeof window !== "undefined") window.dispatchEvent(new Event(AUTH_EVENT));
}

/** The sign-in as the link relay follows it. */
export const RELAY_SIGN_IN: RelaySignIn = {
  token: () => readAuth()?.token ?? null,
  storageKey: AUTH_KEY,
  event: AUTH_EVENT,
};
