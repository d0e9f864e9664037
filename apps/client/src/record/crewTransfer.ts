// Moves a crew camera's video to the hub over a peer-to-peer data channel while
// it records, resumes after drops, and attaches finished videos to the hub's take.

import type { Crew } from "./crew";
import { orderedWrites, type OrderedWrites } from "./orderedWrites";
import {
  angleFileId,
  assembleChunks,
  deleteStudioFile,
  getStudioFile,
  getTake,
  putChunks,
  putStudioFile,
  putTake,
  type Angle,
  type AngleSync,
  type Take,
} from "./studioDb";

export const TRANSFER_SLICE_BYTES = 60 * 1024;
export const TRANSFER_BUFFER_CAP = 4 * 1024 * 1024;
export const TRANSFER_LOW_BUFFER = 1024 * 1024;
/**
 * A new connection opens gently: its first bytes go under a small window, then
 * it drains and rests a moment before the full window. A full window queued on
 * a fresh connection floods it, and it then stalls for half a second at a time.
 */
export const TRANSFER_OPENING_BYTES = 2 * 1024 * 1024;
export const TRANSFER_OPENING_CAP = 512 * 1024;
export const TRANSFER_OPENING_LOW = 128 * 1024;
export const TRANSFER_OPENING_REST_MS = 200;
export const TRANSFER_RETRY_MS = 3000;
export const TRANSFER_MAX_RETRIES = 60;
export const HUB_BATCH_BYTES = 1024 * 1024;
/** Most bytes of its latest stored chunks the hub keeps in the page, so the join needn't read them back. */
export const HUB_IN_PAGE_BYTES = 64 * 1024 * 1024;
export const ORPHAN_MS = 90_000;
export const ATTACH_WINDOW_MS = 15_000;
export const TAKE_CHANNEL = "take";
/** How often a sending camera checks that its connection is getting anywhere. */
export const TRANSFER_WATCH_MS = 1000;
/** A connection that has not been answered "have", or whose send buffer has not moved, for this long counts as failed. */
export const TRANSFER_STALL_MS = 15_000;

export const NO_SPACE_TEXT = "wasn’t added: this device ran out of space for its video.";
export const NOT_ADDED_PREFIX = "wasn’t added. ";
export const STILL_SAVED_TEXT = "Its video is still saved on the device that filmed it.";
export const NOT_ARRIVED_TEXT = "The other camera’s video didn’t arrive.";
export const ORPHAN_TEXT =
  "wasn’t added: there was no take on this device to add it to. Turn on Record or Screen here next time. Its video is still saved on the device that filmed it.";

/** The one STUN server, fixed when the page is built; an empty setting means none (tests). */
export const STUN_URL: string = (import.meta.env.VITE_CREW_STUN ?? "stun:stun.l.google.com:19302").trim();

export function iceServers(): RTCIceServer[] {
  return STUN_URL ? [{ urls: STUN_URL }] : [];
}

export type CrewSignal = { sdp: { type: "offer" | "answer"; sdp: string } } | { candidate: RTCIceCandidateInit };

/** The text frames on the "take" channel; binary frames carry the video's bytes. */
export type TakeTransferMessage =
  | { t: "hello"; id: string; camera: number; mime: string; createdAt: number }
  | { t: "have"; bytes: number }
  | { t: "done"; total: number; meta: { width: number; height: number; duration: number } | null }
  | { t: "ok" };

/** Steps of a transfer, as `onStep` hears of them. */
export type TransferStep =
  | "read"
  | "readDone"
  | "full"
  | "drained"
  | "sentAll"
  | "okHeard"
  | "hello"
  | "firstFrame"
  | "write"
  | "written"
  | "doneHeard"
  | "flushed"
  | "joined"
  | "okSent";

type ArrivalFields = Partial<{ state: "receiving" | "adding" | "added" | "failed"; bytes: number; message: string }>;

const frame = (message: TakeTransferMessage): string => JSON.stringify(message);

/** What the transfer needs of a data channel. */
export interface ChannelLike {
  readyState: string;
  bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onbufferedamountlow: ((ev: unknown) => void) | null;
  send(data: string | ArrayBuffer): void;
  close(): void;
}

/** What the transfer needs of a peer connection. */
export interface PeerLike {
  connectionState: string;
  onicecandidate: ((ev: { candidate: { toJSON(): RTCIceCandidateInit } | null }) => void) | null;
  ondatachannel: ((ev: { channel: ChannelLike }) => void) | null;
  onconnectionstatechange: ((ev: unknown) => void) | null;
  createDataChannel(label: string, init: { ordered: boolean }): ChannelLike;
  createOffer(): Promise<{ type: string; sdp?: string }>;
  createAnswer(): Promise<{ type: string; sdp?: string }>;
  setLocalDescription(d: { type: string; sdp?: string }): Promise<void>;
  setRemoteDescription(d: { type: string; sdp?: string }): Promise<void>;
  addIceCandidate(c: RTCIceCandidateInit): Promise<void>;
  close(): void;
}

export interface TransferDeps {
  makePeer(): PeerLike;
  /** A recording's sound as mono samples with their rate, or null. */
  sound(blob: Blob): Promise<{ samples: Float32Array; rate: number } | null>;
}

interface Outgoing {
  hub: string;
  takeId: string;
  camera: number;
  mime: string;
  createdAt: number;
  slices: Blob[];
  starts: number[];
  recorded: number;
  sent: number;
  total: number | null;
  meta: { width: number; height: number; duration: number } | null;
  pc: PeerLike | null;
  ch: ChannelLike | null;
  ready: boolean;
  pumping: boolean;
  doneSent: boolean;
  retries: number;
  retryTimer: ReturnType<typeof setTimeout> | null;
  /** Slice bytes being read, by slice index: the one being sent and up to a send window beyond it. */
  reads: Map<number, Promise<ArrayBuffer>>;
  /** The read slice being sent. */
  cache: { k: number; buf: ArrayBuffer } | null;
  /** When the current connection was made, and when its buffer or count last moved. */
  connectedAt: number;
  movedAt: number;
  /** Bytes sent by the end of the current connection's opening, and whether its full window is open. */
  openingUntil: number;
  widened: boolean;
  restTimer: ReturnType<typeof setTimeout> | null;
  lastBuffered: number;
  lastSent: number;
  watch: ReturnType<typeof setInterval> | null;
}

interface Incoming {
  key: string;
  from: string;
  camera: number;
  mime: string;
  createdAt: number;
  helloAt: number;
  fileId: string;
  bytes: number;
  nextChunk: number;
  pending: ArrayBuffer[];
  pendingBytes: number;
  writes: OrderedWrites;
  /** The latest chunks queued for storage, by number, as made here from the received bytes. */
  inPage: Map<number, Blob>;
  inPageBytes: number;
  /** A "done" is being stored; a repeated one waits for it. */
  finishing: boolean;
  /** The channel that said "hello" last: the "ok" goes there. */
  channel: ChannelLike | null;
  meta: { width?: number; height?: number; duration?: number } | null;
  done: boolean;
  attached: boolean;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** Only camera video becomes an angle; anything else a device announces is refused. */
export function isVideoType(mime: string): boolean {
  return /^video\/[a-z0-9.+-]+(\s*;.*)?$/i.test(mime.trim());
}

/** The clock offset of a camera video: take time t is the video's t + offset. */
export function clockOffset(takeCreatedAt: number, cameraCreatedAt: number, delta: number): number {
  return Math.round((takeCreatedAt - (cameraCreatedAt - delta)) / 10) / 100 + 0;
}

export class CrewTransfer {
  private out: Outgoing | null = null;
  private incoming = new Map<string, Incoming>();
  private peers = new Map<string, PeerLike>();
  private signalChains = new Map<string, Promise<void>>();
  /** Videos that failed at this hub: a repeated "hello" for one is not taken again. */
  private refused = new Set<string>();
  private hubTake: Take | null = null;
  private attaching = false;
  private attachAgain = false;
  private orphanTimers = new Set<ReturnType<typeof setTimeout>>();
  /** Told of each step of a transfer as it happens, for timing (benchmarks). */
  onStep: ((step: TransferStep) => void) | null = null;

  constructor(
    private readonly crew: Crew,
    private readonly deps: TransferDeps,
  ) {}

  private now(): number {
    return this.crew.now();
  }

  private signal(to: string, signal: CrewSignal): void {
    this.crew.deps?.send({ type: "crew-rtc", to, signal });
  }

  // ---- camera side ---------------------------------------------------------

  start(take: Take): void {
    this.cancelOutgoing();
    const session = this.crew.state.session;
    if (!session || session.camera === null || take.screen) return;
    this.out = {
      hub: session.hub.id,
      takeId: take.id,
      camera: session.camera,
      mime: take.mime,
      createdAt: take.createdAt,
      slices: [],
      starts: [],
      recorded: 0,
      sent: 0,
      total: null,
      meta: null,
      pc: null,
      ch: null,
      ready: false,
      pumping: false,
      doneSent: false,
      retries: 0,
      retryTimer: null,
      reads: new Map(),
      cache: null,
      connectedAt: 0,
      movedAt: 0,
      openingUntil: 0,
      widened: false,
      restTimer: null,
      lastBuffered: 0,
      lastSent: 0,
      watch: null,
    };
    this.crew.patch({ sending: { sent: 0, total: null, done: false } });
    const o = this.out;
    o.watch = setInterval(() => this.watch(o), TRANSFER_WATCH_MS);
    this.connect(o);
  }

  chunk(blob: Blob): void {
    const o = this.out;
    if (!o || o.total !== null || blob.size === 0) return;
    o.starts.push(o.recorded);
    o.slices.push(blob);
    o.recorded += blob.size;
    void this.pump(o);
  }

  finishTakeSend(take: Take): void {
    const o = this.out;
    if (!o || o.takeId !== take.id) return;
    o.total = o.recorded;
    o.meta = { width: take.width, height: take.height, duration: take.duration };
    void this.pump(o);
  }

  /** The outgoing transfer's progress, for tests and benchmarks. */
  outgoing(): { takeId: string; sent: number; recorded: number; retries: number; ready: boolean } | null {
    const o = this.out;
    return o ? { takeId: o.takeId, sent: o.sent, recorded: o.recorded, retries: o.retries, ready: o.ready } : null;
  }

  private cancelOutgoing(): void {
    const o = this.out;
    if (!o) return;
    this.out = null;
    this.endOutgoing(o);
  }

  private endOutgoing(o: Outgoing): void {
    if (o.retryTimer) clearTimeout(o.retryTimer);
    o.retryTimer = null;
    if (o.restTimer) clearTimeout(o.restTimer);
    o.restTimer = null;
    if (o.watch) clearInterval(o.watch);
    o.watch = null;
    o.reads.clear();
    o.cache = null;
    closeQuietly(o);
  }

  /**
   * A connection whose set-up was lost on the link, or whose buffer stopped
   * draining, raises no event of its own: count it as failed so the retry runs.
   * A missed low-buffer event only needs the pump started again.
   */
  private watch(o: Outgoing): void {
    if (this.out !== o || o.retryTimer) return;
    const now = this.now();
    const ch = o.ch;
    if (!o.ready) {
      if (now - o.connectedAt >= TRANSFER_STALL_MS) this.retry(o);
      return;
    }
    if (!ch || ch.readyState !== "open") return;
    const buffered = ch.bufferedAmount;
    if (buffered !== o.lastBuffered || o.sent !== o.lastSent || buffered === 0) {
      o.lastBuffered = buffered;
      o.lastSent = o.sent;
      o.movedAt = now;
    } else if (now - o.movedAt >= TRANSFER_STALL_MS) {
      this.retry(o);
      return;
    }
    if (!o.pumping && buffered < TRANSFER_BUFFER_CAP && (o.sent < o.recorded || (o.total !== null && !o.doneSent))) {
      void this.pump(o);
    }
  }

  private connect(o: Outgoing): void {
    let pc: PeerLike;
    try {
      pc = this.deps.makePeer();
    } catch {
      this.retry(o);
      return;
    }
    o.pc = pc;
    o.connectedAt = o.movedAt = this.now();
    const ch = pc.createDataChannel(TAKE_CHANNEL, { ordered: true });
    o.ch = ch;
    ch.binaryType = "arraybuffer";
    ch.bufferedAmountLowThreshold = TRANSFER_LOW_BUFFER;
    pc.onicecandidate = (ev) => {
      if (ev.candidate && this.out === o && o.pc === pc) this.signal(o.hub, { candidate: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === "failed" && o.pc === pc) this.retry(o);
    };
    ch.onopen = () => {
      if (this.out !== o || o.ch !== ch) return;
      ch.send(frame({ t: "hello", id: o.takeId, camera: o.camera, mime: o.mime, createdAt: o.createdAt }));
    };
    ch.onbufferedamountlow = () => {
      this.onStep?.("drained");
      void this.pump(o);
    };
    ch.onclose = () => {
      if (o.ch === ch) this.retry(o);
    };
    ch.onmessage = (ev) => {
      if (this.out !== o || o.ch !== ch || typeof ev.data !== "string") return;
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!isObj(msg)) return;
      if (msg.t === "have" && isNum(msg.bytes)) {
        o.sent = Math.max(0, Math.min(msg.bytes, o.recorded));
        o.openingUntil = o.sent + TRANSFER_OPENING_BYTES;
        o.widened = false;
        if (o.restTimer) clearTimeout(o.restTimer);
        o.restTimer = null;
        ch.bufferedAmountLowThreshold = TRANSFER_OPENING_LOW;
        // A hub that holds less than was "done" needs the end again.
        o.doneSent = false;
        o.ready = true;
        o.retries = 0;
        o.movedAt = this.now();
        void this.pump(o);
      } else if (msg.t === "ok") {
        this.onStep?.("okHeard");
        const size = o.total ?? o.recorded;
        this.crew.patch({ sending: { sent: size, total: size, done: true } });
        this.out = null;
        this.endOutgoing(o);
      }
    };
    (async () => {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (this.out !== o || o.pc !== pc) return;
      this.signal(o.hub, { sdp: { type: "offer", sdp: offer.sdp ?? "" } });
    })().catch(() => {
      if (o.pc === pc) this.retry(o);
    });
  }

  private retry(o: Outgoing): void {
    if (this.out !== o || o.retryTimer) return;
    o.ready = false;
    o.retries += 1;
    if (o.retries > TRANSFER_MAX_RETRIES) {
      this.cancelOutgoing();
      return;
    }
    o.retryTimer = setTimeout(() => {
      o.retryTimer = null;
      if (this.out !== o) return;
      closeQuietly(o);
      this.connect(o);
    }, TRANSFER_RETRY_MS);
  }

  private async pump(o: Outgoing): Promise<void> {
    if (o.pumping || !o.ready) return;
    o.pumping = true;
    try {
      for (;;) {
        const ch = o.ch;
        if (this.out !== o || !ch || ch.readyState !== "open" || !o.ready) break;
        if (o.sent >= o.recorded) break;
        if (!o.widened && o.sent >= o.openingUntil) {
          // The opening is out: once it has drained, rest, then open the full window.
          if (ch.bufferedAmount > 0) ch.bufferedAmountLowThreshold = 0;
          else if (!o.restTimer) {
            o.restTimer = setTimeout(() => {
              o.restTimer = null;
              if (this.out !== o || o.ch !== ch) return;
              o.widened = true;
              ch.bufferedAmountLowThreshold = TRANSFER_LOW_BUFFER;
              void this.pump(o);
            }, TRANSFER_OPENING_REST_MS);
          }
          break;
        }
        if (ch.bufferedAmount >= (o.widened ? TRANSFER_BUFFER_CAP : TRANSFER_OPENING_CAP)) {
          this.onStep?.("full");
          break;
        }
        const k = sliceAt(o.starts, o.sent);
        const offset = o.sent - o.starts[k];
        if (!o.cache || o.cache.k !== k) {
          this.onStep?.("read");
          const buf = await this.readSlice(o, k);
          this.onStep?.("readDone");
          o.cache = { k, buf };
          continue;
        }
        const buf = o.cache.buf;
        const end = Math.min(buf.byteLength, offset + TRANSFER_SLICE_BYTES);
        ch.send(new Uint8Array(buf, offset, end - offset) as unknown as ArrayBuffer);
        o.sent = o.starts[k] + end;
      }
      if (this.out === o) {
        this.crew.patch({ sending: { sent: o.sent, total: o.total, done: false } });
        const ch = o.ch;
        if (o.total !== null && o.sent >= o.total && !o.doneSent && ch && ch.readyState === "open" && o.ready) {
          o.doneSent = true;
          this.onStep?.("sentAll");
          ch.send(frame({ t: "done", total: o.total, meta: o.meta }));
        }
      }
    } catch {
      // A channel that failed mid-send closes, and the retry picks it up.
    } finally {
      o.pumping = false;
    }
  }

  /**
   * Slice k's bytes. The slices after it are read meanwhile, up to a send window's
   * worth, so sending never waits on storage.
   */
  private readSlice(o: Outgoing, k: number): Promise<ArrayBuffer> {
    let last = k;
    for (let ahead = 0; last + 1 < o.slices.length && ahead < TRANSFER_BUFFER_CAP;) ahead += o.slices[++last].size;
    for (const i of o.reads.keys()) if (i < k || i > last) o.reads.delete(i);
    const read = (i: number) => {
      let p = o.reads.get(i);
      if (!p) {
        p = o.slices[i].arrayBuffer();
        // A failed read is tried again when it is next needed.
        p.catch(() => o.reads.delete(i));
        o.reads.set(i, p);
      }
      return p;
    };
    const now = read(k);
    for (let i = k + 1; i <= last; i++) void read(i).catch(() => {});
    return now;
  }

  // ---- signals -------------------------------------------------------------

  /** Each sender's signals are handled strictly one after another. */
  handleSignal(from: string, signal: unknown): Promise<void> {
    const prev = this.signalChains.get(from) ?? Promise.resolve();
    const next = prev.then(() => this.applySignal(from, signal)).catch(() => {});
    this.signalChains.set(from, next);
    return next;
  }

  private async applySignal(from: string, raw: unknown): Promise<void> {
    if (!isObj(raw)) return;
    const o = this.out;
    if (o && o.hub === from) {
      const pc = o.pc;
      if (!pc) return;
      if (isObj(raw.sdp) && raw.sdp.type === "answer" && typeof raw.sdp.sdp === "string") {
        await pc.setRemoteDescription({ type: "answer", sdp: raw.sdp.sdp }).catch(() => {});
      } else if (isObj(raw.candidate)) {
        await pc.addIceCandidate(raw.candidate as RTCIceCandidateInit).catch(() => {});
      }
      return;
    }
    // Hub side: only a device this hub gave a camera to may open a connection.
    if (this.crew.state.session || this.crew.state.roles[from] !== "camera") return;
    if (isObj(raw.sdp) && raw.sdp.type === "offer" && typeof raw.sdp.sdp === "string") {
      this.peers.get(from)?.close();
      const pc = this.deps.makePeer();
      this.peers.set(from, pc);
      pc.onicecandidate = (ev) => {
        if (ev.candidate && this.peers.get(from) === pc) this.signal(from, { candidate: ev.candidate.toJSON() });
      };
      pc.ondatachannel = (ev) => this.accept(from, pc, ev.channel);
      await pc.setRemoteDescription({ type: "offer", sdp: raw.sdp.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      this.signal(from, { sdp: { type: "answer", sdp: answer.sdp ?? "" } });
    } else if (isObj(raw.candidate)) {
      await this.peers
        .get(from)
        ?.addIceCandidate(raw.candidate as RTCIceCandidateInit)
        .catch(() => {});
    }
  }

  /** Closes the hub's connection from one sender (the camera reconnects by itself). */
  dropPeer(from: string): void {
    const pc = this.peers.get(from);
    this.peers.delete(from);
    pc?.close();
  }

  // ---- hub side ------------------------------------------------------------

  private accept(from: string, pc: PeerLike, ch: ChannelLike): void {
    ch.binaryType = "arraybuffer";
    let inc: Incoming | null = null;
    const live = () => this.peers.get(from) === pc;
    ch.onmessage = (ev) => {
      if (!live()) return;
      const data = ev.data;
      if (typeof data === "string") {
        let msg: unknown;
        try {
          msg = JSON.parse(data);
        } catch {
          return;
        }
        if (!isObj(msg)) return;
        if (msg.t === "hello" && typeof msg.id === "string" && msg.id) {
          this.onStep?.("hello");
          inc = this.hello(from, msg);
          if (!inc) return this.dropPeer(from);
          inc.channel = ch;
          ch.send(frame({ t: "have", bytes: inc.bytes }));
        } else if (msg.t === "done" && inc) {
          this.onStep?.("doneHeard");
          if (inc.done) ch.send(frame({ t: "ok" }));
          else if (!inc.finishing) void this.finishIncoming(inc, msg, ch);
        }
        return;
      }
      if (!inc || inc.done || inc.finishing) return;
      const buf = data instanceof ArrayBuffer ? data : ArrayBuffer.isView(data) ? copyView(data) : null;
      if (!buf) return;
      if (inc.bytes === 0) this.onStep?.("firstFrame");
      inc.pending.push(buf);
      inc.pendingBytes += buf.byteLength;
      inc.bytes += buf.byteLength;
      if (inc.pendingBytes >= HUB_BATCH_BYTES && !this.flush(inc)) {
        // Storage has held back too much: stop here; the camera resumes from the count.
        inc = null;
        this.dropPeer(from);
      }
    };
  }

  private hello(from: string, msg: Record<string, unknown>): Incoming | null {
    const key = from + ":" + String(msg.id);
    let inc = this.incoming.get(key);
    if (this.refused.has(key)) return null;
    if (!inc) {
      const now = this.now();
      const mime = typeof msg.mime === "string" && msg.mime ? msg.mime : "video/mp4";
      if (!isVideoType(mime)) {
        this.refused.add(key);
        this.arrivalOf(key, from, isNum(msg.camera) ? msg.camera : 2, {
          state: "failed",
          bytes: 0,
          message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
        });
        return null;
      }
      const fileId = "crew:" + key;
      inc = {
        key,
        from,
        camera: isNum(msg.camera) ? msg.camera : 2,
        mime,
        createdAt: isNum(msg.createdAt) ? msg.createdAt : now,
        helloAt: now,
        fileId,
        bytes: 0,
        nextChunk: 0,
        pending: [],
        pendingBytes: 0,
        writes: orderedWrites(async (chunks) => {
          this.onStep?.("write");
          try {
            // The camera keeps its take until "ok", and "ok" waits for the joined file's own commit.
            await putChunks(fileId, chunks, "relaxed");
          } finally {
            this.onStep?.("written");
          }
        }),
        inPage: new Map(),
        inPageBytes: 0,
        finishing: false,
        channel: null,
        meta: null,
        done: false,
        attached: false,
      };
      this.incoming.set(key, inc);
    }
    this.arrival(inc, { state: inc.attached ? "added" : "receiving", bytes: inc.bytes });
    return inc;
  }

  /** Queues the pending frames as the next chunk; false when storage holds back too much to take them. */
  private flush(inc: Incoming): boolean {
    if (inc.pending.length === 0) return true;
    const blob = new Blob(inc.pending, { type: inc.mime });
    const size = inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
    if (!inc.writes.push(inc.nextChunk, blob)) {
      inc.bytes -= size;
      return false;
    }
    inc.inPage.set(inc.nextChunk, blob);
    inc.inPageBytes += blob.size;
    // Oldest first (a map keeps the order chunks were added in).
    for (const [n, kept] of inc.inPage) {
      if (inc.inPageBytes <= HUB_IN_PAGE_BYTES) break;
      inc.inPage.delete(n);
      inc.inPageBytes -= kept.size;
    }
    inc.nextChunk += 1;
    if (!inc.done) this.arrival(inc, { bytes: inc.bytes });
    return true;
  }

  private async finishIncoming(inc: Incoming, msg: Record<string, unknown>, ch: ChannelLike): Promise<void> {
    const meta = isObj(msg.meta) ? msg.meta : null;
    inc.meta = meta
      ? {
          width: isNum(meta.width) ? meta.width : undefined,
          height: isNum(meta.height) ? meta.height : undefined,
          duration: isNum(meta.duration) ? meta.duration : undefined,
        }
      : null;
    const total = msg.total;
    inc.finishing = true;
    try {
      if (!this.flush(inc) || !(await inc.writes.flush())) return this.failIncoming(inc, NO_SPACE_TEXT);
      this.onStep?.("flushed");
      // What was stored must be exactly what the camera says it filmed.
      if (!isNum(total) || total !== inc.bytes) return this.failIncoming(inc, NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT);
      let blob: Blob;
      try {
        blob = await assembleChunks(inc.fileId, inc.mime, inc.inPage);
      } catch {
        return this.failIncoming(inc, NO_SPACE_TEXT);
      }
      this.onStep?.("joined");
      if (blob.size !== total) return this.failIncoming(inc, NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT);
    } finally {
      inc.finishing = false;
      inc.inPage.clear();
      inc.inPageBytes = 0;
    }
    inc.done = true;
    this.arrival(inc, { bytes: inc.bytes });
    try {
      // The camera may have reconnected while this was stored.
      (inc.channel ?? ch).send(frame({ t: "ok" }));
      this.onStep?.("okSent");
    } catch {
      // The camera asks again on its next connection.
    }
    const timer = setTimeout(() => {
      this.orphanTimers.delete(timer);
      void this.orphan(inc);
    }, ORPHAN_MS);
    this.orphanTimers.add(timer);
    void this.attachLoop();
  }

  /** The video can't become an angle: forget it, drop what was staged, and say why. */
  private async failIncoming(inc: Incoming, message: string): Promise<void> {
    inc.writes.close();
    inc.pending = [];
    inc.inPage.clear();
    inc.inPageBytes = 0;
    if (this.incoming.get(inc.key) === inc) this.incoming.delete(inc.key);
    this.refused.add(inc.key);
    this.arrival(inc, { state: "failed", message });
    // Joining then deleting clears both the chunks and any file; if storage refuses even that, they stay.
    await assembleChunks(inc.fileId, inc.mime)
      .then(() => deleteStudioFile(inc.fileId))
      .catch(() => {});
  }

  private arrival(inc: Incoming, fields: ArrivalFields): void {
    this.arrivalOf(inc.key, inc.from, inc.camera, { bytes: inc.bytes, ...fields });
  }

  private arrivalOf(key: string, from: string, camera: number, fields: ArrivalFields): void {
    const list = this.crew.state.arrivals;
    const old = list.find((a) => a.key === key);
    const base = old ?? { key, from, camera, state: "receiving" as const, bytes: fields.bytes ?? 0 };
    const next = { ...base, ...fields };
    this.crew.patch({ arrivals: [...list.filter((a) => a.key !== key), next] });
  }

  attachArrivals(take: Take): void {
    if (this.crew.state.session) return;
    this.hubTake = take;
    void this.attachLoop();
  }

  /** Resolves when no attach run is going on. */
  async attachLoop(): Promise<void> {
    if (this.attaching) {
      // A video that finished during a run gets its own pass afterwards.
      this.attachAgain = true;
      return;
    }
    this.attaching = true;
    try {
      do {
        this.attachAgain = false;
        for (const inc of [...this.incoming.values()]) {
          const take = this.hubTake;
          if (!take || !inc.done || inc.attached) continue;
          if (inc.helloAt < take.createdAt - ATTACH_WINDOW_MS) continue;
          inc.attached = true;
          this.arrival(inc, { state: "adding" });
          try {
            await this.attach(inc, take);
            this.arrival(inc, { state: "added" });
          } catch (err) {
            const message = err instanceof Error && err.message ? err.message : STILL_SAVED_TEXT;
            this.arrival(inc, { state: "failed", message: NOT_ADDED_PREFIX + message });
          }
        }
      } while (this.attachAgain);
    } finally {
      this.attaching = false;
    }
  }

  private async attach(inc: Incoming, take: Take): Promise<void> {
    const staged = await getStudioFile(inc.fileId);
    if (!staged) throw new Error(NOT_ARRIVED_TEXT);
    const angleId = crypto.randomUUID();
    const blob = staged.blob;
    await putStudioFile({ id: angleFileId(take.id, angleId), name: "camera-" + inc.camera, type: inc.mime, blob });
    await deleteStudioFile(inc.fileId).catch(() => {});
    this.incoming.delete(inc.key);

    let offset = 0;
    let synced: AngleSync = "none";
    try {
      const main = await getStudioFile(take.id);
      if (main) {
        const [a, b] = await Promise.all([this.deps.sound(main.blob), this.deps.sound(blob)]);
        if (a && b) {
          // Lining up is needed only at the hub after a take, so it loads then.
          const { alignBySound } = await import("./align");
          const found = alignBySound(a.samples, a.rate, b.samples, b.rate);
          if (found) {
            offset = found.offset;
            synced = "sound";
          }
        }
      }
    } catch {
      offset = 0;
      synced = "none";
    }
    const device = this.crew.state.devices[inc.from];
    if (synced === "none" && device && device.clockDelta !== null) {
      offset = clockOffset(take.createdAt, inc.createdAt, device.clockDelta);
      synced = "clock";
    }
    const meta = inc.meta ?? {};
    const angle: Angle = {
      id: angleId,
      name: device?.name || "Camera " + inc.camera,
      mime: inc.mime,
      width: meta.width ?? 1280,
      height: meta.height ?? 720,
      size: blob.size,
      duration: meta.duration ?? take.duration,
      offset,
      synced,
      camera: inc.camera,
    };
    const fresh = (await getTake(take.id)) ?? take;
    const angles = [...(fresh.angles ?? []), angle].sort(
      (x, y) => (x.camera ?? Number.POSITIVE_INFINITY) - (y.camera ?? Number.POSITIVE_INFINITY),
    );
    const saved = { ...fresh, angles };
    await putTake(saved);
    if (this.hubTake && this.hubTake.id === take.id) this.hubTake = saved;
  }

  private async orphan(inc: Incoming): Promise<void> {
    if (inc.attached || this.incoming.get(inc.key) !== inc) return;
    this.incoming.delete(inc.key);
    await deleteStudioFile(inc.fileId).catch(() => {});
    this.arrival(inc, { state: "failed", message: ORPHAN_TEXT });
  }

  stop(): void {
    this.cancelOutgoing();
    for (const pc of this.peers.values()) pc.close();
    this.peers.clear();
    for (const t of this.orphanTimers) clearTimeout(t);
    this.orphanTimers.clear();
    for (const inc of this.incoming.values()) inc.writes.close();
    this.incoming.clear();
    this.refused.clear();
    this.signalChains.clear();
    this.hubTake = null;
  }
}

function closeQuietly(o: Outgoing): void {
  const ch = o.ch;
  const pc = o.pc;
  o.ch = null;
  o.pc = null;
  try {
    ch?.close();
  } catch {
    // already closed
  }
  try {
    pc?.close();
  } catch {
    // already closed
  }
}

function copyView(view: ArrayBufferView): ArrayBuffer {
  const out = new ArrayBuffer(view.byteLength);
  new Uint8Array(out).set(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));
  return out;
}

/** Index of the slice holding byte `at` (starts ascending). */
export function sliceAt(starts: readonly number[], at: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= at) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}
