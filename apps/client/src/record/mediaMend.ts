// A take's WebM put in order again, packet for packet, nothing re-encoded: a file a page left
// half-written may hold a slice that went in twice (its packets again, at the times they had),
// or two pictures an engine stamped alike, which players read as an error. A repeat goes; a
// picture stamped alike goes just after the one before it. The file is read and written as a
// stream, so an hour-long take is mended in little more memory than a ten-second one.
import {
  ALL_FORMATS,
  AppendOnlyStreamTarget,
  BlobSource,
  EncodedAudioPacketSource,
  EncodedPacketSink,
  EncodedVideoPacketSource,
  Input,
  Output,
  WebMOutputFormat,
  type EncodedPacket,
  type InputAudioTrack,
  type InputVideoTrack,
} from "mediabunny";
import { sinkStream } from "../lib/sinkStream";

/** How far a packet that doesn't move on in time is set after the one before it. */
const STEP_S = 0.001;
/**
 * A packet this little behind the one before it that isn't a repeat was stamped a little
 * early, and is kept; one further back is from a time already written, and goes.
 */
const TWIN_S = 0.05;
/** How far back packets are remembered to tell a repeat: further back, everything goes anyway. */
const REMEMBER_S = 2 * TWIN_S;
/** Bytes of the mended file held in the page before they are handed to its blob. */
const HELD_BYTES = 32 * 1024 * 1024;
/** Bytes of a packet read to tell it from another at the same time. */
const PRINT_BYTES = 64;

type Track = InputVideoTrack | InputAudioTrack;

/** A packet's time in whole microseconds, so that times read alike compare alike. */
const micros = (seconds: number) => Math.round(seconds * 1e6);

/** Enough of a packet to tell a repeat of it from another packet at the same time. */
function print(packet: EncodedPacket): number {
  const data = packet.data;
  const step = Math.max(1, Math.floor(data.length / PRINT_BYTES));
  let hash = 0x811c9dc5 ^ data.length;
  for (let i = 0; i < data.length; i += step) hash = Math.imul(hash ^ data[i], 0x01000193);
  return Math.imul(hash ^ (packet.type === "key" ? 1 : 2), 0x01000193) >>> 0;
}

/** What one track has written lately, to tell its repeats from its new packets. */
class TrackMemory {
  /** The time the last packet was written at (after any step). */
  last = -Infinity;
  private readonly prints = new Map<number, number[]>();
  private readonly order: number[] = [];

  /** The time to write `packet` at, or null when it is a repeat or from a time already written. */
  place(packet: EncodedPacket): number | null {
    const t = packet.timestamp;
    if (t > this.last) return t;
    if (t < this.last - TWIN_S) return null;
    if (this.prints.get(micros(t))?.includes(print(packet))) return null;
    return this.last + STEP_S;
  }

  /** Notes that `packet` was written at `at`. */
  wrote(packet: EncodedPacket, at: number): void {
    this.last = at;
    const key = micros(packet.timestamp);
    const known = this.prints.get(key);
    if (known) known.push(print(packet));
    else {
      this.prints.set(key, [print(packet)]);
      this.order.push(key);
    }
    const forget = micros(at - REMEMBER_S);
    let gone = 0;
    while (gone < this.order.length && this.order[gone] < forget) this.prints.delete(this.order[gone++]);
    if (gone > 0) this.order.splice(0, gone);
  }
}

/** Whether every track's packets, in the file's order, move on in time. */
async function inOrder(tracks: Track[]): Promise<boolean> {
  // The tracks are read side by side, by time, so each part of the file is read once.
  const roads = tracks.map((track) =>
    new EncodedPacketSink(track).packets(undefined, undefined, { metadataOnly: true })[Symbol.asyncIterator](),
  );
  try {
    const heads = await Promise.all(roads.map((road) => road.next()));
    const last = tracks.map(() => -Infinity);
    for (;;) {
      let k = -1;
      for (let i = 0; i < heads.length; i++) {
        const head = heads[i];
        if (!head.done && (k < 0 || head.value.timestamp < (heads[k].value as EncodedPacket).timestamp)) k = i;
      }
      if (k < 0) return true;
      const t = (heads[k].value as EncodedPacket).timestamp;
      if (t <= last[k]) return false;
      last[k] = t;
      heads[k] = await roads[k].next();
    }
  } finally {
    await Promise.all(roads.map((road) => road.return?.().catch(() => {})));
  }
}

/**
 * Writes the WebM `blob` again to `write`, in order, with each track's packets moving on in time
 * (see the top of the file); `write` gets the bytes in file order, each only for the call.
 * False, with nothing written, when it is in order already or isn't a WebM this can read.
 * A failed write, or one that throws, rejects.
 */
export async function mendWebm(blob: Blob, write: (bytes: Uint8Array) => void | Promise<void>): Promise<boolean> {
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
  let letGoOfSink = () => {};
  try {
    let tracks: Track[];
    try {
      if (!(await input.getMimeType()).includes("webm")) return false;
      tracks = [...(await input.getVideoTracks()), ...(await input.getAudioTracks())];
      if (tracks.length === 0 || (await inOrder(tracks))) return false;
    } catch {
      return false;
    }

    const sink = sinkStream<Uint8Array>({ write: (chunk) => write(chunk) });
    letGoOfSink = sink.letGo;
    const output = new Output({
      format: new WebMOutputFormat({ appendOnly: true, minimumClusterDuration: 1 }),
      target: new AppendOnlyStreamTarget(sink.stream),
    });
    const roads = await Promise.all(
      tracks.map(async (track) => {
        const config = await track.getDecoderConfig();
        const source =
          track.type === "video"
            ? new EncodedVideoPacketSource((track as InputVideoTrack).codec!)
            : new EncodedAudioPacketSource((track as InputAudioTrack).codec!);
        if (track.type === "video") output.addVideoTrack(source as EncodedVideoPacketSource);
        else output.addAudioTrack(source as EncodedAudioPacketSource);
        const packets = new EncodedPacketSink(track).packets()[Symbol.asyncIterator]();
        return { source, config, packets, head: null as EncodedPacket | null, memory: new TrackMemory(), first: true };
      }),
    );
    await output.start();
    const next = async (road: (typeof roads)[number]) => {
      const r = await road.packets.next();
      road.head = r.done ? null : r.value;
    };
    await Promise.all(roads.map(next));
    // The tracks go in by time, so the muxer holds little.
    for (;;) {
      let road: (typeof roads)[number] | null = null;
      for (const r of roads) if (r.head && (!road || r.head.timestamp < road.head!.timestamp)) road = r;
      if (!road) break;
      const packet = road.head!;
      const at = road.memory.place(packet);
      if (at !== null) {
        road.memory.wrote(packet, at);
        const meta = road.first && road.config ? { decoderConfig: road.config } : undefined;
        road.first = false;
        const placed = at === packet.timestamp ? packet : packet.clone({ timestamp: at });
        if (road.source instanceof EncodedVideoPacketSource)
          await road.source.add(placed, meta as EncodedVideoChunkMetadata | undefined);
        else await road.source.add(placed, meta as EncodedAudioChunkMetadata | undefined);
      }
      await next(road);
    }
    await output.finalize();
    return true;
  } finally {
    // The engine may keep the sink; what it wrote to mustn't stay with it.
    letGoOfSink();
    input.dispose();
  }
}

/**
 * The WebM `blob` mended (see `mendWebm`) as a blob; null when it is in order already, isn't a
 * WebM this can read, or can't be written. The page holds at most a few megabytes of it at a
 * time: the rest is the browser's blob store's.
 */
export async function mendedWebm(blob: Blob): Promise<Blob | null> {
  let out = new Blob([], { type: blob.type });
  let held: Uint8Array[] = [];
  let heldBytes = 0;
  const hand = () => {
    out = new Blob([out, ...(held as BlobPart[])], { type: blob.type });
    held = [];
    heldBytes = 0;
  };
  try {
    const mended = await mendWebm(blob, (chunk) => {
      held.push(chunk.slice());
      heldBytes += chunk.byteLength;
      if (heldBytes >= HELD_BYTES) hand();
    });
    if (!mended) return null;
    hand();
    return out;
  } catch {
    return null;
  }
}
