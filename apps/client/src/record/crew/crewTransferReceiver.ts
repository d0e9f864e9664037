// The hub's end of a crew video transfer: takes each camera's connection, stores
// the arriving bytes under a staged "crew:" file, and attaches finished videos to
// the hub's take as further angles.

import { cameraNumbers, type CrewArrival } from "./crew";
import { ArrivalBoard } from "./crewArrivalBoard";
import {
  KeptVideos,
  attachAngle,
  keepAsTake,
  type AttachedAngle,
  type PlaceVideo,
  type StagedVideo,
} from "./crewHubKeep";
import { HubMemory, type HoldingTransfer } from "./crewHubMemory";
import { HubRuns, type HubRun, type RunScript } from "./crewHubRuns";
import { orderedWrites, type OrderedWrites } from "../orderedWrites";
import {
  assembleChunks,
  deleteChunks,
  deleteFileWithChunks,
  deleteStudioFile,
  putChunks,
  type Take,
} from "../studioDb";
import {
  ATTACH_WINDOW_MS,
  BAD_CLAIMS_TEXT,
  CAMERA_SILENT_MS,
  HUB_BATCH_BYTES,
  HUB_DEVICE_VIDEOS_MAX,
  HUB_REMEMBERED_MAX,
  HUB_REPLACE_WAITING_MS,
  HUB_WATCH_MS,
  KEPT_AS_TAKE_TEXT,
  MAX_ANGLE_SECONDS,
  MAX_ANGLE_SIDE,
  NO_SPACE_TEXT,
  NOT_ADDED_PREFIX,
  NOT_ARRIVED_TEXT,
  ORPHAN_MS,
  STILL_SAVED_TEXT,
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

export type { RunScript } from "./crewHubRuns";

interface Incoming extends StagedVideo, HoldingTransfer {
  helloAt: number;
  /** The camera's own id for the video, which the hub's answers name. */
  id: string;
  /** The script the camera filmed, as its "hello" named it, for keeping the video as a take of its own. */
  script: RunScript | null;
  bytes: number;
  nextChunk: number;
  pending: ArrayBuffer[];
  pendingBytes: number;
  writes: OrderedWrites;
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
  done: boolean;
  attached: boolean;
  /** The last error storage gave a write of this transfer. */
  writeError: unknown;
  /** The write storage is doing for it now, if any. */
  writing: Promise<void> | null;
  /** No take came for it in time: it is kept on its own. */
  orphaned: boolean;
  /** Staging left from before this page (a reload) is cleared before the first write. */
  cleared: Promise<void>;
}

const isQuotaError = (err: unknown) => err instanceof Error && err.name === "QuotaExceededError";

export class CrewReceiver {
  private incoming = new Map<string, Incoming>();
  private peers = new Map<string, PeerLike>();
  /** Each sender's open channel, which also carries the hub's commands to it. */
  private channels = new Map<string, ChannelLike>();
  /**
   * Videos that failed at this hub, with why: a repeated "hello" for one is refused again,
   * unless the cause may have passed (room, a failed write): that one is taken afresh.
   */
  private refused = new Map<string, { message: string; passes: boolean }>();
  /** Videos this hub kept: a repeated "hello" for one is answered "ok". */
  private readonly kept: KeptVideos;
  /** The hub's latest runs, oldest first: each camera video goes to the run it was filmed in. */
  private readonly runs: HubRuns;
  private attaching = false;
  /** The page went away or the session ended: nothing more is kept here. */
  private ended = false;
  private attachAgain = false;
  /** Angles lined up by sound, waiting to be placed so among the attach runs' writes. */
  private placings: (() => Promise<void>)[] = [];
  private orphanTimers = new Set<ReturnType<typeof setTimeout>>();
  private readonly memory = new HubMemory();
  private watchTimer: ReturnType<typeof setInterval> | null = null;
  private readonly board: ArrivalBoard;

  constructor(private readonly ctx: TransferContext) {
    this.board = new ArrivalBoard(ctx.crew);
    this.kept = new KeptVideos(() => ctx.crew.deps?.session() ?? null);
    this.runs = new HubRuns(ctx.crew);
  }

  /** Bytes of received video the hub holds in memory: queued for storage, kept for the join, not yet batched. */
  heldInPage(): number {
    return this.memory.total();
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
    this.channels.delete(from);
    pc?.close();
  }

  /** Sends a crew command on the sender's channel, when one is open. */
  command(to: string, cmd: unknown): void {
    const ch = this.channels.get(to);
    if (!ch || ch.readyState !== "open") return;
    try {
      ch.send(frame({ t: "cmd", cmd }));
    } catch {
      // The link carries it too.
    }
  }

  private accept(from: string, pc: PeerLike, ch: ChannelLike): void {
    ch.binaryType = "arraybuffer";
    this.channels.set(from, ch);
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
            // Kept already (its "ok" was lost): the camera is told so, and nothing is added twice.
            inc = null;
            ch.send(frame({ t: "ok", id: String(msg.id) }));
            return;
          }
          if (typeof found === "string") {
            // Refused before: the camera hears why and moves on.
            inc = null;
            ch.send(frame({ t: "no", id: String(msg.id), message: found }));
            return;
          }
          inc = found;
          if (!inc) return this.dropPeer(from);
          inc.channel = ch;
          inc.pc = pc;
          ch.send(frame({ t: "have", id: String(msg.id), bytes: inc.bytes }));
        } else if (msg.t === "done" && inc && inc.channel === ch) {
          inc.heardAt = this.now();
          this.ctx.step("doneHeard");
          // Whole here and not yet kept: the "ok" follows once it is; meanwhile the camera hears it is held.
          if (this.kept.has(inc.key)) ch.send(frame({ t: "ok", id: inc.id }));
          else if (inc.done) ch.send(frame({ t: "wait", id: inc.id }));
          else if (!inc.finishing) void this.finishIncoming(inc, msg, ch);
        }
        return;
      }
      if (!inc || inc.channel !== ch || inc.done || inc.finishing) return;
      inc.heardAt = this.now();
      const buf = data instanceof ArrayBuffer ? data : ArrayBuffer.isView(data) ? copyView(data) : null;
      if (!buf) return;
      if (inc.bytes === 0) this.ctx.step("firstFrame");
      if (!this.memory.makeRoom(buf.byteLength)) {
        // Storage has held back all the hub may hold: stop here; the camera resumes from the count.
        this.dropPending(inc);
        inc = null;
        this.dropPeer(from);
        return;
      }
      inc.pending.push(buf);
      inc.pendingBytes += buf.byteLength;
      this.memory.pendingBytes += buf.byteLength;
      inc.bytes += buf.byteLength;
      if (inc.pendingBytes >= HUB_BATCH_BYTES && !this.flush(inc)) {
        this.dropPending(inc);
        inc = null;
        this.dropPeer(from);
      }
    };
  }

  /** The video a "hello" names: "added" when kept already, the reason when refused, null when not taken. */
  private hello(from: string, msg: Record<string, unknown>): Incoming | "added" | string | null {
    const key = from + ":" + String(msg.id);
    let inc = this.incoming.get(key);
    // Kept already: its "ok" was lost on the way.
    if (this.kept.has(key)) return "added";
    const refusal = this.refused.get(key);
    if (refusal && !refusal.passes) return refusal.message;
    if (refusal) this.refused.delete(key);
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
        const message = NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT;
        this.refuse(key, message);
        this.arrivalOf(key, from, camera, { state: "failed", bytes: 0, message });
        return message;
      }
      const fileId = "crew:" + key;
      const made: Incoming = {
        key,
        from,
        camera,
        mime,
        createdAt: isNum(msg.createdAt) ? msg.createdAt : now,
        helloAt: now,
        id: String(msg.id),
        script: helloScript(msg),
        fileId,
        bytes: 0,
        nextChunk: 0,
        pending: [],
        pendingBytes: 0,
        writes: orderedWrites(async (chunks) => {
          this.ctx.step("write");
          await made.cleared;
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
          this.memory.written(made, chunks);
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
        orphaned: false,
        // Chunks of an earlier page's staging would mix with these: it starts afresh.
        cleared: deleteFileWithChunks(fileId).catch(() => {}),
      };
      inc = made;
      this.incoming.set(key, inc);
    }
    inc.heardAt = now;
    inc.waiting = false;
    this.watch();
    // Taken afresh after a refusal, its row no longer says why; attached and still here, it is being added
    // right now (once kept, the "hello" is answered above).
    this.arrival(inc, {
      state: inc.attached ? "adding" : "receiving",
      bytes: inc.bytes,
      ...(refusal ? { message: "" } : {}),
    });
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
    this.memory.pendingBytes -= inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
    this.memory.add(inc, n, blob);
    inc.nextChunk += 1;
    if (!inc.done) this.arrival(inc, { bytes: inc.bytes });
    return true;
  }

  /** Forgets the frames not yet batched: the camera sends them again from the count. */
  private dropPending(inc: Incoming): void {
    this.memory.pendingBytes -= inc.pendingBytes;
    inc.bytes -= inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
  }

  private async finishIncoming(inc: Incoming, msg: Record<string, unknown>, ch: ChannelLike): Promise<void> {
    const meta = readMeta(msg.meta);
    const total = msg.total;
    inc.finishing = true;
    let whole = false;
    try {
      if (meta === undefined) return this.failIncoming(inc, NOT_ADDED_PREFIX + BAD_CLAIMS_TEXT);
      inc.meta = meta;
      const stored = await this.storeAll(inc);
      if (stored === "gone") return;
      if (stored === "full") return this.failIncoming(inc, NO_SPACE_TEXT, true);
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
      whole = true;
    } finally {
      inc.finishing = false;
      if (!whole) this.memory.dropKept(inc);
    }
    // Whole here: the chunks wait, with the page's copies while memory allows, to be joined
    // straight into the file the video is kept as.
    inc.done = true;
    if (!inc.channel) inc.channel = ch;
    this.arrival(inc, { bytes: inc.bytes });
    // Held until kept: the camera may send its next take meanwhile.
    this.tell(inc, { t: "wait", id: inc.id });
    this.later(() => void this.keepOrphan(inc), ORPHAN_MS);
    // Once no run still to come may claim it, it needn't wait for the orphan check.
    this.later(() => void this.attachLoop(), Math.max(0, this.filmedAt(inc) + ATTACH_WINDOW_MS - this.now()) + 1000);
    void this.attachLoop();
  }

  private later(run: () => void, ms: number): void {
    const timer = setTimeout(() => {
      this.orphanTimers.delete(timer);
      run();
    }, ms);
    this.orphanTimers.add(timer);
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
  private async failIncoming(inc: Incoming, message: string, passes = false): Promise<void> {
    this.refuse(inc.key, message, passes);
    this.arrival(inc, { state: "failed", message });
    // The camera hears why, shows it on its take and sends its next one.
    this.tell(inc, { t: "no", id: inc.id, message });
    await this.discard(inc);
  }

  private refuse(key: string, message: string, passes = false): void {
    this.refused.delete(key);
    this.refused.set(key, { message, passes });
    for (const old of this.refused.keys()) {
      if (this.refused.size <= HUB_REMEMBERED_MAX) break;
      this.refused.delete(old);
    }
  }

  /** Says something on the channel the camera last used for this video, if it is still open. */
  private tell(inc: Incoming, message: Parameters<typeof frame>[0]): void {
    try {
      if (inc.channel?.readyState === "open") inc.channel.send(frame(message));
    } catch {
      // The camera asks again on its next connection.
    }
  }

  /** Forgets a transfer and deletes what it staged. */
  private async discard(inc: Incoming): Promise<void> {
    inc.writes.close();
    this.memory.pendingBytes -= inc.pendingBytes;
    inc.pending = [];
    inc.pendingBytes = 0;
    this.memory.release(inc);
    if (this.incoming.get(inc.key) === inc) this.incoming.delete(inc.key);
    // A write under way still lands: what it stores is deleted with the rest.
    await inc.writing?.catch(() => {});
    // The chunks and any file, joined or not; if storage refuses even that, they stay.
    await deleteFileWithChunks(inc.fileId).catch(() => {});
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
    return !!run && (!!run.take || !!run.takeId || !!run.bare);
  }

  /**
   * A transfer its camera left or replaced: what arrived goes to storage and the page
   * keeps none of it. The staged chunks wait for the camera to come back (it resumes
   * from the count) or for Dismiss.
   */
  private letGo(inc: Incoming): void {
    if (inc.waiting || inc.done || inc.finishing) return;
    this.flush(inc);
    this.memory.dropKept(inc);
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
    this.runs.started(this.now());
    this.board.dropFinished();
  }

  /**
   * The hub's latest run ended with no take of its own (nothing was armed, or its recorder
   * failed): its cameras' videos are kept as takes of their own instead of being lost.
   */
  runWithoutTake(script: RunScript): void {
    if (this.ctx.crew.state.session) return;
    if (this.runs.ended(this.now(), script)) void this.attachLoop();
  }

  /** The hub's run ended: a video started after this belongs to a later run. */
  runEnded(): void {
    this.runs.ended(this.now());
  }

  attachArrivals(take: Take): void {
    if (this.ctx.crew.state.session) return;
    this.runs.tookTake(take);
    void this.attachLoop();
  }

  /** When the camera began filming `inc`, on this hub's clock (when it began arriving, without the camera's clock). */
  private filmedAt(inc: Incoming): number {
    const delta = this.ctx.crew.state.devices[inc.from]?.clockDelta;
    return delta === null || delta === undefined ? inc.helloAt : inc.createdAt - delta;
  }

  private runOf(inc: Incoming): HubRun | null {
    return this.runs.of(this.filmedAt(inc));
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
        for (let place = this.placings.shift(); place; place = this.placings.shift()) await place();
        for (const inc of [...this.incoming.values()]) {
          if (!inc.done || inc.attached) continue;
          const at = this.filmedAt(inc);
          if (at > this.now() + ATTACH_WINDOW_MS) {
            // Filmed, it says, later than now: it belongs to no run.
            inc.attached = true;
            await this.failIncoming(inc, NOT_ADDED_PREFIX + BAD_CLAIMS_TEXT);
            continue;
          }
          const run = this.runOf(inc);
          const take = run ? await this.runs.takeOf(run) : null;
          // No run has it, and none still to come may: a hub that reloaded, or filmed nothing then.
          const alone = inc.orphaned || (!run && !this.runs.mayClaim(at, this.now()));
          if (!take && !run?.bare && !alone) continue;
          await this.keep(inc, run, take);
        }
      } while (this.attachAgain);
    } finally {
      this.attaching = false;
    }
  }

  /** Keeps a whole video as an angle of its run's take, else as a take of its own; then, only then, says "ok". */
  private async keep(inc: Incoming, run: HubRun | null, take: Take | null): Promise<void> {
    inc.attached = true;
    this.arrival(inc, { state: "adding" });
    const place = this.placer(inc);
    let lineUp: AttachedAngle["lineUp"] | null = null;
    try {
      if (take && run) {
        const attached = await attachAngle(this.ctx, inc, place, take);
        run.take = attached.take;
        lineUp = attached.lineUp;
        this.kept.add(inc.key);
        this.arrival(inc, { state: "added", take: { title: take.title, createdAt: take.createdAt } });
      } else {
        const made = await keepAsTake(inc, place, this.scriptFor(inc, run), this.filmedAt(inc), runSeconds(run));
        this.kept.add(inc.key);
        this.arrival(inc, {
          state: "added",
          message: KEPT_AS_TAKE_TEXT,
          take: { title: made.title, createdAt: made.createdAt },
        });
      }
    } catch (err) {
      // A page that has gone leaves its staging to the next one.
      if (this.ended) return;
      const message = isQuotaError(err)
        ? NO_SPACE_TEXT
        : NOT_ADDED_PREFIX + (err instanceof Error && err.message ? err.message : STILL_SAVED_TEXT);
      // Storage failed it: sent again, it is tried afresh.
      this.refuse(inc.key, message, true);
      this.arrival(inc, { state: "failed", message });
      this.tell(inc, { t: "no", id: inc.id, message });
      await this.discard(inc);
      return;
    }
    if (this.incoming.get(inc.key) === inc) this.incoming.delete(inc.key);
    this.tell(inc, { t: "ok", id: inc.id });
    this.ctx.step("okSent");
    // Left behind only when storage refuses even this.
    void deleteChunks(inc.fileId, inc.nextChunk - 1).catch(() => {});
    if (!lineUp || !run) return;
    // Kept and said so: the sounds are compared meanwhile, and the angle placed by its sound
    // among the attach runs' own writes, so no two writes of one take cross.
    void lineUp()
      .catch(() => null)
      .then((place) => {
        if (!place) return;
        this.placings.push(async () => {
          const lined = await place().catch(() => null);
          if (lined && run.take?.id === lined.id) run.take = lined;
          this.ctx.step("linedUp");
        });
        void this.attachLoop();
      });
  }

  /** Joins a whole video's staged chunks straight into the file it is kept as (written once, not copied). */
  private placer(inc: Incoming): PlaceVideo {
    return async (into) => {
      let blob: Blob;
      try {
        // The chunks go after the "ok": deleting them takes longer than writing the file.
        blob = await assembleChunks(inc.fileId, inc.mime, inc.inPage, true, into);
      } catch (err) {
        if (isQuotaError(err)) throw err;
        throw new Error(STILL_SAVED_TEXT);
      } finally {
        this.memory.dropKept(inc);
      }
      this.ctx.step("joined");
      if (this.ended) {
        await deleteStudioFile(into.id).catch(() => {});
        throw new Error(STILL_SAVED_TEXT);
      }
      if (blob.size !== inc.bytes) {
        await deleteStudioFile(into.id).catch(() => {});
        throw new Error(NOT_ARRIVED_TEXT);
      }
      return blob;
    };
  }

  /** The script a video kept on its own goes under: its run's, else the one the camera named. */
  private scriptFor(inc: Incoming, run: HubRun | null): RunScript {
    return run?.bare ?? inc.script ?? { id: "", title: "Camera " + inc.camera, body: "" };
  }

  /** A whole video no take came for: kept as a take of its own, never deleted. */
  private keepOrphan(inc: Incoming): Promise<void> {
    if (inc.attached || this.incoming.get(inc.key) !== inc) return Promise.resolve();
    inc.orphaned = true;
    return this.attachLoop();
  }

  /** The page goes away: connections and timers end; what is staged stays for the next page. */
  unload(): void {
    this.end(false);
  }

  stop(): void {
    // The session is over: nothing staged can be attached any more (none of it was answered "ok").
    this.end(true);
    this.refused.clear();
  }

  private end(discard: boolean): void {
    this.ended = true;
    for (const pc of this.peers.values()) pc.close();
    this.peers.clear();
    this.channels.clear();
    for (const t of this.orphanTimers) clearTimeout(t);
    this.orphanTimers.clear();
    if (this.watchTimer) clearInterval(this.watchTimer);
    this.watchTimer = null;
    for (const inc of [...this.incoming.values()]) {
      if (discard) void this.discard(inc);
      else inc.writes.close();
    }
    this.incoming.clear();
    this.board.stop();
  }
}

/** How long a run went, in seconds, when it ended. */
function runSeconds(run: HubRun | null): number {
  return run && Number.isFinite(run.end) ? Math.max(0, run.end - run.start) / 1000 : 0;
}

/** The script a camera's "hello" names, if it names one. */
function helloScript(msg: Record<string, unknown>): RunScript | null {
  if (typeof msg.title !== "string" || !msg.title.trim()) return null;
  return { id: typeof msg.scriptId === "string" ? msg.scriptId : "", title: msg.title.slice(0, 200), body: "" };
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
