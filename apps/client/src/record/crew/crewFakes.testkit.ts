// Test helpers for the crew: several crews on one in-memory link, storage
// stand-ins and a controllable clock.

import { Crew, type CrewDeps } from "./crew";

export type SentMessage = { type: string; to?: string; from: string; [field: string]: unknown };

export class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length(): number {
    return this.map.size;
  }
  clear(): void {
    this.map.clear();
  }
  getItem(key: string): string | null {
    return this.map.has(key) ? this.map.get(key)! : null;
  }
  key(i: number): string | null {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
}

export interface Node {
  id: string;
  crew: Crew;
  clock: { offset: number };
  session: MemoryStorage;
  local: MemoryStorage;
  recording: { on: boolean };
  navigations: string[];
  sent: SentMessage[];
}

/** Crews that hear each other through a queue of link messages. */
export class FakeNet {
  nodes = new Map<string, Node>();
  queue: SentMessage[] = [];
  /** Base clock every node reads, plus its own offset. */
  time = 1_700_000_000_000;
  /** When set, a message is handed here instead of being delivered. */
  tap: ((m: SentMessage) => boolean) | null = null;

  add(id: string, name = id, clockOffset = 0, session = new MemoryStorage(), local = new MemoryStorage()): Node {
    const crew = new Crew();
    const node: Node = {
      id,
      crew,
      clock: { offset: clockOffset },
      session,
      local,
      recording: { on: false },
      navigations: [],
      sent: [],
    };
    const deps: CrewDeps = {
      send: (m) => {
        const out = { ...m, from: id } as SentMessage;
        node.sent.push(out);
        this.queue.push(out);
      },
      device: () => ({ id, name, kind: "tablet", model: "", appVersion: "test" }),
      now: () => this.time + node.clock.offset,
      session: () => node.session,
      local: () => node.local,
      isRecording: () => node.recording.on,
    };
    this.nodes.set(id, node);
    crew.start(deps, (p) => node.navigations.push(p));
    return node;
  }

  /** Delivers queued messages (and the ones they cause) until quiet. */
  flush(): void {
    for (let guard = 0; this.queue.length > 0 && guard < 10_000; guard++) {
      const m = this.queue.shift()!;
      if (this.tap && this.tap(m)) continue;
      for (const n of this.nodes.values()) {
        if (n.id === m.from) continue;
        if (m.to && m.to !== n.id) continue;
        n.crew.handle(m as unknown as { type: string; from: string; to?: string });
      }
    }
  }

  stop(): void {
    for (const n of this.nodes.values()) n.crew.stop();
  }
}

// ---- peer connections ------------------------------------------------------

type Handler<E> = ((ev: E) => void) | null;

/** One end of an in-memory data channel; frames wait in `outbox` until drained. */
export class FakeChannel {
  readyState = "connecting";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  binaryType = "blob";
  onopen: Handler<unknown> = null;
  onclose: Handler<unknown> = null;
  onmessage: Handler<{ data: unknown }> = null;
  onbufferedamountlow: Handler<unknown> = null;
  other: FakeChannel | null = null;
  outbox: (string | ArrayBuffer)[] = [];
  /** Frames sent over the channel's life (copies), for checks. */
  log: (string | ArrayBuffer)[] = [];
  /** Delivers by itself on a macrotask when true. */
  auto = true;
  maxBuffered = 0;

  constructor(readonly label: string) {}

  send(sent: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    // A view goes out as a copy of just its bytes, as a real channel sends it.
    const data =
      typeof sent === "string" || sent instanceof ArrayBuffer
        ? sent
        : (new Uint8Array(sent.buffer, sent.byteOffset, sent.byteLength).slice().buffer as ArrayBuffer);
    const size = typeof data === "string" ? data.length : data.byteLength;
    this.outbox.push(data);
    this.log.push(typeof data === "string" ? data : data.slice(0));
    this.bufferedAmount += size;
    this.maxBuffered = Math.max(this.maxBuffered, this.bufferedAmount);
    if (this.auto) setImmediate(() => this.drain());
  }

  /** Hands up to `bytes` of queued frames to the other end. */
  drain(bytes = Infinity): void {
    let moved = 0;
    const before = this.bufferedAmount;
    while (this.outbox.length > 0 && moved < bytes && this.readyState === "open") {
      const data = this.outbox.shift()!;
      const size = typeof data === "string" ? data.length : data.byteLength;
      moved += size;
      this.bufferedAmount -= size;
      this.other?.onmessage?.({ data });
    }
    if (before > this.bufferedAmountLowThreshold && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
      this.onbufferedamountlow?.({});
    }
  }

  close(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.outbox = [];
    this.bufferedAmount = 0;
    const other = this.other;
    setImmediate(() => this.onclose?.({}));
    if (other && other.readyState !== "closed") other.close();
  }
}

const offers = new Map<string, FakePeer>();
let peerCount = 0;

/** An in-memory peer connection: an offer's text finds its maker, the answer opens the channel. */
export class FakePeer {
  connectionState = "new";
  onicecandidate: Handler<{ candidate: { toJSON(): RTCIceCandidateInit } | null }> = null;
  ondatachannel: Handler<{ channel: FakeChannel }> = null;
  onconnectionstatechange: Handler<unknown> = null;
  channel: FakeChannel | null = null;
  remote: FakePeer | null = null;
  candidates: RTCIceCandidateInit[] = [];
  readonly id = ++peerCount;

  constructor(readonly made: FakePeer[] = []) {
    made.push(this);
  }

  createDataChannel(label: string): FakeChannel {
    this.channel = new FakeChannel(label);
    return this.channel;
  }
  async createOffer() {
    return { type: "offer", sdp: "offer-" + this.id };
  }
  async createAnswer() {
    return { type: "answer", sdp: "answer-" + this.id };
  }
  async setLocalDescription(d: { type: string; sdp?: string }) {
    if (d.type === "offer") offers.set(d.sdp!, this);
    setImmediate(() => this.onicecandidate?.({ candidate: { toJSON: () => ({ candidate: "cand-" + this.id, sdpMid: "0" }) } }));
  }
  async setRemoteDescription(d: { type: string; sdp?: string }) {
    if (d.type === "offer") {
      this.remote = offers.get(d.sdp!) ?? null;
      if (this.remote) this.remote.remote = this;
    } else if (d.type === "answer" && this.remote && this.channel && this.connectionState !== "closed") {
      const mine = this.channel;
      const theirs = new FakeChannel(mine.label);
      mine.other = theirs;
      theirs.other = mine;
      const hub = this.remote;
      setImmediate(() => {
        if (hub.connectionState === "closed" || this.connectionState === "closed") return;
        hub.channel = theirs;
        hub.ondatachannel?.({ channel: theirs });
        mine.readyState = "open";
        theirs.readyState = "open";
        this.connectionState = hub.connectionState = "connected";
        theirs.onopen?.({});
        mine.onopen?.({});
      });
    }
  }
  async addIceCandidate(c: RTCIceCandidateInit) {
    this.candidates.push(c);
  }
  close(): void {
    this.connectionState = "closed";
    this.channel?.close();
  }
}
