// The hub's end of a crew video transfer: takes each camera's connection, stores
// the arriving bytes under a staged "crew:" file, and attaches finished videos to
// the hub's take as further angles.

import { cameraNumbers, type CrewArrival } from "./crew";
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
import {
  ATTACH_WINDOW_MS,
  BAD_CLAIMS_TEXT,
  CAMERA_SILENT_MS,
  HUB_BATCH_BYTES,
  HUB_IN_PAGE_BYTES,
  HUB_WATCH_MS,
  MAX_ANGLE_SECONDS,
  MAX_ANGLE_SIDE,
  NO_SPACE_TEXT,
  NOT_ADDED_PREFIX,
  NOT_ARRIVED_TEXT,
  ORPHAN_MS,
  ORPHAN_TEXT,
  STILL_SAVED_TEXT,
  clockOffset,
  frame,
  isNum,
  isObj,
  isVideoType,
  parseFrame,
  type ArrivalFields,
  type ChannelLike,
  type PeerLike,
  type TransferContext,
} from "./crewTransferWire";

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
  /** A "done" is being stored; a repeated one waits for it. */
  finishing: boolean;
  /** The channel that said "hello" last, and its connection: the "ok" goes there; null once let go. */
  channel: ChannelLike | null;
  pc: PeerLike | null;
  /** When the camera last said anything about this video. */
  heardAt: number;
  /** Let go of: its camera left or moved on; the staged chunks wait for it or for Dismiss. */
  waiting: boolean;
  meta: { width?: number; height?: number; duration?: number } | null;
  done: boolean;
  attached: boolean;
}

export class CrewReceiver {
  private incoming = new Map<string, Incoming>();
  private peers = new Map<string, PeerLike>();
  /** Videos that failed at this hub: a repeated "hello" for one is not taken again. */
  private refused = new Set<string>();
  private hubTake: Take | null = null;
  private attaching = false;
  private attachAgain = false;
  private orphanTimers = new Set<ReturnType<typeof setTimeout>>();
  /**
   * Every chunk held in the page, of all transfers, oldest first: one bound for the
   * whole hub, however many cameras (or "hello"s) there are.
   */
  private held = new Map<string, { inc: Incoming; n: number; size: number }>();
  private heldBytes = 0;
  private watchTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly ctx: TransferContext) {}

  /** Bytes of received video the page holds (chunks kept for the join, and frames not yet batched). */
  heldInPage(): number {
    let pending = 0;
    for (const inc of this.incoming.values()) pending += inc.pendingBytes;
    return this.heldBytes + pending;
  }

  private now(): number {
    return this.ctx.crew.now();
  }

  /** A camera's offer or candidate. */
  async applySignal(from: string, raw: Record<string, unknown>): Promise<void> {
    // Only a device this hub gave a camera to may open a connection.
    if (this.ctx.crew.state.session || this.ctx.crew.state.roles[from] !== "camera") return;
    if (isObj(raw.sdp) && raw.sdp.type === "offer" && typeof raw.sdp.sdp === "string") {
      this.peers.get(from)?.close();
      const pc = this.ctx.deps.makePeer();
      this.peers.set(from, pc);
      pc.onicecandidate = (ev) => {
        if (ev.candidate && this.peers.get(from) === pc) this.ctx.signal(from, { candidate: ev.candidate.toJSON() });
      };
      pc.ondatachannel = (ev) => this.accept(from, pc, ev.channel);
      await pc.setRemoteDescription({ type: "offer", sdp: raw.sdp.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      this.ctx.signal(from, { sdp: { type: "answer", sdp: answer.sdp ?? "" } });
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

  private accept(from: string, pc: PeerLike, ch: ChannelLike): void {
    ch.binaryType = "arraybuffer";
    let inc: Incoming | null = null;
    const live = () => this.peers.get(from) === pc;
    ch.onmessage = (ev) => {
      if (!live()) return;
      const data = ev.data;
      if (typeof data === "string") {
        const msg = parseFrame(data);
        if (!msg) return;
        if (msg.t === "hello" && typeof msg.id === "string" && msg.id) {
          this.ctx.step("hello");
          inc = this.hello(from, msg);
          if (!inc) return this.dropPeer(from);
          inc.channel = ch;
          inc.pc = pc;
          ch.send(frame({ t: "have", bytes: inc.bytes }));
        } else if (msg.t === "done" && inc && inc.channel === ch) {
          inc.heardAt = this.now();
          this.ctx.step("doneHeard");
          if (inc.done) ch.send(frame({ t: "ok" }));
          else if (!inc.finishing) void this.finishIncoming(inc, msg, ch);
        }
        return;
      }
      if (!inc || inc.channel !== ch || inc.done || inc.finishing) return;
      inc.heardAt = this.now();
      const buf = data instanceof ArrayBuffer ? data : ArrayBuffer.isView(data) ? copyView(data) : null;
      if (!buf) return;
      if (inc.bytes === 0) this.ctx.step("firstFrame");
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
    // The number this hub gave the device, whatever it calls itself.
    const camera = cameraNumbers(this.ctx.crew.state.roles)[from];
    if (camera === undefined) return null;
    // One video at a time from each device: a new one ends the one it was sending.
    for (const other of this.incoming.values()) if (other.from === from && other.key !== key) this.letGo(other);
    const now = this.now();
    if (!inc) {
      const mime = typeof msg.mime === "string" && msg.mime ? msg.mime : "video/mp4";
      if (!isVideoType(mime)) {
        this.refused.add(key);
        this.arrivalOf(key, from, camera, {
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
        camera,
        mime,
        createdAt: isNum(msg.createdAt) ? msg.createdAt : now,
        helloAt: now,
        fileId,
        bytes: 0,
        nextChunk: 0,
        pending: [],
        pendingBytes: 0,
        writes: orderedWrites(async (chunks) => {
          this.ctx.step("write");
          try {
            // The camera keeps its take until "ok", and "ok" waits for the joined file's own commit.
            await putChunks(fileId, chunks, "relaxed");
          } finally {
            this.ctx.step("written");
          }
        }),
        inPage: new Map(),
        finishing: false,
        channel: null,
        pc: null,
        heardAt: now,
        waiting: false,
        meta: null,
        done: false,
        attached: false,
      };
      this.incoming.set(key, inc);
    }
    inc.heardAt = now;
    inc.waiting = false;
    this.watch();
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
    this.held.set(inc.key + "#" + inc.nextChunk, { inc, n: inc.nextChunk, size: blob.size });
    this.heldBytes += blob.size;
    // Oldest first (a map keeps the order chunks were added in); the join reads the rest back.
    for (const [id, kept] of this.held) {
      if (this.heldBytes <= HUB_IN_PAGE_BYTES) break;
      this.held.delete(id);
      kept.inc.inPage.delete(kept.n);
      this.heldBytes -= kept.size;
    }
    inc.nextChunk += 1;
    if (!inc.done) this.arrival(inc, { bytes: inc.bytes });
    return true;
  }

  private async finishIncoming(inc: Incoming, msg: Record<string, unknown>, ch: ChannelLike): Promise<void> {
    const meta = readMeta(msg.meta);
    const total = msg.total;
    inc.finishing = true;
    try {
      if (meta === undefined) return this.failIncoming(inc, NOT_ADDED_PREFIX + BAD_CLAIMS_TEXT);
      inc.meta = meta;
      if (!this.flush(inc) || !(await inc.writes.flush())) return this.failIncoming(inc, NO_SPACE_TEXT);
      this.ctx.step("flushed");
      // What was stored must be exactly what the camera says it filmed, and something.
      if (!isNum(total) || total !== inc.bytes || total === 0) {
        return this.failIncoming(inc, NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT);
      }
      let blob: Blob;
      try {
        blob = await assembleChunks(inc.fileId, inc.mime, inc.inPage);
      } catch {
        return this.failIncoming(inc, NO_SPACE_TEXT);
      }
      this.ctx.step("joined");
      if (blob.size !== total) return this.failIncoming(inc, NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT);
    } finally {
      inc.finishing = false;
      this.dropHeld(inc);
    }
    inc.done = true;
    this.arrival(inc, { bytes: inc.bytes });
    try {
      // The camera may have reconnected while this was stored.
      (inc.channel ?? ch).send(frame({ t: "ok" }));
      this.ctx.step("okSent");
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
    this.refused.add(inc.key);
    this.arrival(inc, { state: "failed", message });
    await this.discard(inc);
  }

  /** Forgets a transfer and deletes what it staged. */
  private async discard(inc: Incoming): Promise<void> {
    inc.writes.close();
    inc.pending = [];
    inc.pendingBytes = 0;
    this.dropHeld(inc);
    if (this.incoming.get(inc.key) === inc) this.incoming.delete(inc.key);
    // Joining then deleting clears both the chunks and any file; if storage refuses even that, they stay.
    await assembleChunks(inc.fileId, inc.mime)
      .then(() => deleteStudioFile(inc.fileId))
      .catch(() => {});
  }

  /** Lets go of the page's copy of a transfer's chunks. */
  private dropHeld(inc: Incoming): void {
    for (const n of inc.inPage.keys()) {
      const id = inc.key + "#" + n;
      const kept = this.held.get(id);
      if (!kept) continue;
      this.held.delete(id);
      this.heldBytes -= kept.size;
    }
    inc.inPage.clear();
  }

  /**
   * A transfer its camera left or replaced: what arrived goes to storage and the page
   * keeps none of it. The staged chunks wait for the camera to come back (it resumes
   * from the count) or for Dismiss.
   */
  private letGo(inc: Incoming): void {
    if (inc.waiting || inc.done || inc.finishing) return;
    this.flush(inc);
    this.dropHeld(inc);
    inc.channel = null;
    inc.pc = null;
    inc.waiting = true;
    this.arrival(inc, { state: "waiting" });
  }

  /** Lets go of transfers whose channel is gone and whose camera has said nothing for a while. */
  private watch(): void {
    if (this.watchTimer) return;
    this.watchTimer = setInterval(() => {
      const now = this.now();
      let open = 0;
      for (const inc of this.incoming.values()) {
        if (inc.done || inc.waiting) continue;
        open += 1;
        if (inc.finishing || this.connected(inc) || now - inc.heardAt < CAMERA_SILENT_MS) continue;
        this.letGo(inc);
        open -= 1;
      }
      if (open === 0 && this.watchTimer) {
        clearInterval(this.watchTimer);
        this.watchTimer = null;
      }
    }, HUB_WATCH_MS);
  }

  private connected(inc: Incoming): boolean {
    const { channel, pc } = inc;
    if (!channel || !pc || channel.readyState !== "open" || this.peers.get(inc.from) !== pc) return false;
    return pc.connectionState !== "failed" && pc.connectionState !== "closed";
  }

  /** The user dismissed these arrivals: transfers still waiting for their camera are dropped. */
  dismissed(arrivals: readonly CrewArrival[]): void {
    for (const a of arrivals) {
      const inc = this.incoming.get(a.key);
      if (inc && inc.waiting) void this.discard(inc);
    }
  }

  private arrival(inc: Incoming, fields: ArrivalFields): void {
    this.arrivalOf(inc.key, inc.from, inc.camera, { bytes: inc.bytes, ...fields });
  }

  private arrivalOf(key: string, from: string, camera: number, fields: ArrivalFields): void {
    const list = this.ctx.crew.state.arrivals;
    const old = list.find((a) => a.key === key);
    const base = old ?? { key, from, camera, state: "receiving" as const, bytes: fields.bytes ?? 0 };
    const next = { ...base, ...fields };
    this.ctx.crew.patch({ arrivals: [...list.filter((a) => a.key !== key), next] });
  }

  attachArrivals(take: Take): void {
    if (this.ctx.crew.state.session) return;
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
    const blob = staged.blob;

    let offset = 0;
    let synced: AngleSync = "none";
    try {
      const main = await getStudioFile(take.id);
      if (main) {
        const [a, b] = await Promise.all([this.ctx.deps.sound(main.blob), this.ctx.deps.sound(blob)]);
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
    const device = this.ctx.crew.state.devices[inc.from];
    if (synced === "none" && device && device.clockDelta !== null) {
      offset = clockOffset(take.createdAt, inc.createdAt, device.clockDelta);
      synced = "clock";
    }
    const meta = inc.meta ?? {};
    const duration = meta.duration ?? take.duration;
    // An angle can start at most its own length before the take, or the take's length after it.
    if (Math.abs(offset) > Math.max(take.duration, 0) + duration + ATTACH_WINDOW_MS / 1000) {
      this.incoming.delete(inc.key);
      await deleteStudioFile(inc.fileId).catch(() => {});
      throw new Error(BAD_CLAIMS_TEXT);
    }
    const angleId = crypto.randomUUID();
    await putStudioFile({ id: angleFileId(take.id, angleId), name: "camera-" + inc.camera, type: inc.mime, blob });
    await deleteStudioFile(inc.fileId).catch(() => {});
    this.incoming.delete(inc.key);
    const angle: Angle = {
      id: angleId,
      name: device?.name || "Camera " + inc.camera,
      mime: inc.mime,
      width: meta.width ?? 1280,
      height: meta.height ?? 720,
      size: blob.size,
      duration,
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
    for (const pc of this.peers.values()) pc.close();
    this.peers.clear();
    for (const t of this.orphanTimers) clearTimeout(t);
    this.orphanTimers.clear();
    if (this.watchTimer) clearInterval(this.watchTimer);
    this.watchTimer = null;
    // The session is over: nothing staged can be attached any more.
    for (const inc of [...this.incoming.values()]) void this.discard(inc);
    this.incoming.clear();
    this.refused.clear();
    this.hubTake = null;
  }
}

function copyView(view: ArrayBufferView): ArrayBuffer {
  const out = new ArrayBuffer(view.byteLength);
  new Uint8Array(out).set(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));
  return out;
}

/** A "done"'s picture size and length: null when it gave none, undefined when they make no sense. */
function readMeta(raw: unknown): Incoming["meta"] | undefined {
  if (raw === null || raw === undefined) return null;
  if (!isObj(raw)) return undefined;
  const side = (v: unknown) => v === undefined || (isNum(v) && Number.isInteger(v) && v >= 1 && v <= MAX_ANGLE_SIDE);
  const length = (v: unknown) => v === undefined || (isNum(v) && v >= 0 && v <= MAX_ANGLE_SECONDS);
  if (!side(raw.width) || !side(raw.height) || !length(raw.duration)) return undefined;
  return {
    width: raw.width as number | undefined,
    height: raw.height as number | undefined,
    duration: raw.duration as number | undefined,
  };
}
