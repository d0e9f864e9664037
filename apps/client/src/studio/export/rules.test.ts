// Exporter rules: names, bit rates, codec order and every "can’t make" road through an
// injected probe, frame times per file, the WAV writer and the decoder's piece layout.
import { describe, expect, test } from "vitest";
import type { Angle, Project } from "../../record/studioDb";
import { buildEditPlan } from "../plan";
import { makeClip, makeProject, makeTake } from "../plan/testing.testkit";
import { layoutPieces } from "./decode";
import { exportAudioWith, exportEditWith } from "./exporter";
import {
  CANT_MAKE_AUDIO,
  CANT_MAKE_VIDEO,
  chooseVideoCodecs,
  clipIndexAt,
  exportName,
  frameCount,
  gatherFrameTimes,
  videoBitrate,
  type AudioCodecName,
  type CodecProbe,
  type VideoCodecName,
} from "./rules";
import { audioBufferToWav } from "./wav";
import { isWebKitEngine } from "../../lib/webkitAudio";

describe("exportName", () => {
  test.each([
    ["My talk", "Norvela video", "mp4", "My talk.mp4"],
    ["  Café déjà vu!  ", "Norvela video", "webm", "Caf dj vu.webm"],
    ["!!!...???", "Norvela video", "mp4", "Norvela video.mp4"],
    ["", "Norvela audio", "m4a", "Norvela audio.m4a"],
    ["   ", "Norvela audio", "wav", "Norvela audio.wav"],
    ["../../etc/passwd", "Norvela audio", "wav", "etcpasswd.wav"],
    ["a\\b:c*d", "Norvela video", "mp4", "abcd.mp4"],
    ["x".repeat(80), "Norvela video", "mp4", `${"x".repeat(60)}.mp4`],
    ["under_score - dash 42", "Norvela video", "mp4", "under_score - dash 42.mp4"],
  ])("%j → %s", (title, fallback, ext, want) => {
    expect(exportName(title, fallback, ext)).toBe(want);
  });
});

describe("videoBitrate", () => {
  test.each([
    [1440, true, 16_000_000],
    [1440, false, 16_000_000],
    [1080, true, 12_000_000],
    [1080, false, 8_000_000],
    [720, true, 6_000_000],
    [720, false, 4_000_000],
    [480, false, 4_000_000],
  ])("%i, screen take %s → %i", (q, screen, want) => expect(videoBitrate(q, screen)).toBe(want));
});

// A probe that answers from a set of encodable codecs and records what it was asked.
function probeOf(video: VideoCodecName[], audio: AudioCodecName[], failing = false) {
  const asked: string[] = [];
  const probe: CodecProbe = {
    async video(list, opts) {
      asked.push(`video ${list.join(",")} ${opts.width}x${opts.height}@${opts.bitrate}`);
      if (failing) throw new Error("probe crashed");
      return list.find((c) => video.includes(c)) ?? null;
    },
    async audio(list, opts) {
      asked.push(`audio ${list.join(",")} @${opts.bitrate}`);
      if (failing) throw new Error("probe crashed");
      return list.find((c) => audio.includes(c)) ?? null;
    },
  };
  return { probe, asked };
}

describe("codec order", () => {
  test.each([
    [["avc", "vp9"], ["aac", "opus"], { container: "mp4", video: "avc", audio: "aac" }],
    [["hevc", "vp8"], ["opus"], { container: "mp4", video: "hevc", audio: "opus" }],
    [["avc"], [], { container: "mp4", video: "avc", audio: null }],
    [["vp9", "vp8"], ["aac", "opus"], { container: "webm", video: "vp9", audio: "opus" }], // AAC can't go in WebM
    [["av1"], ["aac", "vorbis"], { container: "webm", video: "av1", audio: "vorbis" }],
    [["vp8"], ["aac"], { container: "webm", video: "vp8", audio: null }],
  ] as [VideoCodecName[], AudioCodecName[], object][])("video %j, sound %j", async (video, audio, want) => {
    const { probe } = probeOf(video, audio);
    expect(await chooseVideoCodecs(probe, 1920, 1080, 8_000_000)).toEqual(want);
  });

  test("asks for MP4 codecs first, WebM ones only when none fits, at the frame size and bit rate", async () => {
    const { probe, asked } = probeOf(["vp9"], ["opus"]);
    await chooseVideoCodecs(probe, 1280, 720, 4_000_000);
    expect(asked).toEqual(["video avc,hevc 1280x720@4000000", "video vp9,vp8,av1 1280x720@4000000", "audio opus,vorbis @160000"]);
  });

  const plan = buildEditPlan(makeProject(), {});
  const project = makeProject({ title: "T" });
  test.each([
    ["no encoder at all", probeOf([], [])],
    ["only sound encoders", probeOf([], ["aac", "opus"])],
    ["a probe that throws", probeOf(["avc"], ["aac"], true)],
  ])("can’t make video: %s", async (_, { probe }) => {
    await expect(exportEditWith(probe, plan, project, { quality: 1080 })).rejects.toThrow(CANT_MAKE_VIDEO);
  });

  test("can’t make audio without an offline audio context", async () => {
    expect(typeof OfflineAudioContext).toBe("undefined");
    await expect(exportAudioWith(probeOf([], ["aac"]).probe, plan, project)).rejects.toThrow(CANT_MAKE_AUDIO);
  });
});

describe("frame times", () => {
  test("frame count: at least one frame, 30 a second", () => {
    expect([0, 0.01, 1, 2.5, 60].map(frameCount)).toEqual([1, 1, 30, 75, 1800]);
  });

  const angle: Angle = { id: "a", name: "Phone", mime: "video/mp4", width: 1, height: 1, size: 1, duration: 1.2, offset: 0.5, synced: "sound" };
  const takeA = makeTake({ id: "A", duration: 2, angles: [angle] });
  const takeB = makeTake({ id: "B", duration: 1 });
  const project: Project = makeProject({
    cleanup: { fillers: false, pauses: false, retakes: false },
    clips: [
      makeClip("A", { manualCuts: [{ start: 0.5, end: 1 }], layouts: [{ id: "s", start: 0, end: 2, layout: "angle:a" }] }),
      makeClip("B"),
    ],
    overlays: [
      { id: "o1", fileId: "f1", kind: "video", name: "v", start: 0.5, length: 0.2, layout: "pip" },
      { id: "o2", fileId: "f2", kind: "image", name: "i", start: 0, length: 9, layout: "full" },
    ],
  });
  const plan = buildEditPlan(project, { A: takeA, B: takeB });

  test("each clip lists the take time of its frames; cut parts are skipped", () => {
    const times = gatherFrameTimes(plan, project);
    expect(plan.duration).toBeCloseTo(2.5, 9);
    expect(times.clips[0].length + times.clips[1].length).toBe(75);
    expect(times.clips[0].length).toBe(45);
    // Frame 15 (0.5 s of edit time) is take time 1.0: the cut 0.5 … 1 is skipped.
    expect(times.clips[0][14]).toBeCloseTo(14 / 30, 9);
    expect(times.clips[0][15]).toBeCloseTo(1, 9);
    expect(times.clips[1][0]).toBeCloseTo(0, 9);
    expect(times.clips[1][29]).toBeCloseTo(29 / 30, 9);
    // Times only go forward within a file.
    for (const list of times.clips) for (let i = 1; i < list.length; i++) expect(list[i]).toBeGreaterThan(list[i - 1]);
  });

  test("an angle lists its own times only on frames that show it (inside its recording)", () => {
    const times = gatherFrameTimes(plan, project);
    const list = times.angles[0].get("a")!;
    // Angle time = take time + 0.5, shown while that lies in 0 … 1.2: take times up to 0.7.
    const want = times.clips[0].filter((w) => w + 0.5 < 1.2).map((w) => w + 0.5);
    expect(list).toEqual(want);
    expect(list.length).toBe(15 + 0); // 0 … 0.4667 before the cut; after the cut take time ≥ 1 is past the angle
    expect(times.angles[1].size).toBe(0);
  });

  test("video overlays list their own time on the frames they cover; images list nothing", () => {
    const times = gatherFrameTimes(plan, project);
    expect(times.overlays[0].map((t) => Math.round(t * 30))).toEqual([0, 1, 2, 3, 4, 5]);
    expect(times.overlays[1]).toEqual([]);
  });

  test("clip of a time: first clip not yet over, else the last", () => {
    const clips = [
      { offset: 0, length: 1 },
      { offset: 1, length: 2 },
    ];
    expect([0, 0.99, 1, 2.99, 3, 50].map((p) => clipIndexAt(clips, p))).toEqual([0, 0, 1, 1, 1, 1]);
  });

  test("an hour-long edit gathers its 108,000 frame times in one pass", () => {
    const long = makeTake({ id: "L", duration: 3600 });
    const proj = makeProject({ cleanup: { fillers: false, pauses: false, retakes: false }, clips: [makeClip("L")] });
    const p = buildEditPlan(proj, { L: long });
    const started = performance.now();
    const times = gatherFrameTimes(p, proj);
    expect(times.clips[0].length).toBe(108_000);
    expect(performance.now() - started).toBeLessThan(5000);
  });
});

function fakeBuffer(rate: number, channels: number[][]) {
  const data = channels.map((c) => Float32Array.from(c));
  return { numberOfChannels: data.length, length: data[0].length, sampleRate: rate, getChannelData: (c: number) => data[c] };
}

describe("audioBufferToWav", () => {
  test("44-byte header, interleaved little-endian samples, clamped and truncated toward zero", async () => {
    const blob = audioBufferToWav(fakeBuffer(48000, [[0, 1, -1, 0.5, 2], [-0.5, -2, 0.25, 1e-5, -0.99999]]));
    expect(blob.type).toBe("audio/wav");
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const view = new DataView(bytes.buffer);
    const text = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
    expect(bytes.length).toBe(44 + 5 * 2 * 2);
    expect([text(0), view.getUint32(4, true), text(8), text(12), view.getUint32(16, true)]).toEqual(["RIFF", 36 + 20, "WAVE", "fmt ", 16]);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint32(28, true)]).toEqual([1, 2, 48000, 192000]);
    expect([view.getUint16(32, true), view.getUint16(34, true), text(36), view.getUint32(40, true)]).toEqual([4, 16, "data", 20]);
    const samples = Array.from({ length: 10 }, (_, k) => view.getInt16(44 + 2 * k, true));
    expect(samples).toEqual([0, -16383, 32767, -32767, -32767, 8191, 16383, 0, 32767, -32766]);
  });

  test("ten minutes of stereo at 48 kHz have the size the header says", async () => {
    const n = 600 * 48000;
    const silent = new Float32Array(n);
    const blob = audioBufferToWav({ numberOfChannels: 2, length: n, sampleRate: 48000, getChannelData: () => silent });
    expect(blob.size).toBe(44 + n * 4);
    const head = new DataView(await blob.slice(0, 44).arrayBuffer());
    expect(head.getUint32(40, true)).toBe(n * 4);
    expect(head.getUint32(4, true)).toBe(36 + n * 4);
  }, 60_000);
});

describe("decoded piece layout", () => {
  const piece = (timestamp: number, duration: number) => ({ timestamp, duration, buffer: { duration } });
  test.each([
    ["pieces in a row", [piece(0, 0.5), piece(0.5, 0.5)], 1000, 1000, [0, 500]],
    ["a gap stays silent", [piece(0, 0.5), piece(2, 0.5)], 1000, 2500, [0, 2000]],
    ["a negative start goes to 0", [piece(-0.01, 0.5), piece(0.49, 0.5)], 1000, 990, [0, 490]],
    ["a damaged timestamp 10 hours out is dropped", [piece(0, 1), piece(36000, 0.02), piece(1, 1)], 100, 200, [0, null, 100]],
    ["a timestamp that isn't a number is dropped", [piece(0, 1), piece(NaN, 1)], 100, 100, [0, null]],
  ])("%s", (_, pieces, rate, frames, at) => {
    expect(layoutPieces(pieces, rate)).toEqual({ frames, at });
  });
});

describe("WebKit engine check", () => {
  test.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 Safari/605.1.15", true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Safari/537.36 Edg/140.0", false],
    ["Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0", false],
  ])("%s → %s", (ua, want) => expect(isWebKitEngine(ua)).toBe(want));
});
