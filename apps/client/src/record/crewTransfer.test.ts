import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Script } from "../link/messages";
import { FakeNet, FakePeer, type FakeChannel, type Node } from "./crewFakes.testkit";
import {
  CrewTransfer,
  HUB_BATCH_BYTES,
  HUB_IN_PAGE_BYTES,
  NOT_ADDED_PREFIX,
  NOT_ARRIVED_TEXT,
  ORPHAN_MS,
  ORPHAN_TEXT,
  TRANSFER_BUFFER_CAP,
  TRANSFER_LOW_BUFFER,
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
import { NO_SPACE_TEXT } from "./crewTransfer";
import {
  angleFileId,
  closeStudioDb,
  deleteStudioFile,
  getStudioFile,
  getTake,
  putStudioFile,
  putTake,
  type Take,
} from "./studioDb";
import { patternBytes as bytes } from "./testBytes.testkit";

// Chunk writes that the test refuses: chunk number → refusals left (Infinity: always).
const refusals = new Map<number, number>();
// Each write of a crew file's chunks, as [n, size] pairs; a write waits for `writeGate` when set.
const batches: [number, number][][] = [];
let writeGate: Promise<void> | null = null;
// Each join of a crew file: the chunk numbers and bytes handed over as held in the page.
const joins: { held: number[]; heldBytes: number }[] = [];
vi.mock("./studioDb", async (real) => {
  const db = await real<typeof import("./studioDb")>();
  return {
    ...db,
    assembleChunks: (fileId: string, mime: string, inPage?: ReadonlyMap<number, Blob>) => {
      if (fileId.startsWith("crew:")) {
        const held = [...(inPage ?? new Map<number, Blob>()).entries()];
        joins.push({ held: held.map(([n]) => n), heldBytes: held.reduce((sum, [, b]) => sum + b.size, 0) });
      }
      return db.assembleChunks(fileId, mime, inPage);
    },
    // A batch holding a refused chunk is refused whole, as one transaction would be.
    putChunks: async (fileId: string, chunks: { n: number; blob: Blob }[], durability?: IDBTransactionDurability) => {
      if (fileId.startsWith("crew:")) batches.push(chunks.map((c) => [c.n, c.blob.size]));
      if (writeGate) await writeGate;
      const refused = chunks.filter((c) => (refusals.get(c.n) ?? 0) > 0);
      if (fileId.startsWith("crew:") && refused.length > 0) {
        for (const c of refused) refusals.set(c.n, refusals.get(c.n)! - 1);
        throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      }
      return db.putChunks(fileId, chunks, durability);
    },
  };
});

const script: Script = { id: "s1", title: "S", folder: "", tags: [], body: "Hi.", createdAt: 1, updatedAt: 1 };
/** How long a condition may take on a loaded machine. */
const WAIT = { timeout: 10_000, interval: 20 };
const tick = () => new Promise<void>((r) => setImmediate(r));

let net: FakeNet;
let peers: FakePeer[];
let sounds: Map<number, { samples: Float32Array; rate: number } | null>;

interface Side {
  node: Node;
  t: CrewTransfer;
}

function side(id: string, clockOffsetMs = 0): Side {
  const node = net.add(id, id === "hub" ? "Laptop" : "Phone " + id, clockOffsetMs);
  const t = new CrewTransfer(node.crew, {
    makePeer: () => new FakePeer(peers) as unknown as PeerLike,
    sound: async (blob) => sounds.get(blob.size) ?? null,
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
  return { hub, cams: list };
}

/** Records `data` on a camera in slices of `sliceSize` and finishes the take. */
async function film(cam: Side, t: Take, data: Uint8Array<ArrayBuffer>, sliceSize: number, finish = true) {
  cam.t.start(t);
  for (let at = 0; at < data.length; at += sliceSize) cam.t.chunk(new Blob([data.subarray(at, at + sliceSize)]));
  if (finish) cam.t.finishTakeSend({ ...t, size: data.length });
}

async function stored(fileId: string): Promise<Uint8Array | null> {
  const f = await getStudioFile(fileId);
  return f ? new Uint8Array(await f.blob.arrayBuffer()) : null;
}

/** Byte-for-byte equality without a slow element-wise diff of megabytes. */
function expectSameBytes(got: Uint8Array | null, want: Uint8Array) {
  expect(got).not.toBeNull();
  expect(got!.length).toBe(want.length);
  expect(Buffer.compare(Buffer.from(got!), Buffer.from(want))).toBe(0);
}

async function hubTake(id: string, createdAt: number, mainSize = 10): Promise<Take> {
  const t = take(id, createdAt);
  await putTake(t);
  await putStudioFile({ id, name: "take", type: "video/webm", blob: new Blob([new Uint8Array(mainSize)]) });
  return t;
}

/** Runs the link until the take holds `n` angles (attaching may load modules on the way). */
async function anglesOf(id: string, n: number) {
  await vi.waitFor(
    async () => {
      await settle(5);
      expect((await getTake(id))?.angles?.length ?? 0).toBe(n);
    },
    { timeout: 10_000, interval: 20 },
  );
  return (await getTake(id))!.angles!;
}

beforeEach(async () => {
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
  net = new FakeNet();
  peers = [];
  sounds = new Map();
  refusals.clear();
  batches.length = 0;
  joins.length = 0;
  writeGate = null;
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
    expectSameBytes(await stored("crew:cam:ct"), data);
    expect(cam.node.crew.state.sending).toEqual({ sent: data.length, total: data.length, done: true });
    expect(hub.node.crew.state.arrivals).toEqual([
      { key: "cam:ct", from: "cam", camera: 2, state: "receiving", bytes: data.length },
    ]);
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
    expectSameBytes(await stored("crew:cam:ct"), data);
    expect(cam.node.crew.state.sending!.done).toBe(true);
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
  /** Moves the crews' clock and the timers together, a second at a time, running the link between. */
  async function advance(ms: number) {
    for (let left = ms; left > 0; left -= 1000) {
      const step = Math.min(1000, left);
      net.time += step;
      vi.advanceTimersByTime(step);
      await settle(3);
    }
  }

  it("an offer lost on the link is made again once the connection has gone unanswered for 15 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { cams } = await crewOf(["cam", 0]);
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
      expect(cams[0].node.crew.state.sending!.done).toBe(true);
    }, WAIT);
    expectSameBytes(await stored("crew:cam:ct"), data);
  });

  it("a channel whose send buffer stops draining is replaced and the video resumes from the hub's count", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { cams } = await crewOf(["cam", 0]);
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
      expect(cams[0].node.crew.state.sending!.done).toBe(true);
    }, WAIT);
    expectSameBytes(await stored("crew:cam:ct"), data);
  });

  it("a second take right after the first goes on a new connection and arrives whole too", async () => {
    const { cams } = await crewOf(["cam", 0]);
    for (const [id, seed] of [
      ["t1", 31],
      ["t2", 32],
    ] as const) {
      const data = bytes(1_500_000, seed);
      await film(cams[0], take(id, net.time), data, 500_000);
      await vi.waitFor(async () => {
        await settle(5);
        expect(cams[0].t.outgoing()).toBeNull();
      }, WAIT);
      expectSameBytes(await stored("crew:cam:" + id), data);
    }
  });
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
    expect(hub.node.crew.state.arrivals.map((a) => a.state)).toEqual(["added"]);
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
    await film(cams[0], take("ct", net.time), data, 100);
    await settle(40);
    hub.t.attachArrivals(main);
    const angle = (await anglesOf("ht", 1))[0];
    expect(angle.synced).toBe("sound");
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

  it("a video that began 20 s before the take stays out and is orphaned after 90 s with its text", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { hub, cams } = await crewOf(["cam", 0]);
    await film(cams[0], take("ct", net.time), bytes(4000, 1), 1000);
    await settle(40);
    const main = await hubTake("ht", net.time + 20_000);
    hub.t.attachArrivals(main);
    await settle(20);
    expect((await getTake("ht"))!.angles).toBeUndefined();
    expect(await getStudioFile("crew:cam:ct")).toBeDefined();
    vi.advanceTimersByTime(ORPHAN_MS - 1);
    await settle(5);
    expect(hub.node.crew.state.arrivals[0].state).toBe("receiving");
    vi.advanceTimersByTime(1);
    await settle(10);
    expect(hub.node.crew.state.arrivals[0]).toMatchObject({ state: "failed", message: ORPHAN_TEXT });
    expect(await getStudioFile("crew:cam:ct")).toBeUndefined();
  });

  it("a staged file that went missing fails with its text and the take is left as it was", async () => {
    const { hub, cams } = await crewOf(["cam", 0]);
    await film(cams[0], take("ct", net.time), bytes(3000, 1), 1000);
    await settle(40);
    await deleteStudioFile("crew:cam:ct");
    const main = await hubTake("ht", net.time);
    hub.t.attachArrivals(main);
    await settle(20);
    expect(hub.node.crew.state.arrivals[0]).toMatchObject({
      state: "failed",
      message: NOT_ADDED_PREFIX + NOT_ARRIVED_TEXT,
    });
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
    expect(hub.node.crew.state.arrivals.map((a) => a.state)).toEqual(["added"]);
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
    const angle = (await anglesOf("ht", 1))[0];
    expectSameBytes(await stored(angleFileId("ht", angle.id)), data);
    expect(joins).toHaveLength(1);
    const { held, heldBytes } = joins[0];
    const written = batches.flat().map(([n]) => n);
    // The latest chunks, up to the cap, and the first ones not: those are read back.
    expect(held).toEqual(written.slice(written.length - held.length));
    expect(held[0]).toBeGreaterThan(0);
    expect(heldBytes).toBeLessThanOrEqual(HUB_IN_PAGE_BYTES);
    expect(heldBytes).toBeGreaterThan(HUB_IN_PAGE_BYTES - 2 * HUB_BATCH_BYTES);
  }, 60_000);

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
      { timeout: 10_000, interval: 50 },
    );
    await settle(20);
    expect((await getTake("ht"))!.angles).toBeUndefined();
    expect(cams[0].node.crew.state.sending!.done).toBe(false);
  });
});
