// Where the page runs and what it may reach: the two build-time addresses, the
// mobile-shell probes, screen keep-awake and the developer flags.
import { useStored } from "./stored";

function trimSlash(url: string): string {
  return url.replace(/\/+$/, "");
}

/** The API server's base address (set VITE_API_BASE at build time). */
export const API_BASE: string = trimSlash(import.meta.env.VITE_API_BASE || "http://127.0.0.1:8787");

/** The product web site (set VITE_SITE_BASE at build time). */
export const SITE_BASE: string = trimSlash(import.meta.env.VITE_SITE_BASE || "https://norvela.app");

interface ShellPlugin {
  keepAwake?: () => Promise<unknown>;
  allowSleep?: () => Promise<unknown>;
}

interface MobileShell {
  isNativePlatform?: () => boolean;
  getPlatform?: () => string;
  Plugins?: Record<string, ShellPlugin | undefined>;
}

function shell(): MobileShell | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as { Capacitor?: MobileShell }).Capacitor;
}

export function isNativeShell(): boolean {
  try {
    return !!shell()?.isNativePlatform?.();
  } catch {
    return false;
  }
}

export function shellPlatform(): string {
  if (!isNativeShell()) return "web";
  try {
    return shell()?.getPlatform?.() ?? "web";
  } catch {
    return "web";
  }
}

/** Whether the page runs in the desktop program's window: its host bridge is there. */
export function inDesktopWindow(): boolean {
  if (typeof window === "undefined") return false;
  const bridge = (window as unknown as { __NORVELA__?: { invoke?: unknown } }).__NORVELA__;
  return typeof bridge?.invoke === "function";
}

/** Opens an address outside the app: the shell's system browser, or a new tab. */
export function openExternal(url: string): void {
  if (typeof window === "undefined") return;
  window.open(url, isNativeShell() ? "_system" : "_blank", "noopener");
}

/** Keeps the screen on until the returned function is called. Never fails. */
export async function keepAwake(): Promise<() => void> {
  const plugin = isNativeShell() ? shell()?.Plugins?.KeepAwake : undefined;
  if (plugin?.keepAwake) {
    try {
      await plugin.keepAwake();
    } catch {
      // no lock; the prompter runs on without it
    }
    return () => {
      plugin.allowSleep?.().catch(() => {});
    };
  }
  const wakeLock = typeof navigator !== "undefined" ? navigator.wakeLock : undefined;
  if (!wakeLock?.request) return () => {};
  let sentinel: WakeLockSentinel | null = null;
  try {
    sentinel = await wakeLock.request("screen");
  } catch {
    sentinel = null;
  }
  return () => {
    sentinel?.release().catch(() => {});
    sentinel = null;
  };
}

export interface DevFlags {
  panel: boolean;
  webSpeech: boolean;
  simulatedVoice: boolean;
}

export const DEV_KEY = "norvela.dev";
export const DEFAULT_DEV_FLAGS: DevFlags = Object.freeze({ panel: false, webSpeech: false, simulatedVoice: false });

export function useDevFlags() {
  return useStored<DevFlags>(DEV_KEY, DEFAULT_DEV_FLAGS);
}

/** iPadOS browsers report themselves as a Mac; the touch points give them away. */
export function isIPad(): boolean {
  if (typeof navigator === "undefined") return false;
  const ua = typeof navigator.userAgent === "string" ? navigator.userAgent : "";
  const touchPoints = typeof navigator.maxTouchPoints === "number" ? navigator.maxTouchPoints : 0;
  return ua.includes("iPad") || (ua.includes("Macintosh") && touchPoints > 1);
}
