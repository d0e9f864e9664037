// The account relay: one WebSocket to the API server while signed in, carrying
// link messages between the account's devices as JSON text frames.

import { API_BASE } from "../lib/platform";
import type { LinkBus, LinkTransport } from "./bus";

/** Wait before the n-th reconnection in a row; the last value repeats. */
export const RELAY_RETRY_DELAYS = [1000, 2000, 5000, 10000] as const;

export function relayUrl(token: string, deviceId: string, base: string = API_BASE): string {
  return (
    base.replace(/^http/, "ws") +
    "/api/link?token=" +
    encodeURIComponent(token) +
    "&device=" +
    encodeURIComponent(deviceId)
  );
}

/** Where the relay learns the sign-in: the token now, and the stored key and window event that say it changed. */
export interface RelaySignIn {
  token(): string | null;
  storageKey: string;
  event: string;
}

export class RelayConnection implements LinkTransport {
  readonly deviceId: string;
  private socket: WebSocket | null = null;
  private handler: (text: string) => void = () => {};
  private attempt = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private token: string | null = null;

  private readonly signIn: RelaySignIn;

  constructor(deviceId: string, signIn: RelaySignIn) {
    this.deviceId = deviceId;
    this.signIn = signIn;
  }

  setHandler(handler: (text: string) => void): void {
    this.handler = handler;
  }

  /** Sends when the socket is open; otherwise the frame is lost (the link's pings make up for it). */
  send(text: string): void {
    const ws = this.socket;
    if (ws && ws.readyState === WebSocket.OPEN) {
      try {
        ws.send(text);
      } catch {
        // closing under us: the close handler retries
      }
    }
  }

  /** Follows the stored sign-in: connects, reconnects with a new token, or stops. */
  sync(): void {
    const token = this.signIn.token() || null;
    if (token === this.token && (this.socket !== null || this.retry !== null)) return;
    this.token = token;
    this.close();
    if (token) this.connect();
  }

  close(): void {
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    const ws = this.socket;
    this.socket = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        // already closed
      }
    }
  }

  private connect(): void {
    this.retry = null;
    if (!this.token) return;
    let ws: WebSocket;
    try {
      ws = new WebSocket(relayUrl(this.token, this.deviceId));
    } catch {
      // A malformed address fails at once; treat it like a refused connection.
      this.scheduleRetry();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      if (ws === this.socket) this.attempt = 0;
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (ws === this.socket && typeof ev.data === "string") this.handler(ev.data);
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // nothing to close
      }
    };
    ws.onclose = () => {
      if (ws !== this.socket) return;
      this.socket = null;
      this.scheduleRetry();
    };
  }

  private scheduleRetry(): void {
    if (!this.token) return;
    const delay = RELAY_RETRY_DELAYS[Math.min(this.attempt, RELAY_RETRY_DELAYS.length - 1)];
    this.attempt += 1;
    this.retry = setTimeout(() => this.connect(), delay);
  }
}

const relays = new Map<string, RelayConnection>();

/** Gives a bus its relay transport, once per device id and page. */
export function attachRelay(bus: LinkBus, deviceId: string, signIn: RelaySignIn): void {
  if (typeof window === "undefined" || relays.has(deviceId)) return;
  const relay = new RelayConnection(deviceId, signIn);
  relays.set(deviceId, relay);
  bus.addRemote(relay);
  relay.sync();
  window.addEventListener("storage", (ev: StorageEvent) => {
    if (ev.key === signIn.storageKey) relay.sync();
  });
  window.addEventListener(signIn.event, () => relay.sync());
  window.addEventListener("online", () => relay.sync());
}
