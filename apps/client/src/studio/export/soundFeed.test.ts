// The mix's pieces going into the sound track: cut into samples, in order, with their times and every channel's frames.
import type { AudioSample, AudioSampleSource } from "mediabunny";
import { describe, expect, test } from "vitest";
import { MIX_RATE } from "./rules";
import type { MixInPieces } from "./mix";
import { channelAdder, SoundFeed } from "./soundFeed";

interface Seen {
  timestamp: number;
  frames: number;
  channels: Float32Array[];
}

/** A sound track that keeps what reaches it, read out as the encoder would read it. */
function recordingSource(): { source: AudioSampleSource; seen: Seen[]; open: () => number } {
  const seen: Seen[] = [];
  const live = new Set<AudioSample>();
  const source = {
    add: async (sample: AudioSample) => {
      live.add(sample);
      const channels: Float32Array[] = [];
      for (let c = 0; c < sample.numberOfChannels; c++) {
        const out = new Float32Array(sample.numberOfFrames);
        sample.copyTo(out, { planeIndex: c, format: "f32-planar" });
        channels.push(out);
      }
      seen.push({ timestamp: sample.timestamp, frames: sample.numberOfFrames, channels });
      const close = sample.close.bind(sample);
      sample.close = () => {
        live.delete(sample);
        close();
      };
    },
  } as unknown as AudioSampleSource;
  return { source, seen, open: () => live.size };
}

/** Channel c's frame i: different in every channel and frame, so a shifted or swapped copy shows. */
const value = (c: number, i: number) => ((i * 7 + c * 3) % 1000) / 1000 - 0.5;

function piece(frames: number, channels = 2): Float32Array[] {
  return Array.from({ length: channels }, (_, c) => Float32Array.from({ length: frames }, (_, i) => value(c, i)));
}

/** The first frame where a and b differ, or -1 (a plain comparison of long arrays is slow). */
function firstDifference(a: Float32Array, b: Float32Array): number {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return i;
  return -1;
}

describe("channelAdder", () => {
  test.each([
    // frames of the piece, its start, the sizes of the samples it goes in as
    [
      "a 20 s piece at 40 s",
      20 * MIX_RATE,
      40,
      [120_000, 120_000, 120_000, 120_000, 120_000, 120_000, 120_000, 120_000],
    ],
    ["the short last piece of a mix", 130_000, 3600, [120_000, 10_000]],
    ["one frame", 1, 0, [1]],
  ])("%s", async (_name, frames, start, sizes) => {
    const { source, seen, open } = recordingSource();
    const add = channelAdder(source);
    const channels = piece(frames);
    await add(channels, start);
    expect(seen.map((s) => s.frames)).toEqual(sizes);
    let at = 0;
    for (const s of seen) {
      expect(s.timestamp).toBeCloseTo(start + at / MIX_RATE, 5);
      for (let c = 0; c < 2; c++)
        expect(firstDifference(s.channels[c], channels[c].subarray(at, at + s.frames))).toBe(-1);
      at += s.frames;
    }
    expect(at).toBe(frames);
    expect(open()).toBe(0);
  });

  test("pieces one after another reuse the staging array without one spoiling the next", async () => {
    const { source, seen } = recordingSource();
    const add = channelAdder(source);
    const first = piece(150_000);
    const second = piece(150_000).map((ch) => ch.map((x) => -x));
    await add(first, 0);
    await add(second, 150_000 / MIX_RATE);
    expect(seen.map((s) => s.timestamp)).toEqual([0, 2.5, 3.125, 5.625]);
    expect(firstDifference(seen[1].channels[1], first[1].subarray(120_000))).toBe(-1);
    expect(firstDifference(seen[2].channels[0], second[0].subarray(0, 120_000))).toBe(-1);
    expect(firstDifference(seen[3].channels[1], second[1].subarray(120_000))).toBe(-1);
  });
});

describe("SoundFeed", () => {
  /** A mix of 20 s pieces that notes when each is rendered, as the real one renders once a piece is due. */
  function notingMix(pieces: number) {
    const rendered: number[] = [];
    const added: number[] = [];
    const starts = Array.from({ length: pieces }, (_, k) => k * 20);
    const mix: MixInPieces = {
      starts,
      async handOn(take, stop, due) {
        for (const start of starts) {
          if (stop?.aborted) break;
          await due?.(start);
          if (stop?.aborted) break;
          rendered.push(start);
          await take([new Float32Array(4)], start);
        }
      },
      close: () => undefined,
    };
    return { mix, rendered, added };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("renders and adds each piece only once the frames are within reach of it, and all of them at the end", async () => {
    const { mix, rendered, added } = notingMix(4);
    const feed = new SoundFeed(mix, async (_c, start) => void added.push(start), 10);
    await settle();
    expect(rendered).toEqual([]);
    const seen: number[][] = [];
    for (const t of [0, 9.9, 10, 29, 30]) {
      feed.reached(t);
      await settle();
      seen.push([...rendered]);
    }
    expect(seen).toEqual([[0], [0], [0, 20], [0, 20], [0, 20, 40]]);
    await feed.finish();
    expect(rendered).toEqual([0, 20, 40, 60]);
    expect(added).toEqual([0, 20, 40, 60]);
  });

  test("cancelled while waiting, it renders nothing more", async () => {
    const { mix, rendered } = notingMix(3);
    const feed = new SoundFeed(mix, async () => undefined, 10);
    feed.reached(0);
    await settle();
    await feed.cancel();
    expect(rendered).toEqual([0]);
  });
});
