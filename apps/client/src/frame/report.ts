// Automatic error reports and user feedback, both sent to the API server.
// Neither ever carries the session token, an API key or a script's text.
import { API_BASE, shellPlatform } from "../lib/platform";
import { readStored } from "../lib/stored";
import { readScripts } from "../library/scripts";
import { APP_VERSION } from "../link/deviceKeys";

export const MAX_REPORTS = 10;
export const REPORT_MESSAGE_LIMIT = 500;
export const REPORT_STACK_LIMIT = 4000;

export const FEEDBACK_TRY_LATER = "Couldn’t send that right now. Please try again in a minute.";
export const FEEDBACK_FAILED = "Couldn’t send that. Please try again.";

export type ReportSource = "window" | "promise" | "screen" | (string & {});

export interface ErrorReport {
  message: string;
  stack?: string;
  path: string;
  appVersion: string;
}

export interface FeedbackBody {
  message: string;
  email?: string;
  path: string;
  device: string;
  appVersion: string;
}

const REDACTED = "[redacted]";
const SCRIPT_REDACTED = "[script text]";
// A run of this many words that also stands in a stored script counts as script text.
const SHINGLE = 5;

function storedToken(): string | null {
  const auth = readStored<any>("norvela.auth", null);
  return auth && typeof auth.token === "string" && auth.token ? auth.token : null;
}

function knownSecrets(): string[] {
  const out: string[] = [];
  const token = storedToken();
  if (token) out.push(token);
  const key = readStored<unknown>("norvela.machine.key", "");
  if (typeof key === "string" && key.trim()) out.push(key.trim());
  // Short values would blank out ordinary words.
  return out.filter((s) => s.length >= 8);
}

function scriptBodies(): string[] {
  const out: string[] = [];
  for (const list of [readScripts("desk"), readScripts("reader")]) {
    for (const s of list) {
      if (s && typeof s === "object") {
        const { body, title } = s as { body?: unknown; title?: unknown };
        if (typeof body === "string") out.push(body);
        if (typeof title === "string") out.push(title);
      }
    }
  }
  return out;
}

interface Word {
  start: number;
  end: number;
  norm: string;
}

function wordsOf(text: string): Word[] {
  const out: Word[] = [];
  for (const m of text.matchAll(/\S+/g)) {
    const norm = m[0].toLowerCase().replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, "");
    if (norm) out.push({ start: m.index!, end: m.index! + m[0].length, norm });
  }
  return out;
}

/** Replaces every run of SHINGLE or more words that also appears in one of `bodies`. */
export function redactScriptText(text: string, bodies: string[]): string {
  const words = wordsOf(text);
  if (words.length < SHINGLE || bodies.length === 0) return text;
  const wanted = new Map<string, number[]>();
  for (let i = 0; i + SHINGLE <= words.length; i++) {
    const key = words
      .slice(i, i + SHINGLE)
      .map((w) => w.norm)
      .join(" ");
    const at = wanted.get(key);
    if (at) at.push(i);
    else wanted.set(key, [i]);
  }
  const marked = new Array<boolean>(words.length).fill(false);
  for (const body of bodies) {
    const bw = wordsOf(body).map((w) => w.norm);
    for (let i = 0; i + SHINGLE <= bw.length; i++) {
      const at = wanted.get(bw.slice(i, i + SHINGLE).join(" "));
      if (!at) continue;
      for (const start of at) for (let k = start; k < start + SHINGLE; k++) marked[k] = true;
    }
  }
  let out = "";
  let pos = 0;
  for (let i = 0; i < words.length; i++) {
    if (!marked[i]) continue;
    let j = i;
    while (j + 1 < words.length && marked[j + 1]) j++;
    out += text.slice(pos, words[i].start) + SCRIPT_REDACTED;
    pos = words[j].end;
    i = j;
  }
  return out + text.slice(pos);
}

/** Removes the session token, the API key, bearer values and script text from a text bound for the server. */
export function scrubText(text: string): string {
  let out = text;
  for (const secret of knownSecrets()) out = out.split(secret).join(REDACTED);
  out = out
    .replace(/(Bearer\s+)[^\s"',;]+/gi, "$1" + REDACTED)
    .replace(/([?&](?:token|code|otp|key|password|idToken)=)[^&#\s"']+/gi, "$1" + REDACTED)
    .replace(/sk-ant-[A-Za-z0-9_-]+/g, REDACTED);
  try {
    out = redactScriptText(out, scriptBodies());
  } catch {
    // a library too odd to read is no reason to lose the report
  }
  return out;
}

function currentPath(): string {
  return typeof location !== "undefined" ? location.pathname : "/";
}

function valueText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value && typeof value === "object") {
    // A router's error answer ({status, statusText}) reads better as its status line.
    const v = value as { status?: unknown; statusText?: unknown; message?: unknown };
    if (typeof v.status === "number" && typeof v.statusText === "string") return `${v.status} ${v.statusText}`.trim();
    if (typeof v.message === "string") return v.message;
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(valueText(error));
}

/** The body of one error report. */
export function reportBody(error: unknown, source?: string): ErrorReport {
  const err = asError(error);
  const message = String(err.message ?? "");
  const body: ErrorReport = {
    message: scrubText(source ? `[${source}] ${message}` : message).slice(0, REPORT_MESSAGE_LIMIT),
  } as ErrorReport;
  if (typeof err.stack === "string" && err.stack) body.stack = scrubText(err.stack).slice(0, REPORT_STACK_LIMIT);
  body.path = currentPath();
  body.appVersion = APP_VERSION;
  return body;
}

const sentKeys = new Set<string>();

/** Posts an error once per message and source, at most ten distinct ones a page; never throws. */
export function reportError(error: unknown, source?: string): void {
  try {
    const err = asError(error);
    const key = `${String(err.message ?? "")}|${source ?? ""}`;
    if (sentKeys.has(key) || sentKeys.size >= MAX_REPORTS) return;
    sentKeys.add(key);
    const body = reportBody(err, source);
    fetch(API_BASE + "/api/report", {
      method: "POST",
      keepalive: true,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    }).catch(() => {});
  } catch {
    // a report that cannot be made is lost
  }
}

let hooksInstalled = false;

export function installErrorHooks(): void {
  if (hooksInstalled || typeof window === "undefined") return;
  hooksInstalled = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    reportError(event.error ?? event.message, "window");
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    reportError(event.reason, "promise");
  });
}

/** "touch · browser · 1280×800": pointer, shell and window size. */
export function deviceSummary(): string {
  const coarse = typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;
  const platform = shellPlatform();
  const width = typeof window !== "undefined" ? window.innerWidth : 0;
  const height = typeof window !== "undefined" ? window.innerHeight : 0;
  return [coarse ? "touch" : "desktop", platform === "web" ? "browser" : `${platform} app`, `${width}×${height}`].join(
    " · ",
  );
}

/** A feedback send the server answered with a failure; the message is the text to show. */
export class FeedbackError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "FeedbackError";
    this.status = status;
  }
}

export function feedbackBody(message: string, email: string, path: string): FeedbackBody {
  const body = { message: scrubText(message.trim()) } as FeedbackBody;
  const mail = email.trim();
  if (mail) body.email = mail;
  body.path = path;
  body.device = deviceSummary();
  body.appVersion = APP_VERSION;
  return body;
}

/** Posts feedback. Fails with FeedbackError for a refusal; a network failure rejects as fetch does. */
export async function sendFeedback(message: string, email: string, path: string): Promise<void> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const token = storedToken();
  if (token) headers.Authorization = "Bearer " + token;
  const res = await fetch(API_BASE + "/api/feedback", {
    method: "POST",
    headers,
    body: JSON.stringify(feedbackBody(message, email, path)),
  });
  if (res.status >= 500) throw new FeedbackError(FEEDBACK_TRY_LATER, res.status);
  if (!res.ok) {
    let text: string | null = null;
    try {
      const data = await res.json();
      if (data && typeof data.error === "string" && data.error) text = data.error;
    } catch {
      // not JSON: the general text below
    }
    throw new FeedbackError(text ?? FEEDBACK_FAILED, res.status);
  }
}
