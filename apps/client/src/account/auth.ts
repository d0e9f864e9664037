// The stored sign-in and every way of entering or leaving it.
import { isNativeShell } from "../lib/platform";
import { ApiError, API_PATHS, apiFetch, apiUrl, postJson } from "./api";
import { LIBRARY_KEYS } from "../library/scripts";
import { AUTH_KEY, readAuth, setAuth, type AuthRecord } from "./session";
import { META_KEY, OUTBOX_KEY, setSyncStatus, syncNow } from "./sync";

export { AUTH_EVENT, AUTH_KEY, readAuth, setAuth, useAuth, type AuthRecord, type AuthUser } from "./session";

/** Local store keys used by account and sync. */
export const ACCOUNT_KEYS = {
  auth: AUTH_KEY,
  outbox: OUTBOX_KEY,
  meta: META_KEY,
  deskScripts: LIBRARY_KEYS.desk,
  deskFolders: LIBRARY_KEYS.folders,
  tabScripts: LIBRARY_KEYS.reader,
} as const;

export interface ServerConfig {
  emailCodes: boolean;
  google: string | null;
  apple: string | null;
}

export type EmailCodeType = "sign-in" | "forget-password";
export type SignInProvider = "google" | "apple";

export const SIGN_IN_INCOMPLETE = "Sign-in did not complete. Please try again.";

function text(v: unknown): string {
  return typeof v === "string" ? v : v == null ? "" : String(v);
}

/** Stores the session from a sign-in answer (token in "set-auth-token", else the body) and starts a sync run. */
export function completeSignIn(body: any, res: Response): AuthRecord {
  const token = res.headers.get("set-auth-token") || (typeof body?.token === "string" ? body.token : "");
  const user = body?.user;
  if (!token || typeof user !== "object" || user === null) throw new ApiError(SIGN_IN_INCOMPLETE, 500);
  const record: AuthRecord = { token, user: { id: text(user.id), email: text(user.email), name: text(user.name) } };
  setAuth(record);
  void syncNow();
  return record;
}

export async function signUpWithEmail(name: string, email: string, password: string): Promise<void> {
  const mail = email.trim();
  const shown = name.trim() || mail.split("@")[0];
  const { data, res } = await apiFetch(API_PATHS.signUpEmail, postJson({ name: shown, email: mail, password }));
  completeSignIn(data, res);
}

export async function signInWithPassword(email: string, password: string): Promise<void> {
  const { data, res } = await apiFetch(API_PATHS.signInEmail, postJson({ email: email.trim(), password }));
  completeSignIn(data, res);
}

export async function sendEmailCode(email: string, type: EmailCodeType): Promise<void> {
  await apiFetch(API_PATHS.sendOtp, postJson({ email: email.trim(), type }));
}

export async function signInWithCode(email: string, otp: string): Promise<void> {
  const { data, res } = await apiFetch(API_PATHS.signInOtp, postJson({ email: email.trim(), otp: otp.trim() }));
  completeSignIn(data, res);
}

export async function resetPassword(email: string, otp: string, password: string): Promise<void> {
  const mail = email.trim();
  await apiFetch(API_PATHS.resetPassword, postJson({ email: mail, otp: otp.trim(), password }));
  await signInWithPassword(mail, password);
}

export async function signInWithProvider(provider: SignInProvider, idToken: string): Promise<void> {
  const { data, res } = await apiFetch(API_PATHS.signInSocial, postJson({ provider, idToken: { token: idToken } }));
  completeSignIn(data, res);
}

export const CONFIG_FALLBACK: ServerConfig = { emailCodes: false, google: null, apple: null };

let configRequest: Promise<ServerConfig> | null = null;

function clientId(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

/** The server's sign-in switches: one shared request per page, asked again after a failure. */
export function getServerConfig(): Promise<ServerConfig> {
  if (!configRequest) {
    const request = apiFetch(API_PATHS.config).then(({ data }) => {
      const mobile = isNativeShell();
      return {
        emailCodes: data?.emailCodes === true,
        google: mobile ? null : clientId(data?.google),
        apple: mobile ? null : clientId(data?.apple),
      };
    });
    configRequest = request;
    return request.catch(() => {
      if (configRequest === request) configRequest = null;
      return { ...CONFIG_FALLBACK };
    });
  }
  return configRequest.catch(() => ({ ...CONFIG_FALLBACK }));
}

export interface PairDesk {
  id: string;
  name: string;
}

/** Asks the server for a pairing code for this desk (signed in). */
export async function requestPairCode(desk: PairDesk): Promise<{ code: string; expiresInSec: number }> {
  const { data } = await apiFetch(API_PATHS.pairCode, postJson({ desk: { id: desk.id, name: desk.name } }));
  return { code: text(data.code), expiresInSec: Number(data.expiresInSec) || 0 };
}

/** Claims a pairing code without any token; signs this reader in to the desk's account. */
export async function claimPairCode(code: string): Promise<PairDesk | null> {
  const { data, res } = await apiFetch(API_PATHS.pairClaim, postJson({ code: code.trim() }), null);
  completeSignIn(data, res);
  const desk = data?.desk;
  if (typeof desk !== "object" || desk === null || typeof desk.id !== "string") return null;
  return { id: desk.id, name: text(desk.name) };
}

/** Claims a hand-off code from the product site; true when a session was stored. */
export async function claimHandoff(code: string): Promise<boolean> {
  try {
    const res = await fetch(apiUrl(API_PATHS.handoffClaim), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: code.trim() }),
    });
    if (!res.ok) return false;
    const body = await res.json();
    const token = res.headers.get("set-auth-token") || (typeof body?.token === "string" ? body.token : "");
    const user = body?.user;
    // Without both a token and a user there is no session to keep.
    if (!token || typeof user !== "object" || user === null) return false;
    setAuth({ token, user });
    return true;
  } catch {
    return false;
  }
}

export function signOut(): void {
  const token = readAuth()?.token ?? null;
  setAuth(null);
  setSyncStatus({ state: "idle", lastSyncedAt: null, error: null });
  if (token) {
    apiFetch(API_PATHS.signOut, postJson({}), token).catch(() => {});
  }
}

/** Reports a finished take's length; survives the page closing, never signs anyone out. */
export function reportTakeUsage(seconds: number): void {
  const token = readAuth()?.token;
  if (!token || !Number.isFinite(seconds) || seconds < 10) return;
  try {
    fetch(apiUrl(API_PATHS.usageTake), {
      method: "POST",
      keepalive: true,
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify({ seconds: Math.round(seconds) }),
    }).catch(() => {});
  } catch {
    // nothing to do: usage is best effort
  }
}
