// The camera's end of a crew video transfer: sends its takes to the hub over a
// data channel, oldest first, and resumes from the hub's count after a drop.

import {
  TAKE_CHANNEL,
  TRANSFER_BUFFER_CAP,
  TRANSFER_END_WAIT_MS,
  TRANSFER_LOW_BUFFER,
  TRANSFER_MAX_RETRIES,
  TRANSFER_OPENING_BYTES,
  TRANSFER_OPENING_CAP,
  TRANSFER_OPENING_LOW,
  TRANSFER_OPENING_REST_MS,
  TRANSFER_RETRY_MS,
  TRANSFER_SLICE_BYTES,
  TRANSFER_STALL_MS,
  TRANSFER_WATCH_MS,
  frame,
  isNum,
  isObj,
  parseFrame,
  type ChannelLike,
  type PeerLike,
  type TransferContext,
} from "./crewTransferWire";
import { owedToHub, type HubRef } from "./crewHubDevice";
import { markAnswer, owedTakes } from "./crewOwedTakes";
import { getStudioFile, type Take } from "../studioDb";

interface Outgoing {
  /** The hub's address: the tab of its device that takes it now. */
  hub: string;
  /** The hub's device, when it named one: another tab of it takes the take too. */
  hubDevice: string | null;
  takeId: string;
  title: string;
  scriptId: string;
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
  /** When a newer take started while this one's end was not yet known. */
  overtakenAt: number | null;
  /** When the hub last said anything on this connection, and when "done" was last sent. */
  heardAt: number;
  askedAt: number;
  /** Times "done" was sent with no answer since the hub last answered. */
  asks: number;
  /** Its connection carried an earlier take already. */
  warm: boolean;
  /** Whole at the hub and being kept there: the next take goes meanwhile, and its answer comes by its id. */
  held: boolean;
}

/** Slices a stored take's file is read in when it is sent again. */
const STORED_SLICE_BYTES = 4 * 1024 * 1024;

export class CrewSender {
  /** Every take its hub hasn't answered yet, oldest first: the first one not held is being sent. */
  private queue: Outgoing[] = [];
  /** The take being filmed now: the recorder's slices go to it. */
  private filming: Outgoing | null = null;
  /** Takes given up on since the last one arrived, so the camera can say so. */
  private gaveUp = false;

  /** The hub whose owed takes were last looked for (and whether its user had said yes), so a rejoin looks again. */
  private resumedFor: string | null = null;
  /** The connection of the last take its hub answered, kept open for the next take to that hub. */
  private idle: { hub: string; pc: PeerLike; ch: ChannelLike } | null = null;
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly ctx: TransferContext) {
    // Takes this device owes its hub go again whenever it (re)joins that hub as a camera.
    this.unsubscribe = ctx.crew.subscribe(() => this.sessionChanged());
    this.sessionChanged();
  }

  private sessionChanged(): void {
    const session = this.ctx.crew.state.session;
    const hub = session && session.camera !== null ? session.hub : null;
    if (this.idle && this.idle.hub !== hub?.id) {
      closeConnection(this.idle.pc, this.idle.ch);
      this.idle = null;
    }
    // The user's yes to a new hub (a new tab of it, say) looks again too.
    const key = hub ? hub.id + (this.ctx.crew.hasConsent(hub.id) ? " yes" : "") : null;
    if (key === this.resumedFor) return;
    this.resumedFor = key;
    if (hub) void this.resume(hub);
  }

  sendOwed(): void {
    const session = this.ctx.crew.state.session;
    if (session && session.camera !== null) void this.resume(session.hub);
  }

  /** Queues the takes filmed here for `hub` that it hasn't kept yet (after a reload, a rejoin, or a "send again"). */
  async resume(hub: HubRef): Promise<void> {
    if (!this.ctx.crew.hasConsent(hub.id)) return;
    this.retarget(hub);
    let takes: Take[];
    try {
      takes = await owedTakes(hub);
    } catch {
      return;
    }
    for (const take of takes) {
      const session = this.ctx.crew.state.session;
      if (session?.hub.id !== hub.id || session.camera === null) return;
      if (this.queue.some((q) => q.takeId === take.id) || !take.crew) continue;
      const file = await getStudioFile(take.id).catch(() => undefined);
      if (!file || file.blob.size === 0 || this.queue.some((q) => q.takeId === take.id)) continue;
      const o = this.outgoing_(hub, take, take.crew.camera);
      for (let at = 0; at < file.blob.size; at += STORED_SLICE_BYTES) {
        const slice = file.blob.slice(at, at + STORED_SLICE_BYTES);
        o.starts.push(at);
        o.slices.push(slice);
      }
      o.recorded = file.blob.size;
      o.total = file.blob.size;
      o.meta = { width: take.width, height: take.height, duration: take.duration };
      this.queue.push(o);
      if (this.out === o) this.begin(o);
      else this.publish();
    }
  }

  /**
   * Takes queued for another tab of `hub`'s device go to this tab now, and the takes this
   * hub can take go before any for a hub that isn't here, so none waits behind an unreachable one.
   */
  private retarget(hub: HubRef): void {
    const head = this.out;
    let moved = false;
    for (const o of this.queue) {
      if (o.hub === hub.id || !owedToHub({ hubId: o.hub, hubDevice: o.hubDevice ?? undefined }, hub)) continue;
      o.hub = hub.id;
      o.hubDevice = hub.device ?? null;
      o.retries = 0;
      o.asks = 0;
      if (o === head) moved = true;
    }
    this.queue = [...this.queue.filter((o) => o.hub === hub.id), ...this.queue.filter((o) => o.hub !== hub.id)];
    if (!head || (this.out === head && !moved)) return;
    // The head's connection was to a tab that is gone, or it waits now: the new head goes at once.
    this.endOutgoing(head);
    head.ready = false;
    this.begin(this.out!);
  }

  private now(): number {
    return this.ctx.crew.now();
  }

  /** The take being sent now: the oldest one not yet whole at its hub. */
  private get out(): Outgoing | null {
    return this.queue.find((q) => !q.held) ?? null;
  }

  start(take: Take): void {
    // A take that began while the last one's end was still unknown: the last one has all its slices.
    const before = this.filming;
    this.filming = null;
    if (before && before.total === null) before.overtakenAt = this.now();
    const session = this.ctx.crew.state.session;
    if (!session || session.camera === null || take.screen) return;
    // Nothing is sent for a crew this device's user hasn't said yes to.
    if (!this.ctx.crew.hasConsent(session.hub.id)) return;
    if (this.queue.some((q) => q.takeId === take.id)) return;
    const o = this.outgoing_(session.hub, take, session.camera);
    this.queue.push(o);
    this.filming = o;
    if (this.out === o) this.begin(o);
    else this.publish();
  }

  private outgoing_(hub: HubRef, take: Take, camera: number): Outgoing {
    return {
      hub: hub.id,
      hubDevice: hub.device ?? take.crew?.hubDevice ?? null,
      takeId: take.id,
      title: take.title,
      scriptId: take.scriptId,
      camera,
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
      overtakenAt: null,
      heardAt: 0,
      askedAt: 0,
      asks: 0,
      warm: false,
      held: false,
    };
  }

  /** Starts sending the take at the head of the queue, on the last take's connection when it is handed one. */
  private begin(o: Outgoing, conn: { pc: PeerLike; ch: ChannelLike } | null = null): void {
    this.publish();
    o.watch = setInterval(() => this.watch(o), TRANSFER_WATCH_MS);
    const idle = this.idle;
    this.idle = null;
    if (!conn && idle && idle.hub === o.hub && idle.ch.readyState === "open" && idle.pc.connectionState !== "failed") {
      conn = idle;
    } else if (idle && idle !== conn) closeConnection(idle.pc, idle.ch);
    if (!conn) return this.connect(o);
    o.pc = conn.pc;
    o.ch = conn.ch;
    o.warm = true;
    o.connectedAt = o.movedAt = o.heardAt = this.now();
    this.hello(o, conn.ch);
  }

  /**
   * The take at the head is done with (at the hub, or given up): the next one goes. When the
   * hub answered it, the next take to the same hub goes on the same connection, already up to speed.
   */
  private next(o: Outgoing, answered = false): void {
    if (this.out !== o) return;
    this.queue.splice(this.queue.indexOf(o), 1);
    if (this.filming === o) this.filming = null;
    // With none left to send, takes still being kept at the hub are asked after again.
    if (!this.out) for (const q of this.queue) q.held = false;
    const following = this.out;
    let conn: { pc: PeerLike; ch: ChannelLike } | null = null;
    if (answered && (!following || following.hub === o.hub) && o.pc && o.ch?.readyState === "open") {
      conn = { pc: o.pc, ch: o.ch };
      o.pc = null;
      o.ch = null;
    }
    this.endOutgoing(o);
    if (following) this.begin(following, conn);
    else {
      // Kept open for the next take: a connection that has run a while carries it at full speed from the start.
      if (conn) this.idle = { hub: o.hub, ...conn };
      this.publish();
    }
  }

  /** The banner's view: the take being sent, and how many takes are still to go. */
  private publish(): void {
    const o = this.out;
    const gaveUp = this.gaveUp ? { gaveUp: true } : {};
    if (!o) {
      const prev = this.ctx.crew.state.sending;
      this.ctx.crew.patch({ sending: prev ? { ...prev, waiting: 0, ...gaveUp } : null });
      return;
    }
    this.ctx.crew.patch({
      sending: { sent: o.sent, total: o.total, done: false, waiting: this.queue.length, ...gaveUp },
    });
  }

  chunk(blob: Blob): void {
    const o = this.filming;
    if (!o || o.total !== null || blob.size === 0) return;
    o.starts.push(o.recorded);
    o.slices.push(blob);
    o.recorded += blob.size;
    if (o === this.out) void this.pump(o);
  }

  finishTakeSend(take: Take): void {
    const o = this.queue.find((q) => q.takeId === take.id);
    if (!o) return;
    if (this.filming === o) this.filming = null;
    // A take ended early (below) keeps its size; the saved take brings its picture size and length.
    if (o.total === null) o.total = o.recorded;
    if (!o.doneSent) o.meta = { width: take.width, height: take.height, duration: take.duration };
    if (o === this.out) void this.pump(o);
  }

  /**
   * The take being filmed ended without being saved here: what was filmed still goes,
   * and the hub hears it ended (with nothing, when nothing was filmed) rather than waiting on.
   */
  endTakeSend(): void {
    const o = this.filming;
    if (!o || o.total !== null) return;
    this.filming = null;
    o.total = o.recorded;
    if (o === this.out) void this.pump(o);
  }

  /** The take being sent now, and how many takes are still to go, for tests and benchmarks. */
  outgoing(): {
    takeId: string;
    sent: number;
    recorded: number;
    retries: number;
    ready: boolean;
    waiting: number;
  } | null {
    const o = this.out;
    return o
      ? {
          takeId: o.takeId,
          sent: o.sent,
          recorded: o.recorded,
          retries: o.retries,
          ready: o.ready,
          waiting: this.queue.length,
        }
      : null;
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
    if (this.out !== o) return;
    const now = this.now();
    if (o.total === null && o.overtakenAt !== null && now - o.overtakenAt >= TRANSFER_END_WAIT_MS) {
      // Its saved take never came (the page that filmed it closed): what was filmed goes as it is.
      o.total = o.recorded;
      void this.pump(o);
    }
    if (o.retryTimer) return;
    const ch = o.ch;
    if (!o.ready) {
      if (now - o.connectedAt >= TRANSFER_STALL_MS) this.retry(o);
      return;
    }
    if (!ch || ch.readyState !== "open") return;
    if (o.doneSent) {
      // All sent, no answer yet: ask again; a hub silent for long is connected to afresh.
      if (now - o.heardAt >= TRANSFER_STALL_MS) return this.retry(o);
      if (now - o.askedAt >= TRANSFER_RETRY_MS) this.sendDone(o, ch);
      return;
    }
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
      pc = this.ctx.deps.makePeer();
    } catch {
      this.retry(o);
      return;
    }
    o.pc = pc;
    o.connectedAt = o.movedAt = this.now();
    o.warm = false;
    const ch = pc.createDataChannel(TAKE_CHANNEL, { ordered: true });
    o.ch = ch;
    ch.binaryType = "arraybuffer";
    ch.bufferedAmountLowThreshold = TRANSFER_LOW_BUFFER;
    // One connection serves the takes one after another: each event goes to the take now at the head.
    const owner = (): Outgoing | null => {
      const head = this.out;
      return head && head.ch === ch ? head : null;
    };
    pc.onicecandidate = (ev) => {
      const head = this.out;
      if (ev.candidate && head && head.pc === pc) this.ctx.signal(head.hub, { candidate: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      const head = this.out;
      if (pc.connectionState === "failed" && head && head.pc === pc) this.retry(head);
    };
    ch.onopen = () => {
      const head = owner();
      if (head) this.hello(head, ch);
    };
    ch.onbufferedamountlow = () => {
      this.ctx.step("drained");
      const head = owner();
      if (head) void this.pump(head);
    };
    ch.onclose = () => {
      const head = owner();
      if (head) this.retry(head);
    };
    const hub = o.hub;
    ch.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      const msg = parseFrame(ev.data);
      // The hub's commands come this way too, whichever take the channel now carries.
      if (msg?.t === "cmd") return this.ctx.crew.peerCommand(hub, msg.cmd);
      const o = owner();
      if (!o || !msg) return;
      const held = this.queue.find((q) => q.held && q.takeId === msg.id);
      if (held && (msg.t === "ok" || msg.t === "no")) return this.heldAnswered(held, msg);
      // An answer about another take (one given up on) is not this one's.
      if (typeof msg.id === "string" && msg.id !== o.takeId) return;
      o.heardAt = this.now();
      if (msg.t === "wait") {
        // The hub holds it all and keeps it once its take is saved: the next take goes meanwhile.
        o.asks = 0;
        if (o.doneSent) this.hold(o);
      } else if (msg.t === "no") {
        const why = typeof msg.message === "string" ? msg.message.slice(0, 500) : "";
        void markAnswer(o.takeId, { refused: why }).catch(() => {});
        this.ctx.crew.patch({
          sending: { sent: o.sent, total: o.total, done: false, refused: why, waiting: this.queue.length - 1 },
        });
        this.next(o, true);
      } else if (msg.t === "have" && isNum(msg.bytes)) {
        o.sent = Math.max(0, Math.min(msg.bytes, o.recorded));
        // A connection that has carried a take already is past its opening.
        o.openingUntil = o.warm ? o.sent : o.sent + TRANSFER_OPENING_BYTES;
        o.widened = o.warm;
        if (o.restTimer) clearTimeout(o.restTimer);
        o.restTimer = null;
        ch.bufferedAmountLowThreshold = o.warm ? TRANSFER_LOW_BUFFER : TRANSFER_OPENING_LOW;
        // A hub that holds less than was "done" needs the end again.
        o.doneSent = false;
        o.ready = true;
        o.retries = 0;
        o.movedAt = this.now();
        void this.pump(o);
      } else if (msg.t === "ok") {
        this.ctx.step("okHeard");
        void markAnswer(o.takeId, { kept: true }).catch(() => {});
        const size = o.total ?? o.recorded;
        this.gaveUp = false;
        this.ctx.crew.patch({ sending: { sent: size, total: size, done: true, waiting: this.queue.length - 1 } });
        this.next(o, true);
      }
    };
    (async () => {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      const head = this.out;
      if (!head || head.pc !== pc) return;
      this.ctx.signal(head.hub, { sdp: { type: "offer", sdp: offer.sdp ?? "" } });
    })().catch(() => {
      const head = this.out;
      if (head && head.pc === pc) this.retry(head);
    });
  }

  /** The hub holds all of `o`: a following take to the same hub goes on its connection while `o` is kept. */
  private hold(o: Outgoing): void {
    const following = this.queue[this.queue.indexOf(o) + 1];
    if (!following || following.hub !== o.hub || !o.pc || o.ch?.readyState !== "open") return;
    const conn = { pc: o.pc, ch: o.ch };
    o.pc = null;
    o.ch = null;
    this.endOutgoing(o);
    o.held = true;
    o.ready = false;
    this.begin(following, conn);
  }

  /** The hub's answer for a take it was keeping while later ones went. */
  private heldAnswered(o: Outgoing, msg: Record<string, unknown>): void {
    this.queue.splice(this.queue.indexOf(o), 1);
    if (this.filming === o) this.filming = null;
    if (msg.t === "ok") {
      this.ctx.step("okHeard");
      this.gaveUp = false;
      void markAnswer(o.takeId, { kept: true }).catch(() => {});
      this.publish();
    } else {
      const why = typeof msg.message === "string" ? msg.message.slice(0, 500) : "";
      void markAnswer(o.takeId, { refused: why }).catch(() => {});
      this.publish();
      const sending = this.ctx.crew.state.sending;
      if (sending) this.ctx.crew.patch({ sending: { ...sending, refused: why } });
    }
  }

  private hello(o: Outgoing, ch: ChannelLike): void {
    ch.send(
      frame({
        t: "hello",
        id: o.takeId,
        camera: o.camera,
        mime: o.mime,
        createdAt: o.createdAt,
        title: o.title,
        scriptId: o.scriptId,
      }),
    );
  }

  private retry(o: Outgoing): void {
    if (this.out !== o || o.retryTimer) return;
    const held = this.queue.filter((q) => q.held);
    if (held.length > 0) {
      // The connection that would bring their answers is gone: the oldest goes first again.
      for (const q of held) q.held = false;
      this.endOutgoing(o);
      o.ready = false;
      const head = this.out!;
      head.watch = setInterval(() => this.watch(head), TRANSFER_WATCH_MS);
      return this.retry(head);
    }
    o.ready = false;
    o.retries += 1;
    if (o.retries > TRANSFER_MAX_RETRIES) {
      // Giving up is said, so the camera's user knows where the video is; the next take gets its own tries.
      this.gaveUp = true;
      this.ctx.crew.patch({
        sending: { sent: o.sent, total: o.total, done: false, gaveUp: true, waiting: this.queue.length - 1 },
      });
      if (this.filming === o) this.filming = null;
      this.next(o);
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
          this.ctx.step("full");
          break;
        }
        const k = sliceAt(o.starts, o.sent);
        const offset = o.sent - o.starts[k];
        if (!o.cache || o.cache.k !== k) {
          this.ctx.step("read");
          const buf = await this.readSlice(o, k);
          this.ctx.step("readDone");
          o.cache = { k, buf };
          continue;
        }
        const buf = o.cache.buf;
        const end = Math.min(buf.byteLength, offset + TRANSFER_SLICE_BYTES);
        ch.send(new Uint8Array(buf, offset, end - offset) as unknown as ArrayBuffer);
        o.sent = o.starts[k] + end;
      }
      if (this.out === o) {
        this.publish();
        const ch = o.ch;
        if (o.total !== null && o.sent >= o.total && !o.doneSent && ch && ch.readyState === "open" && o.ready) {
          o.doneSent = true;
          o.heardAt = this.now();
          this.ctx.step("sentAll");
          this.sendDone(o, ch);
        }
      }
    } catch {
      // A channel that failed mid-send closes, and the retry picks it up.
    } finally {
      o.pumping = false;
    }
  }

  /** Says every byte is sent; asked again while no answer comes, and given up on past the retries. */
  private sendDone(o: Outgoing, ch: ChannelLike): void {
    o.asks += 1;
    o.askedAt = this.now();
    if (o.asks > TRANSFER_MAX_RETRIES) {
      o.retries = TRANSFER_MAX_RETRIES;
      this.retry(o);
      return;
    }
    try {
      ch.send(frame({ t: "done", total: o.total ?? o.recorded, meta: o.meta }));
    } catch {
      // A channel that failed closes, and the retry picks it up.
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

  /** Whether a signal from this device belongs to the outgoing connection. */
  isHub(from: string): boolean {
    return this.out !== null && this.out.hub === from;
  }

  /** The hub's answer or candidate for the outgoing connection (failures ignored). */
  async applySignal(raw: Record<string, unknown>): Promise<void> {
    const pc = this.out?.pc;
    if (!pc) return;
    if (isObj(raw.sdp) && raw.sdp.type === "answer" && typeof raw.sdp.sdp === "string") {
      await pc.setRemoteDescription({ type: "answer", sdp: raw.sdp.sdp }).catch(() => {});
    } else if (isObj(raw.candidate)) {
      await pc.addIceCandidate(raw.candidate as RTCIceCandidateInit).catch(() => {});
    }
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    for (const o of this.queue) this.endOutgoing(o);
    this.queue = [];
    this.filming = null;
    if (this.idle) closeConnection(this.idle.pc, this.idle.ch);
    this.idle = null;
  }
}

function closeQuietly(o: Outgoing): void {
  const ch = o.ch;
  const pc = o.pc;
  o.ch = null;
  o.pc = null;
  closeConnection(pc, ch);
}

function closeConnection(pc: PeerLike | null, ch: ChannelLike | null): void {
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
