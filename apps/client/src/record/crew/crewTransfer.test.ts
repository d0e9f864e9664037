import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Script } from "../../link/messages";
import { FakeNet, FakePeer, MemoryStorage, type FakeChannel, type Node } from "./crewFakes.testkit";
import {
  BAD_CLAIMS_TEXT,
  CAMERA_SILENT_MS,
  CrewTransfer,
  HUB_BATCH_BYTES,
  HUB_IN_PAGE_BYTES,
  NOT_ADDED_PREFIX,
  NOT_ARRIVED_TEXT,
  KEPT_AS_TAKE_TEXT,
  ORPHAN_MS,
  TRANSFER_BUFFER_CAP,
  TRANSFER_LOW_BUFFER,
  TRANSFER_MAX_RETRIES,
  TRANSFER_OPENING_BYTES,
  TRANSFER_OPENING_CAP,
  TRANSFER_OPENING_LOW,
  TRANSFER_OPENING_REST_MS,
  TRANSFER_RETRY_MS,
  TRANSFER_SLICE_BYTES,
  TRANSFER_STALL_MS,
  clockOffset,
  iceServers,
  sliceAt,
  type PeerLike,
} from "./crewTransfer";
import { HUB_DEVICE_VIDEOS_MAX, HUB_REPLACE_WAITING_MS, NO_SPACE_TEXT } from "./crewTransfer";
import { DEVICE_ARRIVALS_MAX } from "./crewArrivalBoard";
import { CREW_PRESENCE_MS } from "./crew";
import { HUB_RUNS_KEY, HubRuns } from "./crewHubRuns";
import { markOwedAgain } from "./crewOwedTakes";
import {
  angleFileId,
  closeStudioDb,
  deleteFileWithChunks,
  deleteStudioFile,
  getStudioFile,
  getTake,
  listTakes,
  putChunk,
  putStudioFile,
  putTake,
  type StoredFile,
  type Take,
} from "../studioDb";
import { patternBytes as bytes } from "../testBytes.testkit";

// Chunk writes that the test refuses: chunk number → refusals left (Infinity: always).
const refusals = new Map<number, number>();
// Each write of a crew file's chunks, as [n, size] pairs; a write waits for `writeGate` when set.
const batches: [number, number][][] = [];
/** The file each of those writes was for. */
const batchFiles: string[] = [];
let writeGate: Promise<void> | null = null;
/** The error a refused chunk write gives: storage out of space unless a test says otherwise. */
let refusalName = "QuotaExceededError";
// Each join of a crew file: the chunk numbers and bytes handed over as held in the page.
const joins: { held: number[]; heldBytes: number; into: string }[] = [];
/** Every Studio file written whole (not joined from chunks). */
const filesPut: string[] = [];
vi.mock("../studioDb", async (real) => {
  const db = await real<typeof import("../studioDb")>();
  return {
    ...db,
    assembleChunks: (
      fileId: string,
      mime: string,
      inPage?: ReadonlyMap<number, Blob>,
      keepChunks?: boolean,
      into?: { id: string; name: string },
    ) => {
      if (fileId.startsWith("crew:")) {
        if (joinGate) return joinGate.then(() => db.assembleChunks(fileId, mime, inPage, keepChunks, into));
        const held = [...(inPage ?? new Map<number, Blob>()).entries()];
        joins.push({
          held: held.map(([n]) => n),
          heldBytes: held.reduce((sum, [, b]) => sum + b.size, 0),
          into: into?.id ?? fileId,
        });
      }
      return db.assembleChunks(fileId, mime, inPage, keepChunks, into);
    },
    putStudioFile: (file: StoredFile) => {
      filesPut.push(file.id);
      return db.putStudioFile(file);
    },
    // A batch holding a refused chunk is refused whole, as one transaction would be.
    putChunks: async (fileId: string, chunks: { n: number; blob: Blob }[], durability?: IDBTransactionDurability) => {
      if (fileId.startsWith("crew:")) {
        batches.push(chunks.map((c) => [c.n, c.blob.size]));
        batchFiles.push(fileId);
      }
      if (writeGate) await writeGate;
      const refused = chunks.filter((c) => (refusals.get(c.n) ?? 0) > 0);
      if (fileId.startsWith("crew:") && refused.length > 0) {
        for (const c of refused) refusals.set(c.n, refusals.get(c.n)! - 1);
        throw new DOMException("The write was refused.", refusalName);
      }
      return db.putChunks(fileId, chunks, durability);
    },
  };
});

const script: Script = { id: "s1", title: "S", folder: "", tags: [], body: "Hi.", createdAt: 1, updatedAt: 1 };
/** How long a condition may take on a loaded machine. */
const WAIT = { timeout: 30_000, interval: 20 };
const tick = () => new Promise<void>((r) => setImmediate(r));

let net: FakeNet;
let peers: FakePeer[];
let sounds: Map<number, { samples: Float32Array; rate: number } | null>;
/** Lining up at the hub waits for this when set. */
let soundGate: Promise<void> | null = null;
/** Joining a crew video into its file waits for this when set: a keep that takes its time. */
let joinGate: Promise<void> | null = null;
/** Peer connections can't be made (an engine without them, or one that refuses). */
let noPeers = false;

interface Side {
  node: Node;
  t: CrewTransfer;
}

/** A crew page; given its tab's session storage, the same tab's page opened again. */
function side(id: string, clockOffsetMs = 0, session?: MemoryStorage): Side {
  const node = net.add(id, id === "hub" ? "Laptop" : "Phone " + id, clockOffsetMs, session);
  const t = new CrewTransfer(node.crew, {
    makePeer: () => {
      if (noPeers) throw new Error("NotSupportedError");
      return new FakePeer(peers) as unknown as PeerLike;
    },
    // The whole sound whatever stretch is asked for: a reader may give more than asked.
    sound: async (blob) => {
      await soundGate;
      const s = sounds.get(blob.size);
      return s ? { ...s, start: 0 } : null;
    },
  });
  node.crew.onSignal = (from, signal) => void t.handleSignal(from, signal);
  return { node, t };
}

/** Runs the link and the pending tasks until nothing moves. */
async function settle(rounds = 40) {
  for (let i = 0; i < rounds; i++) {
    net.flush();
    await tick();
  }
  net.flush();
}

function take(id: string, createdAt: number, extra: Partial<Take> = {}): Take {
  return {
    id,
    scriptId: "s1",
    title: "S",
    scriptBody: "Hi.",
    createdAt,
    duration: 12,
    mime: "video/webm",
    width: 1920,
    height: 1080,
    size: 0,
    status: "ready",
    timeline: { words: [], levels: [], cursor: [], duration: 12 } as unknown as Take["timeline"],
    ...extra,
  };
}

/** A hub and cameras joined to one session. */
async function crewOf(...cams: [string, number][]): Promise<{ hub: Side; cams: Side[] }> {
  const hub = side("hub");
  const list = cams.map(([id, offset]) => side(id, offset));
  await settle(3);
  for (const c of list) hub.node.crew.setRole(c.node.id, "camera");
  hub.node.crew.invite(script);
  await settle(3);
  // Each camera's user said yes to filming for this hub.
  for (const c of list) c.node.crew.rememberConsent(hub.node.id);
  return { hub, cams: list };
}

/** Records `data` on a camera in slices of `sliceSize` and finishes the take. */
async function film(cam: Side, t: Take, data: Uint8Array<ArrayBuffer>, sliceSize: number, finish = true) {
  cam.t.start(t);
  for (let at = 0; at < data.length; at += sliceSize) cam.t.chunk(new Blob([data.subarray(at, at + sliceSize)]));
  if (finish) cam.t.finishTakeSend({ ...t, size: data.length });
}

/** Moves the crews' clock and the timers together, a second at a time, running the link between. */
async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 1000) {
    const step = Math.min(1000, left);
    net.time += step;
    vi.advanceTimersByTime(step);
    await settle(3);
  }
}

/** One read of the Studio's chunk store, on a connection of its own. */
async function readChunks<T>(read: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await new Promise<IDBDatabase>((ok, fail) => {
    const r = indexedDB.open("norvela-studio");
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
  try {
    return await new Promise<T>((ok, fail) => {
      const r = read(db.transaction("chunks").objectStore("chunks"));
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
  } finally {
    db.close();
  }
}

const chunksOf = (fileId: string) => IDBKeyRange.bound([fileId, 0], [fileId, Number.MAX_SAFE_INTEGER]);

/** How many chunks are staged under a file id. */
function stagedChunks(fileId: string): Promise<number> {
  return readChunks((store) => store.count(chunksOf(fileId)));
}

/** The camera's side of its open channel, for sending what a hand-written device would. */
async function rawChannel(cam: Side, id = "ct"): Promise<FakeChannel> {
  // A hand-written device: whatever the camera was sending before is dropped.
  cam.t.stop();
  const made = peers.length;
  cam.t.start(take(id, net.time));
  await vi.waitFor(async () => {
    await settle(5);
    expect(cam.t.outgoing()?.ready).toBe(true);
  }, WAIT);
  return peers[made].channel as FakeChannel;
}

/** Sends `data` as a device would: 60 KiB binary frames. */
function sendBytes(ch: FakeChannel, data: Uint8Array<ArrayBuffer>) {
  for (let at = 0; at < data.length; at += TRANSFER_SLICE_BYTES)
    ch.send(data.slice(at, at + TRANSFER_SLICE_BYTES).buffer);
}

/** The file ids that have chunks staged. */
async function stagedFiles(): Promise<Set<string>> {
  const keys = await readChunks((store) => store.getAllKeys());
  return new Set(keys.map((k) => (k as [string, number])[0]));
}

const arrivalOf = (side: Side, key: string) => side.node.crew.state.arrivals.find((a) => a.key === key);

async function stored(fileId: string): Promise<Uint8Array | null> {
  const f = await getStudioFile(fileId);
  return f ? new Uint8Array(await f.blob.arrayBuffer()) : null;
}

/** A camera video whole in the hub's staging: its stored chunks' bytes in order, or null when none. */
async function staged(fileId: string): Promise<Uint8Array | null> {
  const chunks = (await readChunks((store) => store.getAll(chunksOf(fileId)))) as { n: number; blob: Blob }[];
  if (chunks.length === 0) return null;
  chunks.sort((a, b) => a.n - b.n);
  return new Uint8Array(await new Blob(chunks.map((c) => c.blob)).arrayBuffer());
}

/** Byte-for-byte equality without a slow element-wise diff of megabytes. */
function expectSameBytes(got: Uint8Array | null, want: Uint8Array) {
  expect(got).not.toBeNull();
  expect(got!.length).toBe(want.length);
  expect(Buffer.compare(Buffer.from(got!), Buffer.from(want))).toBe(0);
}

/** Whether the hub kept `data` as a take of its own (not one of the test's "h" takes). */
async function keptAsTake(data: Uint8Array): Promise<boolean> {
  for (const t of await listTakes()) {
    if (t.size !== data.length || t.id.startsWith("h")) continue;
    const got = await stored(t.id);
    if (got && Buffer.compare(Buffer.from(got), Buffer.from(data)) === 0) return true;
  }
  return false;
}

async function hubTake(id: string, createdAt: number, mainSize = 10): Promise<Take> {
  const t = take(id, createdAt);
  await putTake(t);
  await putStudioFile({ id, name: "take", type: "video/webm", blob: new Blob([new Uint8Array(mainSize)]) });
  return t;
}

/** Runs the link until the take holds `n` angles (attaching may load modules on the way). */
async function anglesOf(id: string, n: number, timeout = 30_000) {
  await vi.waitFor(
    async () => {
      await settle(5);
      expect((await getTake(id))?.angles?.length ?? 0).toBe(n);
    },
    { timeout, interval: 20 },
  );
  return (await getTake(id))!.angles!;
}

beforeEach(async () => {
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
  net = new FakeNet();
  peers = [];
  sounds = new Map();
  soundGate = null;
  joinGate = null;
  refusals.clear();
  batches.length = 0;
  batchFiles.length = 0;
  joins.length = 0;
  filesPut.length = 0;
  writeGate = null;
  refusalName = "QuotaExceededError";
  noPeers = false;
});
afterEach(() => {
  net.stop();
  vi.useRealTimers();
});

describe("helpers", () => {
  it.each([
    [[0], 0, 0],
    [[0, 10, 20], 9, 0],
    [[0, 10, 20], 10, 1],
    [[0, 10, 20], 25, 2],
  ])("slice of %j holding byte %d is %d", (starts, at, want) => {
    expect(sliceAt(starts, at)).toBe(want);
  });

  it.each([
    [100_000, 104_250, 1250, -3],
    [100_000, 100_000, 0, 0],
    [100_000, 98_765, -500, 0.74],
  ])("take at %d, camera at %d, delta %d → %d s", (takeAt, camAt, delta, want) => {
    expect(clockOffset(takeAt, camAt, delta)).toBe(want);
  });

  it("no ICE server is set unless the build names one", () => {
    expect(iceServers()).toEqual([]);
  });
});

describe("camera to hub", () => {
  it("opens a new connection gently, then keeps the send window, refills below the low mark, frames never span slices, and the hub's file is the camera's", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const cam = cams[0];
    const data = bytes(12 * 1024 * 1024 + 12_345, 7);
    const sliceSize = 1_000_003;
    const camTake = take("ct", net.time + 500);
    // Hold the camera's frames until drained by hand.
    cam.t.start(camTake);
    await settle(5);
    const ch = peers[0].channel as FakeChannel;
    expect(ch.label).toBe("take");
    ch.auto = false;
    for (let at = 0; at < data.length; at += sliceSize) cam.t.chunk(new Blob([data.subarray(at, at + sliceSize)]));
    cam.t.finishTakeSend({ ...camTake, size: data.length });
    await settle(5);
    // The opening: a small window, refilled below its own low mark.
    expect(ch.bufferedAmountLowThreshold).toBe(TRANSFER_OPENING_LOW);
    for (;;) {
      expect(ch.bufferedAmount).toBeLessThan(TRANSFER_OPENING_CAP + TRANSFER_SLICE_BYTES);
      if (cam.t.outgoing()!.sent >= TRANSFER_OPENING_BYTES) break;
      expect(ch.bufferedAmount).toBeGreaterThanOrEqual(TRANSFER_OPENING_CAP);
      ch.drain(ch.bufferedAmount - TRANSFER_OPENING_LOW);
      await settle(5);
    }
    expect(cam.t.outgoing()!.sent).toBeLessThan(TRANSFER_OPENING_BYTES + TRANSFER_SLICE_BYTES);
    // Out of the opening: nothing more until it has drained and rested.
    const frames = ch.log.length;
    ch.drain();
    await settle(5);
    expect(ch.bufferedAmount).toBe(0);
    vi.advanceTimersByTime(TRANSFER_OPENING_REST_MS - 1);
    await settle(5);
    expect(ch.log.length).toBe(frames);
    vi.advanceTimersByTime(1);
    await settle(20);
    // The full window, refilled below 1 MiB.
    expect(ch.bufferedAmountLowThreshold).toBe(TRANSFER_LOW_BUFFER);
    expect(ch.bufferedAmount).toBeGreaterThanOrEqual(TRANSFER_BUFFER_CAP);
    expect(ch.bufferedAmount).toBeLessThan(TRANSFER_BUFFER_CAP + TRANSFER_SLICE_BYTES);
    const before = ch.bufferedAmount;
    ch.drain(ch.bufferedAmount - TRANSFER_LOW_BUFFER - 1);
    await settle(5);
    // Drained under 1 MiB: refilled to the window again.
    expect(ch.bufferedAmount).toBeGreaterThanOrEqual(TRANSFER_BUFFER_CAP);
    expect(before).toBeGreaterThan(0);
    ch.auto = true;
    ch.drain();
    await settle(60);
    expect(ch.maxBuffered).toBeLessThan(TRANSFER_BUFFER_CAP + TRANSFER_SLICE_BYTES);
    // Every binary frame within one slice and at most 60 KiB.
    let at = 0;
    for (const f of ch.log) {
      if (typeof f === "string") continue;
      expect(f.byteLength).toBeLessThanOrEqual(TRANSFER_SLICE_BYTES);
      expect(Math.floor(at / sliceSize)).toBe(Math.floor((at + f.byteLength - 1) / sliceSize));
      at += f.byteLength;
    }
    expect(at).toBe(data.length);
    const text = ch.log.filter((f): f is string => typeof f === "string").map((f) => JSON.parse(f).t);
    expect(text).toEqual(["hello", "done"]);
    expectSameBytes(await staged("crew:cam:ct"), data);
    // Whole at the hub but not yet kept: the camera still waits for its "ok".
    expect(cam.node.crew.state.sending).toEqual({ sent: data.length, total: data.length, done: false, waiting: 1 });
    await vi.waitFor(
      () =>
        expect(hub.node.crew.state.arrivals).toEqual([
          { key: "cam:ct", from: "cam", camera: 2, state: "receiving", bytes: data.length },
        ]),
      WAIT,
    );
    hub.t.attachArrivals(await hubTake("ht", net.time));
    await vi.waitFor(async () => {
      await settle(5);
      expect(cam.node.crew.state.sending).toEqual({ sent: data.length, total: data.length, done: true, waiting: 0 });
    }, WAIT);
    await vi.waitFor(() => expect(arrivalOf(hub, "cam:ct")!.state).toBe("added"), WAIT);
  });

  it("a connection closed halfway resumes from the hub's count after 3 s: no byte twice, none missing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const cam = cams[0];
    const data = bytes(6 * 1024 * 1024 + 999, 11);
    const camTake = take("ct", net.time);
    cam.t.start(camTake);
    await settle(5);
    const first = peers[0].channel as FakeChannel;
    first.auto = false;
    const sliceSize = 512 * 1024 + 3;
    for (let at = 0; at < data.length; at += sliceSize) cam.t.chunk(new Blob([data.subarray(at, at + sliceSize)]));
    await settle(5);
    first.drain(2.5 * 1024 * 1024);
    await settle(5);
    hub.t.dropPeer("cam");
    await settle(5);
    expect(cam.t.outgoing()!.ready).toBe(false);
    const offersBefore = peers.length;
    vi.advanceTimersByTime(TRANSFER_RETRY_MS - 1);
    await settle(5);
    expect(peers.length).toBe(offersBefore);
    vi.advanceTimersByTime(1);
    await settle(20);
    expect(peers.length).toBeGreaterThan(offersBefore);
    // The new connection opens under the small window again.
    const second = peers.filter((p) => p.channel).at(-1)!.channel as FakeChannel;
    expect(second).not.toBe(first);
    expect(second.maxBuffered).toBeGreaterThan(0);
    expect(second.maxBuffered).toBeLessThan(TRANSFER_OPENING_CAP + TRANSFER_SLICE_BYTES);
    cam.t.finishTakeSend({ ...camTake, size: data.length });
    // The new connection opens gently and rests before its full window.
    for (let i = 0; i < 4; i++) {
      await settle(20);
      vi.advanceTimersByTime(TRANSFER_OPENING_REST_MS);
    }
    await settle(80);
    expectSameBytes(await staged("crew:cam:ct"), data);
    expect(cam.t.outgoing()).toMatchObject({ sent: data.length, recorded: data.length });
  });

  it("a take with a screen recording, a script role and no session send nothing", async () => {
    const { cams } = await crewOf(["cam", 0]);
    cams[0].t.start(
      take("ct", net.time, { screen: { mime: "video/webm", width: 1, height: 1, size: 0, sound: true } }),
    );
    await settle(5);
    expect(peers).toHaveLength(0);
    expect(cams[0].t.outgoing()).toBeNull();
    const lone = side("lone");
    lone.t.start(take("lt", net.time));
    await settle(5);
    expect(peers).toHaveLength(0);
  });

  it("the hub answers offers only from a device it gave a camera", async () => {
    const { hub } = await crewOf(["cam", 0]);
    hub.node.crew.setRole("cam", "script");
    await hub.t.handleSignal("cam", { sdp: { type: "offer", sdp: "offer-x" } });
    await hub.t.handleSignal("stranger", { sdp: { type: "offer", sdp: "offer-y" } });
    expect(peers).toHaveLength(0);
  });
});

describe("a stalled transfer", () => {
  it("an offer lost on the link is made again once the connection has gone unanswered for 15 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    // The hub's prompter is live: the video waits for its take.
    hub.t.runStarted();
    let lost = 0;
    net.tap = (m) => {
      const signal = m.signal as { sdp?: { type: string } } | undefined;
      if (m.type === "crew-rtc" && signal?.sdp?.type === "offer" && lost === 0) return ++lost > 0;
      return false;
    };
    const data = bytes(2_000_000, 21);
    const camTake = take("ct", net.time);
    await film(cams[0], camTake, data, 400_000);
    await settle(10);
    expect(lost).toBe(1);
    expect(cams[0].t.outgoing()!.ready).toBe(false);
    await advance(TRANSFER_STALL_MS - 1000);
    expect(peers).toHaveLength(1);
    // Counted as a failure: the retry rule's 3 s, then a new offer.
    await advance(1000 + TRANSFER_RETRY_MS);
    await vi.waitFor(async () => {
      await settle(5);
      expectSameBytes(await staged("crew:cam:ct"), data);
    }, WAIT);
  });

  it("a channel whose send buffer stops draining is replaced and the video resumes from the hub's count", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    // The hub's prompter is live: the video waits for its take.
    hub.t.runStarted();
    const data = bytes(7 * 1024 * 1024 + 3, 22);
    const camTake = take("ct", net.time);
    cams[0].t.start(camTake);
    await settle(5);
    const first = peers[0].channel as FakeChannel;
    first.auto = false;
    for (let at = 0; at < data.length; at += 1_000_000) cams[0].t.chunk(new Blob([data.subarray(at, at + 1_000_000)]));
    cams[0].t.finishTakeSend({ ...camTake, size: data.length });
    await settle(5);
    first.drain(1024 * 1024);
    await settle(5);
    // The channel stays open but nothing more leaves it.
    await advance(TRANSFER_STALL_MS - 2000);
    expect(cams[0].t.outgoing()!.ready).toBe(true);
    await advance(2000 + TRANSFER_RETRY_MS + 3000);
    expect(peers.length).toBeGreaterThan(2);
    await vi.waitFor(async () => {
      await settle(5);
      expectSameBytes(await staged("crew:cam:ct"), data);
    }, WAIT);
  });

  it("the next take goes on the connection kept open since the last one, or on a new one once that has closed, and each arrives whole", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    // The hub's run left no take of its own: each video is kept as a take of its own.
    hub.t.runStarted();
    hub.t.runWithoutTake({ id: script.id, title: script.title, body: script.body });
    const made: number[] = [];
    for (const [id, seed] of [
      ["t1", 31],
      ["t2", 32],
      ["t3", 33],
    ] as const) {
      // The hub let go of the connection between the second and third takes.
      if (id === "t3") hub.t.dropPeer("cam");
      const before = peers.length;
      const data = bytes(1_500_000, seed);
      await film(cams[0], take(id, net.time), data, 500_000);
      await vi.waitFor(async () => {
        await settle(5);
        expect(cams[0].t.outgoing()).toBeNull();
      }, WAIT);
      expect(await keptAsTake(data)).toBe(true);
      made.push(peers.length - before);
    }
    // Peers made for each take, at both ends: one connection for the first, none for the second.
    expect(made).toEqual([2, 0, 2]);
  });
});

describe("a take being kept at the hub", () => {
  /** A hub whose take "ht" is saved and whose keeping waits until `release` is called; its camera; a take of it. */
  async function slowKeep() {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    let release!: () => void;
    joinGate = new Promise<void>((r) => (release = r));
    const camTake = (id: string) => take(id, net.time, { crew: { camera: 2, hub: "Laptop", hubId: hub.node.id } });
    return { hub, cam: cams[0], release, camTake };
  }

  it('holds back neither the next take nor its own "ok": the next one crosses meanwhile, and each is marked kept only once kept', async () => {
    const { hub, cam, release, camTake } = await slowKeep();
    const first = bytes(700_000, 71);
    const second = bytes(900_000, 72);
    for (const [id, data] of [
      ["k1", first],
      ["k2", second],
    ] as const) {
      const t = camTake(id);
      await putTake(t);
      await film(cam, t, data, 300_000);
    }
    // The first is being kept: the second's bytes all reach the hub meanwhile.
    await vi.waitFor(async () => {
      await settle(5);
      expect(arrivalOf(hub, "cam:k2")?.bytes).toBe(second.length);
    }, WAIT);
    expect(arrivalOf(hub, "cam:k1")?.state).toBe("adding");
    expect((await getTake("k1"))!.crew?.kept).toBeUndefined();
    expect(cam.node.crew.state.sending?.done).toBe(false);
    release();
    const angles = await anglesOf("ht", 2);
    expect(angles.map((a) => a.size).sort()).toEqual([first.length, second.length].sort());
    await vi.waitFor(async () => {
      await settle(5);
      expect(cam.t.outgoing()).toBeNull();
      expect([(await getTake("k1"))!.crew?.kept, (await getTake("k2"))!.crew?.kept]).toEqual([true, true]);
    }, WAIT);
    expect(cam.node.crew.state.sending).toMatchObject({ done: true, waiting: 0 });
  });

  it("asks again after a take it left being kept when the connection drops, and it is kept once", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cam, release, camTake } = await slowKeep();
    const first = bytes(400_000, 81);
    const d1 = camTake("d1");
    await putTake(d1);
    await film(cam, d1, first, 200_000);
    // The second take is still being filmed, so it goes while the first is kept.
    await film(cam, take("d2", net.time), bytes(300_000, 82), 100_000, false);
    await vi.waitFor(async () => {
      await settle(5);
      expect(cam.t.outgoing()?.takeId).toBe("d2");
    }, WAIT);
    // The link drops before the first's "ok" could come.
    hub.t.dropPeer("cam");
    for (const p of peers) p.channel?.close();
    await advance(4000);
    release();
    await vi.waitFor(async () => {
      await advance(1000);
      expect(arrivalOf(hub, "cam:d1")?.state).toBe("added");
      expect((await getTake("d1"))!.crew?.kept).toBe(true);
      expect(cam.t.outgoing()?.takeId).toBe("d2");
    }, { timeout: 30_000, interval: 1 });
    expect(await anglesOf("ht", 1)).toHaveLength(1);
  }, 60_000);
});

describe("takes filmed while the link was down", () => {
  /**
   * The hub and its cameras film `takes` takes with no peer connection to be had, then the
   * link comes back; each camera's first backlog take is cut off once partway.
   */
  async function backlog(cameraCount: number, takes: number) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const ids = Array.from({ length: cameraCount }, (_, i): [string, number] => ["c" + (i + 2), 0]);
    const { hub, cams } = await crewOf(...ids);
    const waiting = new Map<string, number[]>(cams.map((c) => [c.node.id, []]));
    for (const c of cams)
      c.node.crew.subscribe(() => {
        const seen = waiting.get(c.node.id)!;
        const n = c.node.crew.state.sending?.waiting;
        if (n !== undefined && n !== seen.at(-1)) seen.push(n);
      });
    noPeers = true;
    const filmed = new Map<string, Uint8Array<ArrayBuffer>>();
    for (let k = 0; k < takes; k++) {
      // The hub's phases keep its cameras in the session.
      hub.node.crew.sendPhase("live");
      hub.t.runStarted();
      const main = await hubTake("h" + k, net.time);
      for (const [i, c] of cams.entries()) {
        const data = bytes(1_500_000 + 1000 * k + i, 100 + 20 * i + k);
        filmed.set(c.node.id + ":t" + k, data);
        await film(c, take("t" + k, net.time + 300, { duration: 4 }), data, 400_000);
      }
      await advance(4000);
      hub.t.runEnded();
      hub.t.attachArrivals({ ...main, duration: 4 });
      await advance(2000);
    }
    for (const c of cams) expect(c.node.crew.state.sending).toMatchObject({ done: false, waiting: takes });
    expect(hub.node.crew.state.arrivals).toEqual([]);

    // The link comes back; each camera's first connection drops partway through its oldest take.
    const cut = new Set<string>();
    for (const c of cams)
      c.t.onStep = (step) => {
        const out = c.t.outgoing();
        if (step !== "read" || cut.has(c.node.id) || !out || out.sent < 500_000) return;
        cut.add(c.node.id);
        hub.t.dropPeer(c.node.id);
      };
    noPeers = false;
    await vi.waitFor(
      async () => {
        await advance(1000);
        for (const c of cams) expect(c.node.crew.state.sending).toMatchObject({ done: true, waiting: 0 });
      },
      { timeout: 120_000, interval: 1 },
    );

    // Every take's video reached the hub once, as filmed, as an angle of the hub's take it was filmed in.
    for (let k = 0; k < takes; k++) {
      const angles = await anglesOf("h" + k, cameraCount);
      expect(angles.map((a) => a.camera)).toEqual(cams.map((_, i) => i + 2));
      for (const [i, a] of angles.entries())
        expectSameBytes(await stored(angleFileId("h" + k, a.id)), filmed.get(cams[i].node.id + ":t" + k)!);
    }
    // Oldest first, each camera's waiting count falling to 0, and the hub's rows all added.
    for (const c of cams) {
      const order = [...new Set(batchFiles.filter((f) => f.startsWith("crew:" + c.node.id + ":")))];
      expect(order).toEqual(Array.from({ length: takes }, (_, k) => "crew:" + c.node.id + ":t" + k));
      const seen = waiting.get(c.node.id)!;
      expect(Math.max(...seen)).toBe(takes);
      expect(seen.slice(seen.indexOf(takes))).toEqual(Array.from({ length: takes + 1 }, (_, i) => takes - i));
      expect(cut.has(c.node.id)).toBe(true);
    }
    await vi.waitFor(() => {
      const rows = hub.node.crew.state.arrivals;
      expect(rows.length).toBe(cameraCount * Math.min(takes, DEVICE_ARRIVALS_MAX));
      expect(rows.every((a) => a.state === "added")).toBe(true);
    }, WAIT);
    // Nothing staged is left behind: each video's chunks go once its file is whole.
    await vi.waitFor(async () => {
      await settle(5);
      expect([...(await stagedFiles())].filter((id) => id.startsWith("crew:"))).toEqual([]);
    }, WAIT);
  }

  it("12 takes reach the hub once each, oldest first, resumed where they stopped, each added to its own take", async () => {
    await backlog(1, 12);
  }, 120_000);

  it("two cameras with 12 takes each, sending at once", async () => {
    await backlog(2, 12);
  }, 180_000);
});

describe("attaching at the hub", () => {
  it('falls back to the clock: delta +1250, camera 4250 ms after the take → −3.00 "clock"', async () => {
    const { hub, cams } = await crewOf(["cam", 1250]);
    expect(hub.node.crew.state.devices.cam.clockDelta).toBe(1250);
    const t0 = net.time;
    const main = await hubTake("ht", t0);
    const data = bytes(300_000, 3);
    await film(cams[0], take("ct", t0 + 4250, { width: 1280, height: 720, duration: 9 }), data, 100_000);
    await settle(40);
    hub.t.attachArrivals(main);
    const angle = (await anglesOf("ht", 1))[0];
    expect(angle).toMatchObject({
      name: "Phone cam",
      offset: -3,
      synced: "clock",
      camera: 2,
      size: data.length,
      duration: 9,
    });
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(await getStudioFile("crew:cam:ct")).toBeUndefined();
    // Its bytes were written once: joined from the staged chunks straight into the angle's file.
    expect(joins.map((j) => j.into)).toEqual([angleFileId("ht", angle.id)]);
    expect(filesPut.filter((id) => id !== "ht")).toEqual([]);
    await vi.waitFor(() => expect(hub.node.crew.state.arrivals.map((a) => a.state)).toEqual(["added"]), WAIT);
  });

  it("lines up by sound when both recordings' sound match", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const rate = 16000;
    const n = 12 * rate;
    const base = new Float32Array(n + 2 * rate);
    let x = 5;
    for (let i = 0; i < base.length; i++) {
      x = (x * 1103515245 + 12345) & 0x7fffffff;
      const burst = Math.sin(i / 3000) * Math.sin(i / 1700) > 0.2 ? 1 : 0.02;
      base[i] = ((x / 0x7fffffff) * 2 - 1) * burst;
    }
    const takeSound = base.subarray(0, n);
    const camSound = base.subarray(2 * rate, 2 * rate + n).slice();
    const main = await hubTake("ht", net.time, 111);
    sounds.set(111, { samples: takeSound, rate });
    const data = bytes(222, 9);
    sounds.set(222, { samples: camSound, rate });
    let release!: () => void;
    soundGate = new Promise<void>((r) => (release = r));
    const camTake = take("ct", net.time, { crew: { camera: 2, hub: "Laptop", hubId: hub.node.id } });
    await putTake(camTake);
    await film(cams[0], camTake, data, 100);
    await settle(40);
    hub.t.attachArrivals(main);
    // Kept by the clocks and said so before the sounds are compared: the camera doesn't wait on that.
    expect((await anglesOf("ht", 1))[0].synced).toBe("clock");
    await vi.waitFor(async () => {
      await settle(5);
      expect((await getTake("ct"))!.crew?.kept).toBe(true);
    }, WAIT);
    release();
    await vi.waitFor(async () => {
      await settle(5);
      expect((await getTake("ht"))!.angles![0].synced).toBe("sound");
    }, WAIT);
    const angle = (await getTake("ht"))!.angles![0];
    expect(Math.abs(angle.offset + 2)).toBeLessThanOrEqual(0.002);
  });

  it("orders angles by camera number whatever order they arrive in", async () => {
    const { hub, cams } = await crewOf(["c2", 0], ["c3", 0]);
    const main = await hubTake("ht", net.time);
    await film(cams[1], take("t3", net.time), bytes(5000, 3), 1000);
    await settle(40);
    await film(cams[0], take("t2", net.time), bytes(7000, 2), 1000);
    await settle(40);
    hub.t.attachArrivals(main);
    const angles = await anglesOf("ht", 2);
    expect(angles.map((a) => [a.camera, a.size])).toEqual([
      [2, 7000],
      [3, 5000],
    ]);
  });

  it('a video that began 20 s before the take stays out; after 90 s it is kept as a take of its own, and only then "ok"', async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const data = bytes(4000, 1);
    await film(cams[0], take("ct", net.time, { title: "Intro" }), data, 1000);
    await settle(40);
    const main = await hubTake("ht", net.time + 20_000);
    hub.t.attachArrivals(main);
    await settle(20);
    expect((await getTake("ht"))!.angles).toBeUndefined();
    expect(await stagedChunks("crew:cam:ct")).toBeGreaterThan(0);
    vi.advanceTimersByTime(ORPHAN_MS - 1);
    await settle(5);
    expect(hub.node.crew.state.arrivals[0].state).toBe("receiving");
    expect(cams[0].node.crew.state.sending!.done).toBe(false);
    vi.advanceTimersByTime(1);
    await settle(10);
    await vi.waitFor(
      () => expect(hub.node.crew.state.arrivals[0]).toMatchObject({ state: "added", message: KEPT_AS_TAKE_TEXT }),
      WAIT,
    );
    expect(await keptAsTake(data)).toBe(true);
    const own = (await listTakes()).find((t) => t.id !== "ht")!;
    expect(own).toMatchObject({ title: "Intro", scriptId: "s1", size: data.length });
    expect(joins.map((j) => j.into)).toEqual([own.id]);
    expect(await getStudioFile("crew:cam:ct")).toBeUndefined();
    await vi.waitFor(async () => {
      await settle(5);
      expect(cams[0].node.crew.state.sending!.done).toBe(true);
    }, WAIT);
  });

  it("a staged file that went missing fails with its text and the take is left as it was", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    await film(cams[0], take("ct", net.time), bytes(3000, 1), 1000);
    await settle(40);
    await deleteFileWithChunks("crew:cam:ct");
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    await settle(20);
    await vi.waitFor(
      () =>
        expect(hub.node.crew.state.arrivals[0]).toMatchObject({
          state: "failed",
          message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
        }),
      WAIT,
    );
    expect((await getTake("ht"))!.angles).toBeUndefined();
  });
});

describe("what the hub keeps", () => {
  it.each([
    ["text/html", false],
    ["audio/webm", false],
    ["application/octet-stream", false],
    ["video/webm;codecs=vp9,opus", true],
    ["video/mp4", true],
  ])("a camera announcing %s: stored and attached only when it is video (%s)", async (mime, kept) => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    const data = bytes(250_000, 4);
    await film(cams[0], take("ct", net.time, { mime }), data, 100_000);
    await settle(40);
    hub.t.attachArrivals(main);
    if (kept) {
      const angle = (await anglesOf("ht", 1))[0];
      expect(angle).toMatchObject({ mime, size: data.length });
      return;
    }
    await settle(20);
    expect(hub.node.crew.state.arrivals).toEqual([
      {
        key: "cam:ct",
        from: "cam",
        camera: 2,
        state: "failed",
        bytes: 0,
        message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
      },
    ]);
    expect(await getStudioFile("crew:cam:ct")).toBeUndefined();
    expect((await getTake("ht"))!.angles).toBeUndefined();
    expect(cams[0].node.crew.state.sending!.done).toBe(false);
  });

  it.each([
    ["more bytes than announced", 1_200_000, 1_000],
    ["fewer bytes than announced", 1_200_000, 2_000_000],
  ])(
    'a "done" whose total differs from what arrived (%s) fails and attaches nothing',
    async (_name, size, announced) => {
      const { hub, cams } = await crewOf(["cam", 0]);
      const main = await hubTake("ht", net.time);
      const camTake = take("ct", net.time);
      await film(cams[0], camTake, bytes(size, 8), 300_000, false);
      await vi.waitFor(async () => {
        await settle(5);
        expect(cams[0].t.outgoing()!.sent).toBe(size);
      }, WAIT);
      // The camera claims another size than it sent.
      const ch = peers[0].channel as FakeChannel;
      ch.send(JSON.stringify({ t: "done", total: announced, meta: null }));
      await vi.waitFor(async () => {
        await settle(5);
        expect(hub.node.crew.state.arrivals[0]).toMatchObject({
          state: "failed",
          message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
        });
      }, WAIT);
      hub.t.attachArrivals(main);
      await settle(20);
      expect((await getTake("ht"))!.angles).toBeUndefined();
      await vi.waitFor(async () => expect(await getStudioFile("crew:cam:ct")).toBeUndefined(), WAIT);
      expect(ch.log.filter((f) => typeof f === "string" && JSON.parse(f).t === "ok")).toEqual([]);
    },
  );

  it("a chunk write refused for a moment is written again in order: the angle is the camera's video, no hole", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    const data = bytes(5 * 1024 * 1024 + 777, 12);
    refusals.set(1, 2);
    refusals.set(3, 1);
    await film(cams[0], take("ct", net.time), data, 700_000);
    hub.t.attachArrivals(main);
    const angle = (await anglesOf("ht", 1))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(refusals.get(1)).toBe(0);
    await vi.waitFor(() => expect(hub.node.crew.state.arrivals.map((a) => a.state)).toEqual(["added"]), WAIT);
  });

  it("a slow store gets the chunks that queued meanwhile in one write, each still its own 1 MiB record", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    const data = bytes(6 * 1024 * 1024 + 333, 14);
    let open = () => {};
    writeGate = new Promise<void>((r) => (open = r));
    await film(cams[0], take("ct", net.time), data, 400_000);
    await vi.waitFor(async () => {
      await settle(5);
      expect(cams[0].t.outgoing()!.sent).toBe(data.length);
    }, WAIT);
    // Only the first chunk's write has started; the rest wait their turn.
    expect(batches).toHaveLength(1);
    open();
    hub.t.attachArrivals(main);
    const angle = (await anglesOf("ht", 1))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(batches.length).toBe(2);
    const records = batches.flat();
    expect(records.map(([n]) => n)).toEqual(records.map((_, i) => i));
    expect(records.reduce((sum, [, size]) => sum + size, 0)).toBe(data.length);
    for (const [, size] of records.slice(0, -1)) expect(size).toBeGreaterThanOrEqual(HUB_BATCH_BYTES);
    expect(records.length).toBeGreaterThan(5);
  });

  it("joins a take longer than what it holds from its latest chunks in the page and the earlier ones from storage", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    const data = bytes(HUB_IN_PAGE_BYTES + 5 * 1024 * 1024 + 321, 15);
    await film(cams[0], take("ct", net.time), data, 4_000_000);
    hub.t.attachArrivals(main);
    // A store slower than the camera holds it back now and then: the camera resumes each time.
    const angle = (await anglesOf("ht", 1, 150_000))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(joins).toHaveLength(1);
    const { held, heldBytes } = joins[0];
    const written = batches.flat().map(([n]) => n);
    // The latest chunks, up to the cap, and the first ones not: those are read back.
    expect(held).toEqual(written.slice(written.length - held.length));
    expect(held[0]).toBeGreaterThan(0);
    expect(heldBytes).toBeLessThanOrEqual(HUB_IN_PAGE_BYTES);
    expect(heldBytes).toBeGreaterThan(HUB_IN_PAGE_BYTES - 2 * HUB_BATCH_BYTES);
  }, 180_000);

  it("a chunk that can't be written fails the arrival as out of space instead of adding a video with a hole", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    const data = bytes(3 * 1024 * 1024 + 5, 13);
    refusals.set(1, Infinity);
    await film(cams[0], take("ct", net.time), data, 500_000);
    hub.t.attachArrivals(main);
    await vi.waitFor(
      async () => {
        await settle(5);
        expect(hub.node.crew.state.arrivals[0]).toMatchObject({ state: "failed", message: NO_SPACE_TEXT });
      },
      { timeout: 30_000, interval: 50 },
    );
    await settle(20);
    expect((await getTake("ht"))!.angles).toBeUndefined();
    expect(cams[0].node.crew.state.sending!.done).toBe(false);
  });
});

describe("a camera that leaves partway", () => {
  it("after a minute without its channel the hub lets go of the page's copy and waits for it; Dismiss deletes what was staged", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const data = bytes(5 * 1024 * 1024 + 17, 41);
    await film(cams[0], take("ct", net.time), data, 500_000, false);
    await vi.waitFor(async () => {
      await settle(5);
      expect(hub.t.heldInPage()).toBe(data.length);
    }, WAIT);
    // The camera's page closes: its connection goes with it.
    cams[0].t.stop();
    net.nodes.get("cam")!.crew.stop();
    await settle(5);
    await advance(CAMERA_SILENT_MS - 5000);
    expect(arrivalOf(hub, "cam:ct")!.state).toBe("receiving");
    await advance(10_000);
    expect(arrivalOf(hub, "cam:ct")).toMatchObject({ state: "waiting", bytes: data.length });
    expect(hub.t.heldInPage()).toBe(0);
    // What arrived is all staged, so a camera that comes back resumes from it.
    expect(await stagedChunks("crew:cam:ct")).toBeGreaterThan(0);
    hub.node.crew.dismissArrivals();
    expect(hub.node.crew.state.arrivals).toEqual([]);
    await vi.waitFor(async () => expect(await stagedChunks("crew:cam:ct")).toBe(0), WAIT);
    expect(await getStudioFile("crew:cam:ct")).toBeUndefined();
  }, 60_000);

  it("a camera that comes back after the hub let go resumes from the hub's count and its video is added whole", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    hub.t.runStarted();
    const main = await hubTake("ht", net.time);
    const data = bytes(4 * 1024 * 1024 + 777, 42);
    const camTake = take("ct", net.time);
    await film(cams[0], camTake, data.subarray(0, 3_000_000), 600_000, false);
    await vi.waitFor(async () => {
      await settle(5);
      expect(cams[0].t.outgoing()!.sent).toBe(3_000_000);
    }, WAIT);
    // The link goes: the connection drops and no new one can be set up.
    net.tap = (m) => m.type === "crew-rtc";
    hub.t.dropPeer("cam");
    await advance(CAMERA_SILENT_MS + 10_000);
    expect(arrivalOf(hub, "cam:ct")!.state).toBe("waiting");
    expect(hub.t.heldInPage()).toBe(0);
    // Back: the rest is filmed and goes across from where the hub's copy ends.
    net.tap = null;
    for (let at = 3_000_000; at < data.length; at += 600_000)
      cams[0].t.chunk(new Blob([data.subarray(at, at + 600_000)]));
    cams[0].t.finishTakeSend({ ...camTake, size: data.length });
    await advance(20_000);
    vi.useRealTimers();
    hub.t.attachArrivals(main);
    const angle = (await anglesOf("ht", 1))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    await vi.waitFor(() => expect(arrivalOf(hub, "cam:ct")!.state).toBe("added"), WAIT);
  }, 60_000);
});

describe("what the hub holds in the page", () => {
  it('a device has one incoming video at a time: six "hello"s leave only the newest held, the others waiting', async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const ch = await rawChannel(cams[0]);
    const each = 3 * 1024 * 1024 + 100;
    for (let i = 1; i <= 6; i++) {
      ch.send(JSON.stringify({ t: "hello", id: "x" + i, camera: 2, mime: "video/webm", createdAt: net.time }));
      sendBytes(ch, bytes(each, i));
      await vi.waitFor(async () => {
        await settle(5);
        expect(ch.bufferedAmount).toBe(0);
        expect(arrivalOf(hub, "cam:x" + i)?.bytes).toBeGreaterThanOrEqual(2 * HUB_BATCH_BYTES);
      }, WAIT);
    }
    expect(hub.node.crew.state.arrivals.map((a) => [a.key, a.state])).toEqual([
      ["cam:ct", "waiting"],
      ...[1, 2, 3, 4, 5].map((i) => ["cam:x" + i, "waiting"]),
      ["cam:x6", "receiving"],
    ]);
    expect(hub.t.heldInPage()).toBeLessThanOrEqual(each);
    // Each one's bytes are staged, for the camera that comes back to it.
    for (let i = 1; i <= 5; i++)
      await vi.waitFor(async () => expect(await stagedChunks("crew:cam:x" + i)).toBe(3), WAIT);
  }, 60_000);

  it("the page holds at most 64 MiB of received video for the whole hub, however many cameras send", async () => {
    const { hub, cams } = await crewOf(["c2", 0], ["c3", 0]);
    const each = 36 * 1024 * 1024;
    // Cameras that resume when the hub stops them, as a slow store may make it do.
    for (const [i, cam] of cams.entries())
      await film(cam, take("big", net.time), bytes(each, 50 + i), 4_000_000, false);
    await vi.waitFor(
      async () => {
        await settle(5);
        const big = hub.node.crew.state.arrivals.filter((a) => a.key.endsWith(":big"));
        expect(big.map((a) => a.bytes > each - HUB_BATCH_BYTES)).toEqual([true, true]);
      },
      { timeout: 90_000, interval: 50 },
    );
    expect(hub.t.heldInPage()).toBeLessThanOrEqual(HUB_IN_PAGE_BYTES);
    expect(hub.t.heldInPage()).toBeGreaterThan(HUB_IN_PAGE_BYTES - 2 * HUB_BATCH_BYTES);
  }, 120_000);
});

describe("what an arrival claims", () => {
  /** A hand-written device sends one video with these claims and "done"; the hub's take is then saved. */
  async function claimed(hello: Record<string, unknown>, size: number, meta: unknown, delta = 0) {
    const { hub, cams } = await crewOf(["cam", delta]);
    const main = await hubTake("ht", net.time);
    const ch = await rawChannel(cams[0]);
    ch.send(JSON.stringify({ t: "hello", id: "v", mime: "video/webm", createdAt: net.time, ...hello }));
    sendBytes(ch, bytes(size, 5));
    ch.send(JSON.stringify({ t: "done", total: size, meta }));
    await settle(20);
    hub.t.attachArrivals(main);
    return hub;
  }

  it('a "done" of 0 bytes before any chunk adds no angle', async () => {
    const hub = await claimed({ camera: 2 }, 0, null);
    await vi.waitFor(async () => {
      await settle(5);
      expect(arrivalOf(hub, "cam:v")).toMatchObject({ state: "failed", message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT });
    }, WAIT);
    await hub.t.attachLoop();
    expect((await getTake("ht"))!.angles).toBeUndefined();
  }, 60_000);

  it("the angle carries the camera number this hub gave the device, not the one it claims", async () => {
    await claimed({ camera: -7 }, 5000, { width: 640, height: 480, duration: 3 });
    const angle = (await anglesOf("ht", 1))[0];
    expect(angle).toMatchObject({ camera: 2, name: "Phone cam", width: 640, height: 480, duration: 3, size: 5000 });
  }, 60_000);

  it.each<[string, Record<string, unknown>, unknown]>([
    ["a negative picture size", {}, { width: -4e9, height: 1e9, duration: 3 }],
    ["a picture too large to be a camera's", {}, { width: 1e9, height: 720, duration: 3 }],
    ["a length of 1e12 s", {}, { width: 1280, height: 720, duration: 1e12 }],
    ["a start 8.64e15 ms since the epoch", { createdAt: 8.64e15 }, { width: 1280, height: 720, duration: 3 }],
  ])(
    "%s fails the arrival with its text and adds nothing",
    async (_name, hello, meta) => {
      const hub = await claimed({ camera: 2, ...hello }, 5000, meta, 10);
      await vi.waitFor(async () => {
        await settle(5);
        expect(arrivalOf(hub, "cam:v")).toMatchObject({ state: "failed", message: NOT_ADDED_PREFIX + BAD_CLAIMS_TEXT });
      }, WAIT);
      await hub.t.attachLoop();
      expect((await getTake("ht"))!.angles).toBeUndefined();
      await vi.waitFor(async () => expect(await getStudioFile("crew:cam:v")).toBeUndefined(), WAIT);
      expect(await stagedChunks("crew:cam:v")).toBe(0);
    },
    60_000,
  );
});

describe("a camera that gives up", () => {
  it("after 60 tries it stops and says so: the take stayed on the device", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { cams } = await crewOf(["cam", 0]);
    noPeers = true;
    const camTake = take("ct", net.time);
    await film(cams[0], camTake, bytes(300_000, 3), 100_000);
    await advance(TRANSFER_MAX_RETRIES * TRANSFER_RETRY_MS - 1000);
    expect(cams[0].t.outgoing()).not.toBeNull();
    expect(cams[0].node.crew.state.sending!.gaveUp).toBeFalsy();
    await advance(TRANSFER_RETRY_MS + 1000);
    expect(cams[0].t.outgoing()).toBeNull();
    expect(cams[0].node.crew.state.sending).toMatchObject({ done: false, gaveUp: true });
  }, 60_000);
});

describe("a video the hub has added already", () => {
  /** The frames the hub sent on a channel, by their `t`. */
  const said = (ch: FakeChannel) =>
    ch.log.filter((f): f is string => typeof f === "string").map((f) => JSON.parse(f).t as string);

  it('the "ok" lost as the link drops: the camera reconnects 3 s later, is told "ok" and the take keeps one angle', async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    const data = bytes(2 * 1024 * 1024 + 11, 61);
    const camTake = take("ct", net.time);
    cams[0].t.start(camTake);
    await settle(5);
    // The hub's end of the first connection: its "ok" never leaves, the link drops instead.
    const hubEnd = (peers[0].channel as FakeChannel).other!;
    const send = hubEnd.send.bind(hubEnd);
    hubEnd.send = (d) => (typeof d === "string" && JSON.parse(d).t === "ok" ? hubEnd.close() : send(d));
    for (let at = 0; at < data.length; at += 500_000) cams[0].t.chunk(new Blob([data.subarray(at, at + 500_000)]));
    cams[0].t.finishTakeSend({ ...camTake, size: data.length });
    expect(await anglesOf("ht", 1)).toHaveLength(1);
    expect(cams[0].node.crew.state.sending!.done).toBe(false);
    await advance(TRANSFER_RETRY_MS + 2000);
    await vi.waitFor(async () => {
      await settle(5);
      expect(cams[0].node.crew.state.sending!.done).toBe(true);
    }, WAIT);
    await advance(5000);
    await hub.t.attachLoop();
    const angles = (await getTake("ht"))!.angles!;
    expect(angles).toHaveLength(1);
    expectSameBytes(await stored(angleFileId("ht", angles[0].id)), data);
    // The camera's second connection heard "ok" at once and sent no byte again.
    const again = peers
      .map((p) => p.channel)
      .filter((c): c is FakeChannel => !!c && said(c)[0] === "hello")
      .at(-1)!;
    expect(again).not.toBe(peers[0].channel);
    expect(again.log.filter((f) => typeof f !== "string")).toEqual([]);
    expect(said(again.other!)).toEqual(["ok"]);
    await vi.waitFor(() => expect(hub.node.crew.state.arrivals.map((a) => a.state)).toEqual(["added"]), WAIT);
  }, 60_000);

  it('a hand-written camera that says "hello" with the same id three times more is answered "ok" and adds nothing', async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    const data = bytes(300_000, 62);
    const answers: string[][] = [];
    for (let i = 0; i < 4; i++) {
      // Each time on a new connection, as its "ok" closes the last one.
      const ch = await rawChannel(cams[0], "c" + i);
      ch.send(JSON.stringify({ t: "hello", id: "v", camera: 2, mime: "video/webm", createdAt: net.time }));
      sendBytes(ch, data);
      ch.send(JSON.stringify({ t: "done", total: data.length, meta: null }));
      await vi.waitFor(async () => {
        await settle(5);
        expect(said(ch.other!)).toContain("ok");
      }, WAIT);
      await anglesOf("ht", 1);
      // What the hub said after the device's own "hello" for its take.
      answers.push(said(ch.other!).slice(1));
    }
    await settle(20);
    await hub.t.attachLoop();
    expect((await getTake("ht"))!.angles).toHaveLength(1);
    // Whole at once: "wait" (its next take may come) until it is kept, then "ok".
    expect(answers).toEqual([["have", "wait", "ok"], ["ok"], ["ok"], ["ok"]]);
  }, 60_000);
});

describe("one device can't swamp the hub", () => {
  it('3,000 "hello"s with new ids: the device gets a few videos and rows, is then shut out, and the list is drawn a few times a second', async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const ch = await rawChannel(cams[0]);
    let draws = 0;
    let shown = hub.node.crew.state.arrivals;
    hub.node.crew.subscribe(() => {
      if (hub.node.crew.state.arrivals !== shown) draws++;
      shown = hub.node.crew.state.arrivals;
    });
    const started = performance.now();
    for (let i = 0; i < 3000; i++) {
      ch.send(JSON.stringify({ t: "hello", id: "f" + i, camera: 2, mime: "video/webm", createdAt: net.time }));
      ch.send(bytes(2000, i).buffer);
    }
    // Its own take and seven of the flood's videos; the eighth new one closes its channel.
    const kept = ["cam:ct", ...Array.from({ length: HUB_DEVICE_VIDEOS_MAX - 1 }, (_, i) => "cam:f" + i)];
    await vi.waitFor(async () => {
      await settle(5);
      expect(ch.readyState).toBe("closed");
      expect(hub.node.crew.state.arrivals.map((a) => a.key)).toEqual(kept);
    }, WAIT);
    const took = performance.now() - started;
    expect(hub.node.crew.state.arrivals.length).toBeLessThanOrEqual(DEVICE_ARRIVALS_MAX);
    expect(arrivalOf(hub, kept.at(-1)!)!.state).toBe("receiving");
    expect(draws).toBeLessThanOrEqual(took / 250 + 2);
    await settle(20);
    expect([...(await stagedFiles())].every((id) => kept.includes(id.replace("crew:", "")))).toBe(true);
  }, 120_000);

  it("a camera that left videos waiting a while ago may start a new one: it takes the place of the oldest", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const hello = (ch: FakeChannel, id: string) =>
      ch.send(JSON.stringify({ t: "hello", id, camera: 2, mime: "video/webm", createdAt: net.time }));
    const first = await rawChannel(cams[0]);
    for (let i = 1; i < HUB_DEVICE_VIDEOS_MAX; i++) {
      hello(first, "w" + i);
      first.send(bytes(5000, i).buffer);
    }
    await settle(20);
    // At its bound, a new video straight away is refused.
    hello(first, "early");
    await vi.waitFor(async () => {
      await settle(5);
      expect(first.readyState).toBe("closed");
    }, WAIT);
    net.time += HUB_REPLACE_WAITING_MS;
    // Back later, on its take's own connection: a new video now takes the oldest one's place.
    const again = await rawChannel(cams[0]);
    hello(again, "late");
    await vi.waitFor(async () => {
      await settle(5);
      expect(hub.node.crew.state.arrivals.map((a) => [a.key, a.state])).toEqual([
        ...Array.from({ length: HUB_DEVICE_VIDEOS_MAX - 2 }, (_, i) => ["cam:w" + (i + 2), "waiting"]),
        ["cam:ct", "waiting"],
        ["cam:late", "receiving"],
      ]);
    }, WAIT);
    expect(again.readyState).toBe("open");
    await vi.waitFor(async () => expect(await stagedChunks("crew:cam:w1")).toBe(0), WAIT);
  }, 60_000);
});

describe("a slow or refusing store", () => {
  /** Frames are 60 KiB here, so each stored chunk is 18 frames. */
  const CHUNK = 18 * TRANSFER_SLICE_BYTES;

  it('a store holding back writes as the camera says "done" with 60 chunks queued: the hub waits, and the video is added whole', async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    // 60 chunks fill the queue nearly to the hub's bound; the last 17 frames are left for "done".
    const data = bytes(60 * CHUNK + 17 * TRANSFER_SLICE_BYTES, 63);
    let open = () => {};
    writeGate = new Promise<void>((r) => (open = r));
    const states = new Set<string>();
    hub.node.crew.subscribe(() => hub.node.crew.state.arrivals.forEach((a) => states.add(a.state)));
    await film(cams[0], take("ct", net.time), data, 20 * TRANSFER_SLICE_BYTES);
    await vi.waitFor(
      async () => {
        await settle(5);
        // Work a test before left running may write too: only this video's writes count.
        expect(batchFiles.filter((f) => f === "crew:cam:ct")).toHaveLength(1);
        expect(hub.t.heldInPage()).toBeGreaterThanOrEqual(60 * CHUNK);
      },
      { timeout: 30_000, interval: 50 },
    );
    // The camera is held back and comes again; nothing has failed meanwhile.
    await vi.waitFor(() => expect(cams[0].t.outgoing()!.retries).toBeGreaterThan(0), { timeout: 30_000, interval: 50 });
    expect(hub.t.heldInPage()).toBeLessThanOrEqual(HUB_IN_PAGE_BYTES);
    expect(states.has("failed")).toBe(false);
    open();
    const angle = (await anglesOf("ht", 1))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(states.has("failed")).toBe(false);
    await vi.waitFor(() => expect(cams[0].node.crew.state.sending!.done).toBe(true), WAIT);
  }, 120_000);

  it('a write refused for a while, not for space, as the camera says "done": the camera sends "done" again and the video is added', async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    refusalName = "UnknownError";
    const data = bytes(2 * 1024 * 1024 + 5, 64);
    refusals.set(1, 12);
    const states = new Set<string>();
    hub.node.crew.subscribe(() => hub.node.crew.state.arrivals.forEach((a) => states.add(a.state)));
    await film(cams[0], take("ct", net.time), data, 500_000);
    const angle = (await anglesOf("ht", 1))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(refusals.get(1)).toBe(0);
    expect(states.has("failed")).toBe(false);
  }, 60_000);
});

describe("what the hub holds in memory", () => {
  it("store stalled, one device's six 20 MiB videos: what waits for storage counts too and stays within 64 MiB", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    writeGate = new Promise<void>(() => {});
    const ch = await rawChannel(cams[0]);
    const each = 20 * 1024 * 1024;
    for (let i = 1; i <= 6 && ch.readyState === "open"; i++) {
      ch.send(JSON.stringify({ t: "hello", id: "s" + i, camera: 2, mime: "video/webm", createdAt: net.time }));
      const data = bytes(each, 70 + i);
      for (let at = 0; at < each && ch.readyState === "open"; at += TRANSFER_SLICE_BYTES)
        ch.send(data.slice(at, at + TRANSFER_SLICE_BYTES).buffer);
      await vi.waitFor(async () => {
        await settle(5);
        expect(ch.readyState !== "open" || ch.bufferedAmount === 0).toBe(true);
      }, WAIT);
    }
    await settle(20);
    // Storage has taken nothing: every byte the hub took is still in its memory, and is counted.
    const took = () => hub.node.crew.state.arrivals.reduce((sum, a) => sum + a.bytes, 0);
    await vi.waitFor(() => expect(took()).toBeGreaterThan(HUB_IN_PAGE_BYTES - 2 * HUB_BATCH_BYTES), WAIT);
    expect(took()).toBeLessThanOrEqual(HUB_IN_PAGE_BYTES);
    expect(hub.t.heldInPage()).toBe(took());
    // The device was stopped when the bound was reached.
    expect(ch.readyState).not.toBe("open");
  }, 120_000);
});

describe("a camera's take that ended unsaved", () => {
  it.each([
    ["nothing filmed: the hub's row ends as not added", 0],
    ["something filmed: the hub adds what was filmed", 700_000],
  ])(
    "%s",
    async (_name, size) => {
      const { hub, cams } = await crewOf(["cam", 0]);
      const main = await hubTake("ht", net.time);
      hub.t.attachArrivals(main);
      const data = bytes(size, 81);
      await film(cams[0], take("ct", net.time), data, 300_000, false);
      await vi.waitFor(async () => {
        await settle(5);
        expect(arrivalOf(hub, "cam:ct")?.state).toBe("receiving");
      }, WAIT);
      // The camera couldn't save its take: no saved take comes to finish the send.
      cams[0].t.endTakeSend();
      if (size === 0) {
        await vi.waitFor(async () => {
          await settle(5);
          expect(arrivalOf(hub, "cam:ct")).toMatchObject({
            state: "failed",
            message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
          });
        }, WAIT);
        expect((await getTake("ht"))!.angles).toBeUndefined();
        return;
      }
      const angle = (await anglesOf("ht", 1))[0];
      expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
      // Its length is the hub's take's, as the camera's own was never known.
      expect(angle).toMatchObject({ size, duration: main.duration });
      await vi.waitFor(() => expect(arrivalOf(hub, "cam:ct")?.state).toBe("added"), WAIT);
      expect(cams[0].node.crew.state.sending!.done).toBe(true);
    },
    60_000,
  );
});

/** A page of `id` that opens again in the same tab: same session storage, same Studio, nothing in memory. */
function reopen(old: Side): Side {
  old.t.unload();
  old.node.crew.stop();
  net.nodes.delete(old.node.id);
  return side(old.node.id, 0, old.node.session);
}

describe("takes that outlive a page", () => {

  /** Films `takes` takes with the link down, each in a hub run with its own take "h<k>", saved in the camera's Studio too. */
  async function filmBacklog(hub: Side, cam: Side, takes: number, sizeOf = (k: number) => 1_500_000 + 1000 * k) {
    noPeers = true;
    const filmed: Uint8Array<ArrayBuffer>[] = [];
    for (let k = 0; k < takes; k++) {
      hub.node.crew.sendPhase("live");
      hub.t.runStarted();
      const main = await hubTake("h" + k, net.time);
      const data = bytes(sizeOf(k), 140 + k);
      filmed.push(data);
      const camTake = take("t" + k, net.time + 300, {
        duration: 4,
        size: data.length,
        crew: { camera: 2, hub: "Laptop", hubId: hub.node.id },
      });
      await putTake(camTake);
      await putStudioFile({ id: camTake.id, name: "take", type: camTake.mime, blob: new Blob([data]) });
      await film(cam, camTake, data, 400_000);
      await advance(4000);
      hub.t.runEnded();
      hub.t.attachArrivals({ ...main, duration: 4 });
      await advance(2000);
    }
    return filmed;
  }

  /** Each hub take "h<k>" holds exactly the camera's video k, once. */
  async function expectOneAngleEach(filmed: Uint8Array[]) {
    for (const [k, data] of filmed.entries()) {
      const angles = await anglesOf("h" + k, 1);
      expect(angles).toHaveLength(1);
      expectSameBytes(await stored(angleFileId("h" + k, angles[0].id)), data);
    }
  }

  const camTakeCrew = async (k: number) => (await getTake("t" + k))!.crew;

  it("a camera page that reloads with 3 takes queued and rejoins delivers all 3 once, over one connection, and its Studio marks them kept", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const filmed = await filmBacklog(hub, cams[0], 3);
    expect(cams[0].node.crew.state.sending).toMatchObject({ done: false, waiting: 3 });
    expect(await camTakeCrew(0)).toEqual({ camera: 2, hub: "Laptop", hubId: "hub" });

    const cam = reopen(cams[0]);
    expect(cam.t.outgoing()).toBeNull();
    noPeers = false;
    const peersBefore = peers.length;
    // The hub invites it again once it is heard.
    await advance(3000);
    hub.node.crew.invite(script);
    await vi.waitFor(async () => {
      await advance(1000);
      expect(cam.node.crew.state.sending).toMatchObject({ done: true, waiting: 0 });
    }, { timeout: 60_000, interval: 1 });
    await expectOneAngleEach(filmed);
    // The backlog went over one connection: one peer at each end.
    expect(peers.length - peersBefore).toBe(2);
    for (let k = 0; k < 3; k++) await vi.waitFor(async () => expect((await camTakeCrew(k))?.kept).toBe(true), WAIT);
    // Nothing goes twice: later rejoins find nothing owed.
    await advance(5000);
    await cam.t.attachLoop();
    await expectOneAngleEach(filmed);
    expect(cam.t.outgoing()).toBeNull();
  }, 90_000);

  it.each([
    ["the camera's page stays open", false],
    ["the camera's page reloads, and its takes name only the old tab", true],
  ])(
    "a hub reopened in a new tab of its device gets the 3 takes owed to its old tab and a fourth, each once (%s)",
    async (_name, reloadCamera) => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
      /** A tab of the hub's device "pc", with an address of its own. */
      const hubTab = (address: string) => {
        const tab = side(address);
        tab.node.crew.deps!.profile = () => "pc";
        return tab;
      };
      const hub = hubTab("pc~a");
      let cam = side("cam");
      await settle(3);
      hub.node.crew.setRole("cam", "camera");
      hub.node.crew.invite(script);
      await settle(3);
      expect(cam.node.crew.state.session?.hub).toMatchObject({ id: "pc~a", device: "pc" });
      cam.node.crew.rememberConsent("pc~a");
      const filmed = await filmBacklog(hub, cam, 3);
      expect(cam.node.crew.state.sending).toMatchObject({ done: false, waiting: 3 });

      // The hub's tab closes and the prompter opens in a new one: a new address, no roles, the same Studio.
      hub.t.unload();
      hub.node.crew.stop();
      net.nodes.delete(hub.node.id);
      if (reloadCamera) cam = reopen(cam);
      noPeers = false;
      await advance(TRANSFER_RETRY_MS * 2);
      const again = hubTab("pc~b");
      await advance(CREW_PRESENCE_MS + 1000);
      again.node.crew.setRole("cam", "camera");
      again.node.crew.invite(script);
      await settle(3);
      expect(cam.node.crew.state.session?.hub.id).toBe("pc~b");
      // Its user says yes to the new tab.
      cam.node.crew.rememberConsent("pc~b");
      await vi.waitFor(
        async () => {
          await advance(1000);
          expect(cam.node.crew.state.sending).toMatchObject({ done: true, waiting: 0 });
        },
        { timeout: 60_000, interval: 1 },
      );
      // The new tab had no run for them: each is kept as a take of its own, once.
      for (const data of filmed) expect(await keptAsTake(data)).toBe(true);
      const fullSize = new Set(filmed.map((d) => d.length));
      // (The camera's own takes share this test's Studio: "t" and a number.)
      const kept = (await listTakes()).filter((t) => fullSize.has(t.size) && !/^t\d$/.test(t.id));
      expect(kept).toHaveLength(3);
      for (let k = 0; k < 3; k++) expect((await camTakeCrew(k))?.kept).toBe(true);

      // A fourth take filmed for the new tab is added to its take.
      again.t.runStarted();
      const main = await hubTake("h3", net.time);
      const fourth = bytes(700_000, 163);
      await film(cam, take("t3", net.time + 300, { crew: { camera: 2, hub: "pc~b", hubId: "pc~b" } }), fourth, 300_000);
      again.t.runEnded();
      again.t.attachArrivals({ ...main, duration: 4 });
      // A camera between two tries sends again on its own clock: let it run a while, well short of any give-up.
      let ran = 0;
      await vi.waitFor(
        async () => {
          if (ran < 10_000) {
            ran += 200;
            await advance(200);
          } else await settle(5);
          expect((await getTake("h3"))?.angles?.length ?? 0).toBe(1);
        },
        { timeout: 60_000, interval: 1 },
      );
      const angles = (await getTake("h3"))!.angles!;
      expectSameBytes(await stored(angleFileId("h3", angles[0].id)), fourth);
      for (const data of filmed) expect(await keptAsTake(data)).toBe(true);
    },
    90_000,
  );

  it('a hub page that reloads mid-backlog keeps all 3, and nothing it said "ok" to is deleted', async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    const filmed = await filmBacklog(hub, cams[0], 3, () => 3 * 1024 * 1024 + 77);
    noPeers = false;
    // The hub's page goes away while the second take is partway across.
    await vi.waitFor(async () => {
      await advance(200);
      const out = cams[0].t.outgoing();
      expect(out?.takeId === "t1" && out.sent > 1024 * 1024).toBe(true);
    }, { timeout: 60_000, interval: 1 });
    const first = await anglesOf("h0", 1);
    const again = reopen(hub);
    again.node.crew.invite(script);
    await vi.waitFor(async () => {
      await advance(1000);
      again.node.crew.sendPhase("idle");
      expect(cams[0].node.crew.state.sending).toMatchObject({ done: true, waiting: 0 });
    }, { timeout: 60_000, interval: 1 });
    await expectOneAngleEach(filmed);
    // The angle kept before the reload is still there, file and all.
    expect((await getTake("h0"))!.angles!.map((a) => a.id)).toEqual(first.map((a) => a.id));
    for (let k = 0; k < 3; k++) expect((await camTakeCrew(k))?.kept).toBe(true);
    await vi.waitFor(async () => {
      await settle(5);
      expect([...(await stagedFiles())].filter((id) => id.startsWith("crew:"))).toEqual([]);
    }, WAIT);
  }, 90_000);

  it("a video the hub refuses is shown as refused on the camera, with why, and the next take goes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    // The hub has no room for a second megabyte: the first, long take can't be kept; the short one can.
    refusals.set(1, Infinity);
    const filmed = await filmBacklog(hub, cams[0], 2, (k) => (k === 0 ? 3 * 1024 * 1024 : 300_000));
    const refusedAt: (string | undefined)[] = [];
    cams[0].node.crew.subscribe(() => {
      const why = cams[0].node.crew.state.sending?.refused;
      if (why !== refusedAt.at(-1)) refusedAt.push(why);
    });
    noPeers = false;
    await vi.waitFor(async () => {
      await advance(1000);
      expect(cams[0].node.crew.state.sending).toMatchObject({ done: true, waiting: 0 });
    }, { timeout: 60_000, interval: 1 });
    expect(refusedAt).toContain(NO_SPACE_TEXT);
    expect(await camTakeCrew(0)).toMatchObject({ refused: NO_SPACE_TEXT });
    expect((await camTakeCrew(0))?.kept).toBeUndefined();
    expect((await getTake("h0"))!.angles).toBeUndefined();
    const angles = await anglesOf("h1", 1);
    expectSameBytes(await stored(angleFileId("h1", angles[0].id)), filmed[1]);
    expect(await camTakeCrew(1)).toMatchObject({ kept: true });
  }, 90_000);

  it('a video whose answer never comes is asked after every 3 s, then sent again on a new connection, and kept once', async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    hub.t.runStarted();
    const main = await hubTake("ht", net.time);
    const data = bytes(800_000, 151);
    const camTake = take("ct", net.time);
    cams[0].t.start(camTake);
    await settle(5);
    // Everything the hub says on the first connection after its "have" is lost; the channel stays open.
    const hubEnd = (peers[0].channel as FakeChannel).other!;
    const send = hubEnd.send.bind(hubEnd);
    hubEnd.send = (d) => (typeof d === "string" && JSON.parse(d).t !== "have" ? undefined : send(d));
    for (let at = 0; at < data.length; at += 400_000) cams[0].t.chunk(new Blob([data.subarray(at, at + 400_000)]));
    cams[0].t.finishTakeSend({ ...camTake, size: data.length });
    hub.t.runEnded();
    hub.t.attachArrivals(main);
    expect(await anglesOf("ht", 1)).toHaveLength(1);
    const said = (ch: FakeChannel) =>
      ch.log.filter((f): f is string => typeof f === "string").map((f) => JSON.parse(f).t as string);
    const dones = () => said(peers[0].channel as FakeChannel).filter((t) => t === "done").length;
    expect(dones()).toBe(1);
    await advance(TRANSFER_RETRY_MS + 1000);
    expect(dones()).toBe(2);
    expect(cams[0].node.crew.state.sending!.done).toBe(false);
    await vi.waitFor(async () => {
      await advance(1000);
      expect(cams[0].node.crew.state.sending!.done).toBe(true);
    }, { timeout: 60_000, interval: 1 });
    expect(peers.length).toBeGreaterThan(2);
    expect((await getTake("ht"))!.angles).toHaveLength(1);
  }, 90_000);
});

describe("every road to the camera, and causes that pass", () => {
  it("with the link to the camera gone, the hub's End take still reaches it over their open channel, once", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    const followed: string[] = [];
    cams[0].node.crew.setFollower({ follow: (p) => followed.push(p) });
    cams[0].t.start(take("ct", net.time));
    cams[0].t.chunk(new Blob([bytes(100_000, 160)]));
    await vi.waitFor(async () => {
      await settle(5);
      expect(cams[0].t.outgoing()?.ready).toBe(true);
    }, WAIT);
    // The relay is gone; the channel between the two stays open.
    net.tap = (m) => m.to === "cam";
    hub.node.crew.sendPhase("ended");
    await settle(5);
    expect(followed).toEqual(["ended"]);
    // Both roads open: one phase, sent over both, is followed once.
    net.tap = null;
    hub.node.crew.sendPhase("idle");
    await settle(5);
    expect(followed).toEqual(["ended", "idle"]);
  });

  it('a video refused for want of room is kept when sent again once there is room', async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    hub.t.runStarted();
    const main = await hubTake("ht", net.time);
    const data = bytes(2 * 1024 * 1024 + 9, 161);
    const camTake = take("ct", net.time, { size: data.length, crew: { camera: 2, hub: "Laptop", hubId: "hub" } });
    await putTake(camTake);
    await putStudioFile({ id: "ct", name: "take", type: camTake.mime, blob: new Blob([data]) });
    refusals.set(1, Infinity);
    await film(cams[0], camTake, data, 500_000);
    hub.t.runEnded();
    hub.t.attachArrivals(main);
    await vi.waitFor(async () => {
      await advance(500);
      expect((await getTake("ct"))!.crew?.refused).toBe(NO_SPACE_TEXT);
    }, { timeout: 30_000, interval: 1 });
    // Room made; the camera's user presses "Send again".
    refusals.clear();
    await markOwedAgain("ct");
    cams[0].t.sendOwed();
    await vi.waitFor(async () => {
      await advance(500);
      expect((await getTake("ct"))!.crew?.kept).toBe(true);
    }, { timeout: 30_000, interval: 1 });
    const angles = await anglesOf("ht", 1);
    expectSameBytes(await stored(angleFileId("ht", angles[0].id)), data);
  }, 60_000);

  it("a hub reloaded mid-take recovers its own take, and the camera's video joins it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    hub.node.crew.sendPhase("live");
    hub.t.runStarted();
    // The hub's own take is being recorded: its record and slices are stored, it is never saved.
    const own = take("ht", net.time + 200, { status: "recording", duration: 0 });
    await putTake(own);
    await putChunk("ht", 0, new Blob([bytes(50_000, 162)]));
    const data = bytes(900_000, 163);
    const camTake = take("ct", net.time + 300);
    await film(cams[0], camTake, data, 300_000, false);
    await advance(3000);
    const again = reopen(hub);
    await advance(3000);
    again.node.crew.sendPhase("idle");
    cams[0].t.finishTakeSend({ ...camTake, size: data.length });
    const angles = await anglesOf("ht", 1, 60_000);
    expectSameBytes(await stored(angleFileId("ht", angles[0].id)), data);
    const recovered = (await getTake("ht"))!;
    expect(recovered.status).toBe("ready");
    expect(recovered.size).toBe(50_000);
    // Nothing kept on its own beside it.
    expect((await listTakes()).map((t) => t.id)).toEqual(["ht"]);
    expect(again.node.crew.state.arrivals.map((a) => a.message ?? "")).not.toContain(KEPT_AS_TAKE_TEXT);
  }, 90_000);

  it("runs read back from session storage are taken field by field", () => {
    const crew = net.add("hub").crew;
    crew.deps!.session()!.setItem(
      HUB_RUNS_KEY,
      JSON.stringify([
        { start: 10, end: 20, takeId: 7, bare: { id: "s", title: 5, body: {} } },
        { start: 30, end: 25, takeId: "t", bare: { id: "s", title: "T", body: "B", extra: 1 } },
        { start: "x" },
      ]),
    );
    expect(new HubRuns(crew).list).toEqual([
      { start: 10, end: 20, take: null, takeId: null, bare: null },
      { start: 30, end: 30, take: null, takeId: "t", bare: { id: "s", title: "T", body: "B" } },
    ]);
  });
});
