// A take's WebM put in order again, packet for packet, nothing re-encoded: a file a page left
// half-written may hold two packets of one track at one time (a slice that went in twice, or
// an engine that stamped two pictures alike), which players read as an error.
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
/** Bytes of the mended file held in the page before they are handed to its blob. */
const HELD_BYTES = 32 * 1024 * 1024;

type Track = InputVideoTrack | InputAudioTrack;

/** Whether every track's packets, in the file's order, move on in time. */
async function inOrder(tracks: Track[]): Promise<boolean> {
  for (const track of tracks) {
    let last = -Infinity;
    for await (const packet of new EncodedPacketSink(track).packets(undefined, undefined, { metadataOnly: true })) {
      if (packet.timestamp <= last) return false;
      last = packet.timestamp;
    }
  }
  return true;
}

/**
 * The WebM `blob` again with each track's packets moving on in time (a packet at or before the
 * one before it goes just after it, so every picture still decodes from the one before); null
 * when it is in order already, isn't a WebM this can read, or can't be written.
 */
export async function mendedWebm(blob: Blob): Promise<Blob | null> {
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
  let letGoOfSink = () => {};
  try {
    if (!(await input.getMimeType()).includes("webm")) return null;
    const tracks: Track[] = [...(await input.getVideoTracks()), ...(await input.getAudioTracks())];
    if (tracks.length === 0 || (await inOrder(tracks))) return null;

    let out = new Blob([], { type: blob.type });
    let held: Uint8Array[] = [];
    let heldBytes = 0;
    const hand = () => {
      out = new Blob([out, ...(held as BlobPart[])], { type: blob.type });
      held = [];
      heldBytes = 0;
    };
    const sink = sinkStream<Uint8Array>({
      write: (chunk) => {
        held.push(chunk.slice());
        heldBytes += chunk.byteLength;
        if (heldBytes >= HELD_BYTES) hand();
      },
    });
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
        return { track, source, config, packets, head: null as EncodedPacket | null, last: -Infinity, first: true };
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
      const timestamp = packet.timestamp > road.last ? packet.timestamp : road.last + STEP_S;
      road.last = timestamp;
      const meta = road.first && road.config ? { decoderConfig: road.config } : undefined;
      road.first = false;
      const moved = packet.clone({ timestamp });
      if (road.source instanceof EncodedVideoPacketSource)
        await road.source.add(moved, meta as EncodedVideoChunkMetadata | undefined);
      else await road.source.add(moved, meta as EncodedAudioChunkMetadata | undefined);
      await next(road);
    }
    await output.finalize();
    hand();
    return out;
  } catch {
    return null;
  } finally {
    // The engine may keep the sink; the file it made mustn't stay with it.
    letGoOfSink();
    input.dispose();
  }
}
