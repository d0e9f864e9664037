import { describe, expect, it } from "vitest";
import {
  BufferTarget,
  EncodedAudioPacketSource,
  EncodedPacket,
  EncodedVideoPacketSource,
  Output,
  WebMOutputFormat,
} from "mediabunny";
import { webmClusterEnd } from "./clusterEnd";

/** A WebM muxed as the WebCodecs road muxes it, from `seconds` of 30 pictures and 50 sound packets a second. */
async function muxed(seconds: number, soundFrom = 0) {
  const clusters: { bytes: Uint8Array; start: number }[] = [];
  const output = new Output({
    format: new WebMOutputFormat({
      appendOnly: true,
      minimumClusterDuration: 1,
      onCluster: (bytes, _at, start) => clusters.push({ bytes: bytes.slice(), start }),
    }),
    target: new BufferTarget(),
  });
  const video = new EncodedVideoPacketSource("vp8");
  const audio = new EncodedAudioPacketSource("opus");
  output.addVideoTrack(video, { frameRate: 30 });
  output.addAudioTrack(audio);
  await output.start();
  const payload = new Uint8Array(40);
  const meta = { decoderConfig: { codec: "vp8", codedWidth: 320, codedHeight: 180 } };
  const audioMeta = { decoderConfig: { codec: "opus", sampleRate: 48_000, numberOfChannels: 1 } };
  const sound = Math.round(soundFrom * 50);
  for (let i = 0, s = sound; i < seconds * 30; i++) {
    await video.add(
      new EncodedPacket(payload, i % 30 === 0 ? "key" : "delta", i / 30, 1 / 30),
      i === 0 ? meta : undefined,
    );
    // The sound's packets up to this picture's time.
    for (; s * 0.02 <= i / 30; s++)
      await audio.add(new EncodedPacket(payload, "key", s * 0.02, 0.02), s === sound ? audioMeta : undefined);
  }
  await output.finalize();
  return clusters;
}

describe("where a WebM cluster's media ends", () => {
  it("is its latest packet's end, cluster by cluster, as the muxer wrote them", async () => {
    const clusters = await muxed(5);
    expect(clusters.length).toBeGreaterThanOrEqual(4);
    const ends = clusters.map((c) => webmClusterEnd(c.bytes));
    // Each cluster ends where the next begins (to the millisecond), the last at the media's end.
    for (let k = 0; k + 1 < clusters.length; k++) expect(ends[k]).toBeCloseTo(clusters[k + 1].start, 2);
    expect(ends[ends.length - 1]).toBeCloseTo(5, 2);
  });

  it("reads nothing from bytes that are not a cluster, or a cluster cut short", async () => {
    const [first] = await muxed(2);
    expect(webmClusterEnd(new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 0x80]))).toBeNull();
    expect(webmClusterEnd(new Uint8Array())).toBeNull();
    expect(webmClusterEnd(first.bytes.subarray(0, 12))).toBeNull();
    // A cluster cut inside a later block still gives the blocks before the cut.
    const cut = webmClusterEnd(first.bytes.subarray(0, first.bytes.length >> 1));
    expect(cut).not.toBeNull();
    expect(cut!).toBeLessThan(webmClusterEnd(first.bytes)!);
  });
});
