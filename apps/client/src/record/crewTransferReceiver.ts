// The hub's end of a crew video transfer: takes each camera's connection, stores
// the arriving bytes under a staged "crew:" file, and attaches finished videos to
// the hub's take as further angles.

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
  HUB_BATCH_BYTES,
  HUB_IN_PAGE_BYTES,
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
  inPageBytes: number;
  /** A "done" is being stored; a repeated one waits for it. */
  finishing: boolean;
  /** The channel that said "hello" last: the "ok" goes there. */
  channel: ChannelLike | null;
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

  constructor(private readonly ctx: TransferContext) {}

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
          ch.send(frame({ t: "have", bytes: inc.bytes }));
        } else if (msg.t === "done" && inc) {
          this.ctx.step("doneHeard");
          if (inc.done) ch.send(frame({ t: "ok" }));
          else if (!inc.finishing) void this.finishIncoming(inc, msg, ch);
        }
        return;
      }
      if (!inc || inc.done || inc.finishing) return;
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
          this.ctx.step("write");
          try {
            // The camera keeps its take until "ok", and "ok" waits for the joined file's own commit.
            await putChunks(fileId, chunks, "relaxed");
          } finally {
            this.ctx.step("written");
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
      this.ctx.step("flushed");
      // What was stored must be exactly what the camera says it filmed.
      if (!isNum(total) || total !== inc.bytes) return this.failIncoming(inc, NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT);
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
      inc.inPage.clear();
      inc.inPageBytes = 0;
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
    for (const pc of this.peers.values()) pc.close();
    this.peers.clear();
    for (const t of this.orphanTimers) clearTimeout(t);
    this.orphanTimers.clear();
    for (const inc of this.incoming.values()) inc.writes.close();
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
