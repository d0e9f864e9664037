// One page's link to its peers: the broadcast channel of the browser profile
// plus any relay transports, with pings, peer states and de-duplication.

import { isPairType, newMessageId, type LinkMessage, type LinkRole, type OutgoingLinkMessage } from "./messages";
import type { Device } from "./device";

export const LINK_CHANNEL = "norvela-link";
export const PING_INTERVAL_MS = 1000;
export const TICK_MS = 500;
export const RECONNECTING_AFTER_MS = 3000;
export const ATTEMPT_STEP_MS = 3000;
export const OFFLINE_AFTER_MS = 30000;
export const BACK_IN_SYNC_SHOWN_MS = 3000;
export const SEEN_MID_LIMIT = 2000;
export const SEEN_MID_KEEP = 1000;
/** Pages remembered under one peer id. */
export const BOOTS_KEPT = 8;

export type PeerState = "connected" | "reconnecting" | "offline";

export interface LinkPeer {
  id: string;
  name: string;
  state: PeerState;
  lastSeen: number;
  downSince: number | null;
  attempt: number;
  backInSync: { downMs: number; at: number } | null;
}

export interface LinkSnapshot {
  peers: Record<string, LinkPeer>;
  muted: boolean;
}

export const EMPTY_LINK_SNAPSHOT: LinkSnapshot = Object.freeze({
  peers: Object.freeze({}) as Record<string, LinkPeer>,
  muted: false,
});

/** A relay transport: text frames in and out (see relay.ts). */
export interface LinkTransport {
  setHandler(handler: (text: string) => void): void;
  send(text: string): void;
}

export interface RemotePeer {
  id: string;
  role: LinkRole;
  name: string;
  device?: Device;
}

export type LinkHandler = (message: LinkMessage) => void;
export type RemotePeerHandler = (peer: RemotePeer) => void;
export type ConnectHandler = (id: string, reconnected: boolean) => void;

function addTo<T>(set: Set<T>, item: T): () => void {
  set.add(item);
  return () => {
    set.delete(item);
  };
}

export class LinkBus {
  readonly role: LinkRole;
  readonly selfId: string;
  selfName: string;
  selfDevice: Device | undefined;

  private readonly allowed: () => string[];
  private channel: BroadcastChannel | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly handlers = new Set<LinkHandler>();
  private readonly listeners = new Set<() => void>();
  private readonly remotePeerHandlers = new Set<RemotePeerHandler>();
  private readonly connectHandlers = new Set<ConnectHandler>();
  private readonly peers = new Map<string, LinkPeer>();
  /** The pages heard under each peer's id, by the boot mark their pings carry, latest last. */
  private readonly boots = new Map<string, string[]>();
  /** This page's boot mark. */
  private readonly boot = newMessageId();
  private readonly remotes: LinkTransport[] = [];
  /** Further addresses of this page (a tab's crew address), beside the shared `selfId`. */
  private readonly addresses = new Set<string>();
  private seen = new Set<string>();
  private mutedUntil = 0;
  private lastPing = 0;
  private snapshot: LinkSnapshot = { peers: {}, muted: false };

  constructor(role: LinkRole, selfId: string, selfName: string, allowed: () => string[]) {
    this.role = role;
    this.selfId = selfId;
    this.selfName = selfName;
    this.allowed = allowed;
    if (typeof BroadcastChannel === "function") {
      this.channel = new BroadcastChannel(LINK_CHANNEL);
      this.channel.onmessage = (ev: MessageEvent) => this.receive(ev.data as LinkMessage);
      this.timer = setInterval(() => this.tick(), TICK_MS);
      this.tick();
    }
  }

  send(message: OutgoingLinkMessage): void {
    if (this.isMuted()) return;
    this.transmit(message);
  }

  sendRaw(message: OutgoingLinkMessage): void {
    this.transmit(message);
  }

  /**
   * Gives this page a further address of its own: messages sent to it are taken,
   * its own echoes dropped. Returns the gated sender whose messages come from it.
   */
  addAddress(address: string): (message: OutgoingLinkMessage) => void {
    if (address && address !== this.selfId) this.addresses.add(address);
    return (message) => {
      if (!this.isMuted()) this.transmit(message, address || this.selfId);
    };
  }

  private isOwn(id: unknown): boolean {
    return id === this.selfId || (typeof id === "string" && this.addresses.has(id));
  }

  transmit(message: OutgoingLinkMessage, from = this.selfId): void {
    // from and mid go last so a caller cannot choose them.
    const out = { ...message, from: this.isOwn(from) ? from : this.selfId, mid: newMessageId() } as LinkMessage;
    if (this.channel) {
      try {
        this.channel.postMessage(out);
      } catch {
        // A record that cannot be cloned is lost like any other message.
      }
    }
    if (this.remotes.length > 0) {
      let text: string;
      try {
        text = JSON.stringify(out);
      } catch {
        return;
      }
      for (const remote of this.remotes) remote.send(text);
    }
  }

  addRemote(transport: LinkTransport): void {
    this.remotes.push(transport);
    transport.setHandler((text) => {
      let message: LinkMessage;
      try {
        message = JSON.parse(text);
      } catch {
        return;
      }
      this.receive(message, true);
    });
  }

  setSelfDevice(device: Device | undefined): void {
    this.selfDevice = device;
  }

  on(handler: LinkHandler): () => void {
    return addTo(this.handlers, handler);
  }

  onRemotePeer(handler: RemotePeerHandler): () => void {
    return addTo(this.remotePeerHandlers, handler);
  }

  onConnect(handler: ConnectHandler): () => void {
    return addTo(this.connectHandlers, handler);
  }

  subscribe(listener: () => void): () => void {
    return addTo(this.listeners, listener);
  }

  getSnapshot = (): LinkSnapshot => this.snapshot;

  peer(id: string): LinkPeer | undefined {
    if (!id) return undefined;
    return this.peers.get(id);
  }

  isConnected(id: string): boolean {
    return this.peer(id)?.state === "connected";
  }

  isMuted(): boolean {
    return Date.now() < this.mutedUntil;
  }

  simulateDrop(ms: number): void {
    this.mutedUntil = Date.now() + ms;
    this.publish();
  }

  retryNow(): void {
    for (const p of this.peers.values()) {
      if (p.state !== "connected") p.attempt += 1;
    }
    this.ping();
    this.publish();
  }

  forget(id: string): void {
    this.peers.delete(id);
    this.boots.delete(id);
    this.publish();
  }

  destroy(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (this.channel) {
      this.channel.onmessage = null;
      this.channel.close();
    }
    this.channel = null;
  }

  private ping(): void {
    if (this.isMuted()) return;
    this.transmit({ type: "ping", role: this.role, name: this.selfName, device: this.selfDevice, boot: this.boot });
  }

  /** Runs every 500 ms: pings and ages the peers. */
  tick(): void {
    const now = Date.now();
    if (now - this.lastPing >= PING_INTERVAL_MS) {
      this.lastPing = now;
      this.ping();
    }
    const allowed = this.allowed();
    let changed = false;
    for (const [id, p] of [...this.peers]) {
      if (!allowed.includes(id)) {
        this.peers.delete(id);
        this.boots.delete(id);
        changed = true;
        continue;
      }
      if (p.state === "connected") {
        if (now - p.lastSeen > RECONNECTING_AFTER_MS) {
          p.state = "reconnecting";
          p.downSince = p.lastSeen;
          p.attempt = 1;
          p.backInSync = null;
          changed = true;
        }
      } else if (p.state === "reconnecting") {
        const down = p.downSince ?? p.lastSeen;
        const attempt = 1 + Math.floor((now - down - RECONNECTING_AFTER_MS) / ATTEMPT_STEP_MS);
        if (attempt > p.attempt) {
          p.attempt = attempt;
          changed = true;
        }
        if (now - down > OFFLINE_AFTER_MS) {
          p.state = "offline";
          changed = true;
        }
      }
      if (p.backInSync && now - p.backInSync.at > BACK_IN_SYNC_SHOWN_MS) {
        p.backInSync = null;
        changed = true;
      }
    }
    if (this.isMuted() !== this.snapshot.muted) changed = true;
    if (changed) this.publish();
  }

  receive(message: LinkMessage | null | undefined, relayed = false): void {
    if (!message || typeof message !== "object") return;
    if (this.isOwn(message.from)) return;
    if (message.to && !this.isOwn(message.to)) return;
    if (message.mid) {
      if (this.seen.has(message.mid)) return;
      this.seen.add(message.mid);
      if (this.seen.size > SEEN_MID_LIMIT) this.seen = new Set([...this.seen].slice(-SEEN_MID_KEEP));
    }
    const type = typeof message.type === "string" ? message.type : "";
    if (this.isMuted() && !isPairType(type)) return;
    if (message.type === "ping") {
      if (message.role === this.role) return;
      if (typeof message.from !== "string" || !message.from) return;
      if (relayed && !this.allowed().includes(message.from)) {
        const info: RemotePeer = { id: message.from, role: message.role, name: message.name, device: message.device };
        for (const h of [...this.remotePeerHandlers]) h(info);
      }
      // A handler may just have allowed the sender.
      if (!this.allowed().includes(message.from)) return;
      const restarted = this.restarted(message.from, message.boot);
      const connected = this.seenPeer(message.from, typeof message.name === "string" ? message.name : undefined);
      // A page that started again within the silence a reconnection needs (a reload) is a
      // new connection all the same: what the connect handlers send, its old page had.
      if (restarted && !connected) for (const h of [...this.connectHandlers]) h(message.from, false);
      return;
    }
    if (!isPairType(type) && this.allowed().includes(message.from)) this.seenPeer(message.from);
    for (const h of [...this.handlers]) h(message);
  }

  /**
   * Notes the page a peer's ping came from; true for a page not heard before from a peer
   * already known. Several pages may share one id (two tabs of a reader): each is new once.
   */
  private restarted(id: string, boot: unknown): boolean {
    if (typeof boot !== "string" || !boot) return false;
    const known = this.boots.get(id);
    if (!known) {
      this.boots.set(id, [boot]);
      return false;
    }
    if (known.includes(boot)) return false;
    known.push(boot);
    if (known.length > BOOTS_KEPT) known.shift();
    return true;
  }

  /** Marks a peer seen; true when that connected it (and the connect handlers heard so). */
  private seenPeer(id: string, name?: string): boolean {
    if (!id) return false;
    const now = Date.now();
    const p = this.peers.get(id);
    if (!p) {
      this.peers.set(id, {
        id,
        name: name ?? "",
        state: "connected",
        lastSeen: now,
        downSince: null,
        attempt: 0,
        backInSync: null,
      });
      this.publish();
      for (const h of [...this.connectHandlers]) h(id, false);
      return true;
    }
    p.lastSeen = now;
    if (name !== undefined) p.name = name;
    if (p.state === "connected") return false;
    p.backInSync = { downMs: p.downSince === null ? 0 : now - p.downSince, at: now };
    p.state = "connected";
    p.downSince = null;
    p.attempt = 0;
    this.publish();
    for (const h of [...this.connectHandlers]) h(id, true);
    return true;
  }

  private publish(): void {
    const peers: Record<string, LinkPeer> = {};
    for (const [id, p] of this.peers) {
      peers[id] = { ...p, backInSync: p.backInSync ? { ...p.backInSync } : null };
    }
    this.snapshot = { peers, muted: this.isMuted() };
    for (const l of [...this.listeners]) l();
  }
}
