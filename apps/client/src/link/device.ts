// Who this page is on the link: a reader's Device record or a desk's identity.
// Both are made on first use and kept in the local store, so ids survive restarts.
import { isIPad } from "../lib/platform";
import { readStored, subscribeStored, writeStored } from "../lib/stored";
import { newId } from "../lib/script";
import { APP_VERSION, DESK_SELF_KEY, DEVICE_KEY } from "./deviceKeys";

export { APP_VERSION, DESK_DEVICES_KEY, DESK_SELF_KEY, DEVICE_KEY, PAIRING_KEY } from "./deviceKeys";
export { isIPad };

export type DeviceKind = "phone" | "tablet";

export interface Device {
  id: string;
  name: string;
  kind: DeviceKind;
  model: string;
  appVersion: string;
}

export interface DeskIdentity {
  id: string;
  name: string;
}

export interface TabletPairing {
  deskId: string;
  deskName: string;
  /** ms since the epoch; 0 when paired by code or confirmation. */
  lastSync: number;
}

export interface PairedDevice extends Device {
  pairedAt: number;
  lastSeen: number;
}

function userAgent(): string {
  return typeof navigator !== "undefined" && typeof navigator.userAgent === "string" ? navigator.userAgent : "";
}


export function isMac(): boolean {
  const ua = userAgent();
  return (ua.includes("Macintosh") || ua.includes("Mac OS X")) && !isIPad();
}

export function deviceKind(): DeviceKind {
  if (typeof window === "undefined") return "tablet";
  const ua = userAgent();
  if (ua.includes("iPhone") || (ua.includes("Android") && ua.includes("Mobile"))) return "phone";
  const scr = window.screen;
  if (scr && Math.min(scr.width, scr.height) < 600) return "phone";
  return "tablet";
}

export function deviceModel(): string {
  const ua = userAgent();
  if (isIPad()) return "iPad";
  if (ua.includes("iPhone")) return "iPhone";
  if (ua.includes("Android")) return "Android";
  if (ua.includes("Macintosh")) return "Mac browser";
  if (ua.includes("Windows")) return "Windows browser";
  return "Browser";
}

/** The name every browser got before names said what the device is; read as no name chosen. */
export const OLD_DEFAULT_DEVICE_NAME = "Studio tablet";

const HOST_SYSTEMS: Record<string, string> = { linux: "Linux", windows: "Windows", macos: "Mac" };

/** The desktop window's system, from the host's bridge; null in a browser. */
function hostSystem(): string | null {
  if (typeof window === "undefined") return null;
  const bridge = (window as unknown as { __NORVELA__?: { platform?: unknown } }).__NORVELA__;
  if (!bridge) return null;
  return typeof bridge.platform === "string" ? (HOST_SYSTEMS[bridge.platform] ?? "") : "";
}

function browserName(ua: string): string | null {
  if (ua.includes("Edg/")) return "Edge";
  if (ua.includes("OPR/")) return "Opera";
  if (ua.includes("Firefox/") || ua.includes("FxiOS/")) return "Firefox";
  if (ua.includes("Chrome/") || ua.includes("CriOS/")) return "Chrome";
  if (ua.includes("Safari/")) return "Safari";
  return null;
}

function systemName(ua: string): string | null {
  if (ua.includes("Windows")) return "Windows";
  if (ua.includes("CrOS")) return "ChromeOS";
  if (ua.includes("Macintosh")) return "Mac";
  if (ua.includes("Linux")) return "Linux";
  return null;
}

/** A name that says what the device is: the desktop window, or the browser and its system. */
export function defaultDeviceName(kind: DeviceKind): string {
  const ua = userAgent();
  const host = hostSystem();
  if (host !== null) return host ? "Desktop app on " + host : "Desktop app";
  if (isIPad()) return "Studio iPad";
  if (ua.includes("iPhone")) return "iPhone";
  if (ua.includes("Android")) return kind === "phone" ? "Android phone" : "Android tablet";
  const browser = browserName(ua);
  const system = systemName(ua);
  if (browser && system) return browser + " on " + system;
  if (kind === "phone") return "Phone";
  if (browser) return browser + " browser";
  return "Browser";
}

/**
 * Names for a set of devices that never repeat: a name already taken (by a device of the set with
 * a lower id, or by one of `taken`, such as this device's own) gets the lowest free number after
 * it. Numbers go by id, not by the order a screen happens to hold the devices in, so every screen
 * that shows the same devices names them alike.
 */
export function distinctNames(devices: readonly { id: string; name: string }[], taken: readonly string[] = []): Map<string, string> {
  const used = new Set(taken.map((n) => n.trim().toLowerCase()));
  const out = new Map<string, string>();
  // Names given by hand ("iPad 2") keep theirs; the numbers go to the devices that need one.
  for (const d of devices) used.add((d.name.trim() || "Device").toLowerCase());
  const seen = new Set(taken.map((n) => n.trim().toLowerCase()));
  const byId = [...devices].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  for (const d of byId) {
    const base = d.name.trim() || "Device";
    if (!seen.has(base.toLowerCase())) {
      seen.add(base.toLowerCase());
      out.set(d.id, base);
      continue;
    }
    let name = base;
    for (let n = 2; used.has(name.toLowerCase()); n++) name = base + " " + n;
    used.add(name.toLowerCase());
    out.set(d.id, name);
  }
  return out;
}

export function defaultDeskName(): string {
  const ua = userAgent();
  if (ua.includes("Macintosh") && !isIPad()) return "Mac";
  if (ua.includes("Windows")) return "Windows PC";
  if (ua.includes("Linux")) return "Linux PC";
  return "Desktop";
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function storedDesk(): DeskIdentity | null {
  const stored = readStored<unknown>(DESK_SELF_KEY, null);
  if (!isRecord(stored) || typeof stored.id !== "string" || !stored.id) return null;
  if (typeof stored.name === "string") return stored as unknown as DeskIdentity;
  return { ...(stored as unknown as DeskIdentity), name: defaultDeskName() };
}

/** A name no one chose: one a reader gives itself, by what it is or by its desk's default. */
function chosenByNoOne(name: string): boolean {
  return (
    name === OLD_DEFAULT_DEVICE_NAME ||
    name === defaultDeviceName("tablet") ||
    name === defaultDeviceName("phone") ||
    name === defaultDeskName()
  );
}

/**
 * The reader's name from the one stored (if any). The desk and the reader of one browser profile
 * are one device to the user (a hub on the prompter is the desk its readers paired with), so a
 * reader whose name no one chose goes by the desk's name whenever the profile has a desk, even one
 * made after the reader.
 */
function readerName(stored: unknown, kind: DeviceKind): string {
  const desk = storedDesk()?.name;
  if (typeof stored !== "string") return desk || defaultDeviceName(kind);
  if (desk && chosenByNoOne(stored)) return desk;
  return stored === OLD_DEFAULT_DEVICE_NAME ? defaultDeviceName(kind) : stored;
}

/** This reader's record; kind and app version are always the current ones (not written back). */
export function getThisDevice(): Device {
  const stored = readStored<unknown>(DEVICE_KEY, null);
  const kind = deviceKind();
  if (isRecord(stored) && typeof stored.id === "string" && stored.id) {
    return {
      ...(stored as unknown as Device),
      name: readerName(stored.name, kind),
      model: typeof stored.model === "string" ? stored.model : deviceModel(),
      kind,
      appVersion: APP_VERSION,
    };
  }
  const device: Device = {
    id: newId(),
    name: readerName(null, kind),
    kind,
    model: deviceModel(),
    appVersion: APP_VERSION,
  };
  writeStored(DEVICE_KEY, device);
  return device;
}

/** Writes the reader's name as it now reads (the desk's, once there is one) into its stored record. */
function keepReaderName(): void {
  const stored = readStored<unknown>(DEVICE_KEY, null);
  if (!isRecord(stored) || typeof stored.id !== "string" || !stored.id) return;
  const name = readerName(stored.name, deviceKind());
  if (stored.name !== name) writeStored(DEVICE_KEY, { ...stored, name });
}

/**
 * Follows this profile's reader name: when another page makes the desk (or renames the reader),
 * the stored record takes the name it now reads by and `changed` gets the record; returns the stop.
 */
export function followThisDeviceName(changed: (device: Device) => void): () => void {
  let last = getThisDevice().name;
  const check = () => {
    keepReaderName();
    const device = getThisDevice();
    if (device.name === last) return;
    last = device.name;
    changed(device);
  };
  check();
  const stops = [subscribeStored(DESK_SELF_KEY, check), subscribeStored(DEVICE_KEY, check)];
  return () => stops.forEach((stop) => stop());
}

export function getDeskIdentity(): DeskIdentity {
  const stored = storedDesk();
  if (stored) return stored;
  const desk: DeskIdentity = { id: newId(), name: defaultDeskName() };
  writeStored(DESK_SELF_KEY, desk);
  // A reader made in this profile before the desk goes by the desk's name from now on.
  keepReaderName();
  return desk;
}
