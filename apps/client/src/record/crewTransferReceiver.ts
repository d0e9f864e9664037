// The hub's end of a crew video transfer: takes each camera's connection, stores
// the arriving bytes under a staged "crew:" file, and attaches finished videos to
// the hub's take as further angles.

import { distinctNames } from "../link/device";
import { cameraNumbers, type CrewArrival } from "./crew";
import { ArrivalBoard } from "./crewArrivalBoard";
import { orderedWrites, type OrderedWrites } from "./orderedWrites";
import {
  angleFileId,
  assembleChunks,
  deleteChunks,
  deleteFileWithChunks,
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
import { TIMELINE_STEP } from "./timeline";
import {
  ATTACH_WINDOW_MS,
  BAD_CLAIMS_TEXT,
  CAMERA_SILENT_MS,
  HUB_BATCH_BYTES,
  HUB_DEVICE_VIDEOS_MAX,
  HUB_IN_PAGE_BYTES,
  HUB_REMEMBERED_MAX,
  HUB_REPLACE_WAITING_MS,
  HUB_RUNS_MAX,
  HUB_WATCH_MS,
  KEPT_AS_TAKE_TEXT,
  MAX_ANGLE_SECONDS,
  MAX_ANGLE_SIDE,
  NO_SPACE_TEXT,
  NOT_ADDED_PREFIX,
  NOT_ARRIVED_TEXT,
  ORPHAN_MS,
  ORPHAN_TEXT,
  RUN_END_SLACK_MS,
  RUN_TAKE_SLACK_MS,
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
  /** When it was let go of last. */
  letGoAt: number;
  meta: { width?: number; height?: number; duration?: number } | null;
  done: boolean;
  attached: boolean;
  /** Numbers of this transfer's chunks in the hub's memory (queued for storage, kept for the join, or both). */
  heldChunks: Set<number>;
  /** The last error storage gave a write of this transfer. */
  writeError: unknown;
  /** The write storage is doing for it now, if any. */
  writing: Promise<void> | null;
}

/**
 * One run of the hub's prompter, on the hub's clock: the take it saved once known, or,
 * when it ended with no take of the hub's own, the script its cameras' videos are kept under.
 */
interface HubRun {
  start: number;
  end: number;
  take: Take | null;
  bare: RunScript | null;
}

/** The script a run read, for a camera video kept as a take of its own. */
export interface RunScript {
  id: string;
  title: string;
  body: string;
}

/** A chunk the hub holds in memory: until storage has it, and while the join may still use it. */
interface HeldChunk {
  inc: Incoming;
  n: number;
  size: number;
  queued: boolean;
  kept: boolean;
}

const isQuotaError = (err: unknown) => err instanceof Error && err.name === "QuotaExceededError";

/** Remembers at most `max` keys, forgetting the oldest. */
function remember(set: Set<string>, key: string, max = HUB_REMEMBERED_MAX): void {
  set.delete(key);
  set.add(key);
  for (const old of set) {
    if (set.size <= max) break;
    set.delete(old);
  }
}

export class CrewReceiver {
  private incoming = new Map<string, Incoming>();
  private peers = new Map<string, PeerLike>();
  /** Videos that failed at this hub: a repeated "hello" for one is not taken again. */
  private refused = new Set<string>();
  /** Videos this hub added to a take this session: a repeated "hello" for one is answered "ok". */
  private added = new Set<string>();
  /** The hub's latest runs, oldest first: each camera video goes to the run it was filmed in. */
  private runs: HubRun[] = [];
  private attaching = false;
  private attachAgain = false;
  private orphanTimers = new Set<ReturnType<typeof setTimeout>>();
  /**
   * Every chunk held in memory, of all transfers, oldest first, whether it waits for
   * storage or is kept for the join: with the frames not yet batched, one bound for the
   * whole hub, however many cameras (or "hello"s) there are and however slow storage is.
   */
  private held = new Map<string, HeldChunk>();
  private heldBytes = 0;
  private pendingBytes = 0;
  private watchTimer: ReturnType<typeof setInterval> | null = null;
  private readonly board: ArrivalBoard;

  constructor(private readonly ctx: TransferContext) {
    this.board = new ArrivalBoard(ctx.crew);
  }

  /** Bytes of received video the hub holds in memory: queued for storage, kept for the join, not yet batched. */
  heldInPage(): number {
    return this.heldBytes + this.pendingBytes;
  }

  /** Draws the arrivals' changes not drawn yet. */
  drawArrivals(): void {
    this.board.draw();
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
          const found = this.hello(from, msg);
          if (found === "added") {
            // Added already (its "ok" was lost): the camera is told so, and nothing is added twice.
            inc = null;
            ch.send(frame({ t: "ok" }));
            return;
          }
          inc = found;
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
      if (!this.makeRoom(buf.byteLength)) {
        // Storage has held back all the hub may hold: stop here; the camera resumes from the count.
        this.dropPending(inc);
        inc = null;
        this.dropPeer(from);
        return;
      }
      inc.pending.push(buf);
      inc.pendingBytes += buf.byteLength;
      this.pendingBytes += buf.byteLength;
      inc.bytes += buf.byteLength;
      if (inc.pendingBytes >= HUB_BATCH_BYTES && !this.flush(inc)) {
        this.dropPending(inc);
        inc = null;
        this.dropPeer(from);
      }
    };
  }

  private hello(from: string, msg: Record<string, unknown>): Incoming | "added" | null {
    const key = from + ":" + String(msg.id);
    let inc = this.incoming.get(key);
    // Stored whole already, or added: its "ok" was lost on the way.
    if (this.added.has(key) || inc?.done) return "added";
    if (this.refused.has(key)) return null;
    // The number this hub gave the device, whatever it calls itself.
    const camera = cameraNumbers(this.ctx.crew.state.roles)[from];
    if (camera === undefined) return null;
    const now = this.now();
    if (!inc && !this.roomForNew(from, now)) return null;
    // One video at a time from each device: a new one ends the one it was sending.
    for (const other of this.incoming.values()) if (other.from === from && other.key !== key) this.letGo(other);
    if (!inc) {
      const mime = typeof msg.mime === "string" && msg.mime ? msg.mime : "video/mp4";
      if (!isVideoType(mime)) {
        remember(this.refused, key);
        this.arrivalOf(key, from, camera, {
          state: "failed",
          bytes: 0,
          message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
        });
        return null;
      }
      const fileId = "crew:" + key;
      const made: Incoming = {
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
            made.writing = putChunks(fileId, chunks, "relaxed");
            await made.writing;
          } catch (err) {
            made.writeError = err;
            throw err;
          } finally {
            this.ctx.step("written");
          }
          this.written(made, chunks);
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
        heldChunks: new Set(),
        letGoAt: 0,
        writeError: null,
        writing: null,
      };
      inc = made;
      this.incoming.set(key, inc);
    }
    inc.heardAt = now;
    inc.waiting = false;
    this.watch();
    this.arrival(inc, { state: inc.attached ? "added" : "receiving", bytes: inc.bytes });
    return inc;
  }

  /**
   * Queues the pending frames as the next chunk (they are held already, so the bound
   * stays as it was); false, with the frames still pending, when storage won't take them.
   */
  private flush(inc: Incoming): boolean {
    if (inc.pending.length === 0) return true;
    const blob = new Blob([joinFrames(inc.pending, inc.pendingBytes)], { type: inc.mime });
    const n = inc.nextChunk;
    if (!inc.writes.push(n, blob)) return false;
    this.pendingBytes -= inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
    inc.inPage.set(n, blob);
    inc.heldChunks.add(n);
    this.held.set(inc.key + "#" + n, { inc, n, size: blob.size, queued: true, kept: true });
    this.heldBytes += blob.size;
    inc.nextChunk += 1;
    if (!inc.done) this.arrival(inc, { bytes: inc.bytes });
    return true;
  }

  /** Forgets the frames not yet batched: the camera sends them again from the count. */
  private dropPending(inc: Incoming): void {
    this.pendingBytes -= inc.pendingBytes;
    inc.bytes -= inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
  }

  /**
   * Whether `bytes` more fit in the hub's bound, letting go of the oldest copies kept
   * only for the join (it reads those back); chunks storage hasn't taken yet stay.
   */
  private makeRoom(bytes: number): boolean {
    if (this.heldBytes + this.pendingBytes + bytes <= HUB_IN_PAGE_BYTES) return true;
    for (const [id, chunk] of this.held) {
      if (this.heldBytes + this.pendingBytes + bytes <= HUB_IN_PAGE_BYTES) break;
      if (chunk.queued) continue;
      this.forgetChunk(id, chunk);
    }
    return this.heldBytes + this.pendingBytes + bytes <= HUB_IN_PAGE_BYTES;
  }

  private forgetChunk(id: string, chunk: HeldChunk): void {
    this.held.delete(id);
    this.heldBytes -= chunk.size;
    chunk.inc.heldChunks.delete(chunk.n);
    chunk.inc.inPage.delete(chunk.n);
  }

  /** Storage took these chunks: copies no longer kept for the join leave memory. */
  private written(inc: Incoming, chunks: readonly { n: number }[]): void {
    for (const { n } of chunks) {
      const id = inc.key + "#" + n;
      const chunk = this.held.get(id);
      if (!chunk || chunk.inc !== inc) continue;
      chunk.queued = false;
      if (!chunk.kept) this.forgetChunk(id, chunk);
    }
  }

  private async finishIncoming(inc: Incoming, msg: Record<string, unknown>, ch: ChannelLike): Promise<void> {
    const meta = readMeta(msg.meta);
    const total = msg.total;
    inc.finishing = true;
    try {
      if (meta === undefined) return this.failIncoming(inc, NOT_ADDED_PREFIX + BAD_CLAIMS_TEXT);
      inc.meta = meta;
      const stored = await this.storeAll(inc);
      if (stored === "gone") return;
      if (stored === "full") return this.failIncoming(inc, NO_SPACE_TEXT);
      if (stored === "later") {
        // Storage is refusing for now, not for want of space: the camera sends "done" again when it reconnects.
        if (inc.channel === ch) this.dropPeer(inc.from);
        return;
      }
      this.ctx.step("flushed");
      // What was stored must be exactly what the camera says it filmed, and something.
      if (!isNum(total) || total !== inc.bytes || total === 0) {
        return this.failIncoming(inc, NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT);
      }
      let blob: Blob;
      try {
        // The chunks go after the "ok": deleting them takes longer than writing the file.
        blob = await assembleChunks(inc.fileId, inc.mime, inc.inPage, true);
      } catch (err) {
        return this.failIncoming(inc, isQuotaError(err) ? NO_SPACE_TEXT : NOT_ADDED_PREFIX + STILL_SAVED_TEXT);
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
    // Left behind only when storage refuses even this; a discard clears them with the file.
    void deleteChunks(inc.fileId, inc.nextChunk - 1).catch(() => {});
    const timer = setTimeout(() => {
      this.orphanTimers.delete(timer);
      void this.orphan(inc);
    }, ORPHAN_MS);
    this.orphanTimers.add(timer);
    void this.attachLoop();
  }

  /**
   * Everything received for `inc` in storage: "stored"; "full" when storage is out of
   * space; "later" when it keeps refusing for another reason; "gone" when the transfer
   * was dropped meanwhile. A full write queue only means waiting for it.
   */
  private async storeAll(inc: Incoming): Promise<"stored" | "full" | "later" | "gone"> {
    for (;;) {
      const queued = this.flush(inc);
      const flushed = await inc.writes.flush();
      if (this.incoming.get(inc.key) !== inc) return "gone";
      if (!flushed) return isQuotaError(inc.writeError) ? "full" : "later";
      if (queued) return "stored";
      // The queue took nothing while it was full; it has emptied, so the rest goes now.
    }
  }

  /** The video can't become an angle: forget it, drop what was staged, and say why. */
  private async failIncoming(inc: Incoming, message: string): Promise<void> {
    remember(this.refused, inc.key);
    this.arrival(inc, { state: "failed", message });
    await this.discard(inc);
  }

  /** Forgets a transfer and deletes what it staged. */
  private async discard(inc: Incoming): Promise<void> {
    inc.writes.close();
    this.pendingBytes -= inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
    // Nothing of it is written any more: all it held leaves memory.
    for (const n of [...inc.heldChunks]) {
      const id = inc.key + "#" + n;
      const chunk = this.held.get(id);
      if (chunk) this.forgetChunk(id, chunk);
    }
    inc.heldChunks.clear();
    inc.inPage.clear();
    if (this.incoming.get(inc.key) === inc) this.incoming.delete(inc.key);
    // A write under way still lands: what it stores is deleted with the rest.
    await inc.writing?.catch(() => {});
    // The chunks and any file, joined or not; if storage refuses even that, they stay.
    await deleteFileWithChunks(inc.fileId).catch(() => {});
  }

  /** Lets go of the copies of a transfer's chunks kept for the join; those storage hasn't taken stay until it has. */
  private dropHeld(inc: Incoming): void {
    for (const n of [...inc.heldChunks]) {
      const id = inc.key + "#" + n;
      const chunk = this.held.get(id);
      if (!chunk) continue;
      chunk.kept = false;
      if (!chunk.queued) this.forgetChunk(id, chunk);
    }
    inc.inPage.clear();
  }

  /**
   * Whether a device may start one more video here. It keeps at most a few at the hub
   * (being sent, waiting for it, or arrived and not yet added); at that bound a new one
   * takes the place of its oldest video left waiting for a while, or is refused: a camera
   * that films one video a take never gets there, one that floods the hub is shut out.
   */
  private roomForNew(from: string, now: number): boolean {
    // A whole video whose take is known is being added: it takes no place.
    const mine = [...this.incoming.values()].filter((i) => i.from === from && !i.attached && !this.placed(i));
    if (mine.length < HUB_DEVICE_VIDEOS_MAX) return true;
    const old = mine.find((i) => i.waiting && now - i.letGoAt >= HUB_REPLACE_WAITING_MS);
    if (!old) return false;
    this.board.remove(old.key, old.from, old.camera);
    void this.discard(old);
    return true;
  }

  private placed(inc: Incoming): boolean {
    if (!inc.done) return false;
    const run = this.runOf(inc);
    return !!run && (!!run.take || !!run.bare);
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
    inc.letGoAt = this.now();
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
    this.board.set(key, from, camera, fields);
  }

  /** The hub's prompter went live: the videos filmed from now on belong to this run. */
  runStarted(): void {
    this.addRun({ start: this.now(), end: Number.POSITIVE_INFINITY, take: null, bare: null });
  }

  /**
   * The hub's latest run ended with no take of its own (nothing was armed, or its recorder
   * failed): its cameras' videos are kept as takes of their own instead of being lost.
   */
  runWithoutTake(script: RunScript): void {
    if (this.ctx.crew.state.session) return;
    const run = this.runs.at(-1);
    if (!run || run.take || run.bare) return;
    run.bare = script;
    if (!Number.isFinite(run.end)) run.end = this.now();
    void this.attachLoop();
  }

  /** The hub's run ended: a video started after this belongs to a later run. */
  runEnded(): void {
    const run = this.runs.at(-1);
    if (run && !Number.isFinite(run.end)) run.end = this.now();
  }

  attachArrivals(take: Take): void {
    if (this.ctx.crew.state.session) return;
    const end = take.createdAt + Math.max(take.duration, 0) * 1000;
    // The run that made it: the latest one started by then (the take starts just after its run goes live).
    const run = [...this.runs].reverse().find((r) => r.start <= take.createdAt + RUN_TAKE_SLACK_MS);
    if (run && !run.take && !run.bare) {
      run.take = take;
      if (!Number.isFinite(run.end) || run.end < end) run.end = Math.max(end, run.start);
    } else if (!run || run.take?.id !== take.id) {
      this.addRun({ start: take.createdAt, end, take, bare: null });
    }
    void this.attachLoop();
  }

  private addRun(run: HubRun): void {
    const prev = this.runs.at(-1);
    if (prev && !Number.isFinite(prev.end)) prev.end = Math.max(prev.start, run.start);
    this.runs.push(run);
    this.runs.sort((a, b) => a.start - b.start);
    if (this.runs.length > HUB_RUNS_MAX) this.runs.splice(0, this.runs.length - HUB_RUNS_MAX);
  }

  /** When the camera began filming `inc`, on this hub's clock (when it began arriving, without the camera's clock). */
  private filmedAt(inc: Incoming): number {
    const delta = this.ctx.crew.state.devices[inc.from]?.clockDelta;
    return delta === null || delta === undefined ? inc.helloAt : inc.createdAt - delta;
  }

  /**
   * The run a camera video was filmed in: the latest one that had started by then and not
   * long ended, else one that started at most the attach window after it; none yet otherwise.
   */
  private runOf(inc: Incoming): HubRun | null {
    const at = this.filmedAt(inc);
    let before: HubRun | null = null;
    let after: HubRun | null = null;
    for (const r of this.runs) {
      if (r.start <= at) before = r;
      else if (!after && r.start - ATTACH_WINDOW_MS <= at) after = r;
    }
    if (before && at <= before.end + RUN_END_SLACK_MS) return before;
    return after;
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
          if (!inc.done || inc.attached) continue;
          if (this.filmedAt(inc) > this.now() + ATTACH_WINDOW_MS) {
            // Filmed, it says, later than now: it belongs to no run.
            inc.attached = true;
            await this.failIncoming(inc, NOT_ADDED_PREFIX + BAD_CLAIMS_TEXT);
            continue;
          }
          const run = this.runOf(inc);
          if (!run || (!run.take && !run.bare)) continue;
          inc.attached = true;
          this.arrival(inc, { state: "adding" });
          try {
            if (run.take) {
              run.take = await this.attach(inc, run.take);
              this.arrival(inc, { state: "added" });
            } else {
              await this.keepAsTake(inc, run.bare!, run);
              this.arrival(inc, { state: "added", message: KEPT_AS_TAKE_TEXT });
            }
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

  /** A camera video filmed in a run that left no take here becomes a take of its own. */
  private async keepAsTake(inc: Incoming, script: RunScript, run: HubRun): Promise<void> {
    const staged = await getStudioFile(inc.fileId);
    if (!staged) throw new Error(NOT_ARRIVED_TEXT);
    const meta = inc.meta ?? {};
    const runSeconds = Number.isFinite(run.end) ? Math.max(0, run.end - run.start) / 1000 : 0;
    const duration = meta.duration ?? runSeconds;
    const id = crypto.randomUUID();
    await putStudioFile({ id, name: "take", type: inc.mime, blob: staged.blob });
    const take: Take = {
      id,
      scriptId: script.id,
      title: script.title,
      scriptBody: script.body,
      createdAt: this.filmedAt(inc),
      duration,
      mime: inc.mime,
      width: meta.width ?? 1280,
      height: meta.height ?? 720,
      size: staged.blob.size,
      status: "ready",
      timeline: { duration, words: [], levels: { step: TIMELINE_STEP, rms: [] }, cursor: [] },
    };
    await putTake(take);
    await deleteStudioFile(inc.fileId).catch(() => {});
    this.incoming.delete(inc.key);
    remember(this.added, inc.key);
  }

  /** Adds the video to the take as an angle; the take as it now stands. */
  private async attach(inc: Incoming, take: Take): Promise<Take> {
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
    remember(this.added, inc.key);
    const angle: Angle = {
      id: angleId,
      // Named as the hub's device list names it, so the editor's angle reads the same.
      name: (device && this.shownName(device.id)) || "Camera " + inc.camera,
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
    return saved;
  }

  private shownName(id: string): string | undefined {
    const crew = this.ctx.crew;
    return distinctNames(Object.values(crew.state.devices), crew.deps ? [crew.deps.device().name] : []).get(id);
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
    this.added.clear();
    this.board.stop();
    this.runs = [];
  }
}

/**
 * The frames as one buffer: a blob made from one part costs the browser a good deal
 * less than one made from the dozen or so frames of a chunk.
 */
function joinFrames(frames: readonly ArrayBuffer[], bytes: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(bytes);
  let at = 0;
  for (const f of frames) {
    out.set(new Uint8Array(f), at);
    at += f.byteLength;
  }
  return out;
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
