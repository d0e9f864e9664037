import { describe, expect, it } from "vitest";
import {
  ALL_FORMATS,
  AppendOnlyStreamTarget,
  BlobSource,
  EncodedAudioPacketSource,
  EncodedPacket,
  EncodedPacketSink,
  EncodedVideoPacketSource,
  Input,
  Output,
  WebMOutputFormat,
} from "mediabunny";
import { mendedWebm } from "./mediaMend";

/**
 * A take's WebM as the recorder's slices hold it (head, then a cluster a second): 30 pictures
 * and 50 sound packets a second, each picture's bytes its number. `twin` stamps that picture
 * with the time of the one before it.
 */
async function takeSlices(seconds: number, twin = -1) {
  const parts: Uint8Array[] = [];
  const clusterAt: number[] = [];
  const output = new Output({
    format: new WebMOutputFormat({
      appendOnly: true,
      minimumClusterDuration: 1,
      onCluster: (_bytes, at) => clusterAt.push(at),
    }),
    target: new AppendOnlyStreamTarget(new WritableStream({ write: (c: Uint8Array) => void parts.push(c.slice()) })),
  });
  const video = new EncodedVideoPacketSource("vp8");
  const audio = new EncodedAudioPacketSource("opus");
  output.addVideoTrack(video, { frameRate: 30 });
  output.addAudioTrack(audio);
  await output.start();
  const videoMeta = { decoderConfig: { codec: "vp8", codedWidth: 320, codedHeight: 180 } };
  const audioMeta = { decoderConfig: { codec: "opus", sampleRate: 48_000, numberOfChannels: 1 } };
  for (let i = 0, s = 0; i < seconds * 30; i++) {
    const t = (i === twin ? i - 1 : i) / 30;
    const bytes = new Uint8Array(64).fill(i & 0xff);
    await video.add(new EncodedPacket(bytes, i % 30 === 0 ? "key" : "delta", t, 1 / 30), i ? undefined : videoMeta);
    for (; s * 0.02 <= i / 30; s++)
      await audio.add(new EncodedPacket(new Uint8Array(20), "key", s * 0.02, 0.02), s ? undefined : audioMeta);
  }
  await output.finalize();
  const whole = new Uint8Array(await new Blob(parts as BlobPart[]).arrayBuffer());
  // Slice k: the head with the first cluster, then one cluster each.
  const cuts = [0, ...clusterAt.slice(1), whole.length];
  return cuts.slice(0, -1).map((from, k) => whole.subarray(from, cuts[k + 1]));
}

async function packets(blob: Blob) {
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
  try {
    const out: Record<string, { t: number; first: number }[]> = {};
    for (const track of [...(await input.getVideoTracks()), ...(await input.getAudioTracks())]) {
      const list: { t: number; first: number }[] = [];
      for await (const p of new EncodedPacketSink(track).packets()) list.push({ t: p.timestamp, first: p.data[0] });
      out[track.type] = list;
    }
    return out;
  } finally {
    input.dispose();
  }
}

const increasing = (ts: number[]) => ts.every((t, i) => i === 0 || t > ts[i - 1]);

describe("a take's WebM put in order again", () => {
  it.each([
    { name: "a slice stored twice: the repeat goes", twin: -1, repeat: 1 },
    { name: "two pictures stamped alike: both stay", twin: 40, repeat: -1 },
  ])("$name, every track moves on in time, nothing re-encoded", async ({ twin, repeat }) => {
    const slices = await takeSlices(4, twin);
    const joined = repeat >= 0 ? [...slices.slice(0, repeat + 1), slices[repeat], ...slices.slice(repeat + 1)] : slices;
    const broken = new Blob(joined as BlobPart[], { type: "video/webm" });
    const before = await packets(broken);
    expect(increasing(before.video.map((p) => p.t))).toBe(false);

    const mended = (await mendedWebm(broken))!;
    expect(mended).not.toBeNull();
    const after = await packets(mended);
    expect(increasing(after.video.map((p) => p.t))).toBe(true);
    expect(increasing(after.audio.map((p) => p.t))).toBe(true);
    // Every packet of the take is there once, bytes and order as they were.
    const take = await packets(new Blob(slices as BlobPart[]));
    expect(after.video.map((p) => p.first)).toEqual(take.video.map((p) => p.first));
    expect(after.audio).toHaveLength(take.audio.length);
    // Kept where they were, but for a picture stamped alike, a moment after the one before it.
    const moved = after.video.filter((p, i) => Math.abs(p.t - take.video[i].t) > 1e-9);
    expect(moved).toHaveLength(twin >= 0 ? 1 : 0);
  });

  it("leaves a file in order, or one it can't read, as it is", async () => {
    const slices = await takeSlices(2);
    expect(await mendedWebm(new Blob(slices as BlobPart[], { type: "video/webm" }))).toBeNull();
    expect(await mendedWebm(new Blob(["not a video"], { type: "video/webm" }))).toBeNull();
  });
});
