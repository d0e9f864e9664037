// The one JSON request function that every account and sync call goes through.
import { API_BASE } from "../lib/platform";
import { readAuth, setAuth } from "./session";

/** A refused API request: the message is the text to show, with the HTTP status beside it. */
export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

/** The server's paths as the client uses them. */
export const API_PATHS = {
  config: "/api/config",
  signUpEmail: "/api/auth/sign-up/email",
  signInEmail: "/api/auth/sign-in/email",
  sendOtp: "/api/auth/email-otp/send-verification-otp",
  signInOtp: "/api/auth/sign-in/email-otp",
  resetPassword: "/api/auth/email-otp/reset-password",
  signInSocial: "/api/auth/sign-in/social",
  signOut: "/api/auth/sign-out",
  handoffClaim: "/api/handoff/claim",
  syncPush: "/api/sync/push",
  syncPull: "/api/sync/pull",
  usageTake: "/api/usage/take",
  pairCode: "/api/pair/code",
  pairClaim: "/api/pair/claim",
  link: "/api/link",
  feedback: "/api/feedback",
  report: "/api/report",
} as const;

export function apiUrl(path: string): string {
  return API_BASE + path;
}

/** The relay's address: the API base with "http" turned into "ws" ("https" into "wss"). */
export function apiSocketUrl(path: string): string {
  return apiUrl(path).replace(/^http/, "ws");
}

function field(body: unknown, name: string): string | null {
  if (typeof body !== "object" || body === null) return null;
  const v = (body as Record<string, unknown>)[name];
  return typeof v === "string" && v !== "" ? v : null;
}

/** What to show for a failed request: the body's "message", else its "error", else the status. */
export function errorText(body: unknown, status: number): string {
  return field(body, "message") ?? field(body, "error") ?? `Request failed (${status})`;
}

function headerEntries(h: HeadersInit | undefined): [string, string][] {
  if (!h) return [];
  if (h instanceof Headers) return [...h.entries()];
  if (Array.isArray(h)) return h.map(([k, v]) => [k, v] as [string, string]);
  return Object.entries(h);
}

export interface ApiResult<T = any> {
  data: T;
  res: Response;
}

/**
 * Fetches API_BASE + path as JSON. `token` defaults to the stored sign-in; null sends none.
 * A refused token on a sync request signs this device out before the error is thrown.
 */
export async function apiFetch<T = any>(
  path: string,
  init: RequestInit = {},
  token: string | null = readAuth()?.token ?? null,
): Promise<ApiResult<T>> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  for (const [name, value] of headerEntries(init.headers)) {
    // The caller's own header replaces ours whatever its letter case.
    for (const k of Object.keys(headers)) if (k.toLowerCase() === name.toLowerCase()) delete headers[k];
    headers[name] = value;
  }
  const res = await fetch(apiUrl(path), { ...init, headers });
  let data: any;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok) {
    if (res.status === 401 && token && path.startsWith("/api/sync")) setAuth(null);
    throw new ApiError(errorText(data, res.status), res.status);
  }
  return { data: data as T, res };
}

/** A JSON POST init. */
export function postJson(body: unknown, init: RequestInit = {}): RequestInit {
  return { ...init, method: "POST", body: JSON.stringify(body) };
}
