import { afterEach, describe, expect, it, vi } from "vitest";
import { findCodecRoad } from "./codecRecorder";
import { rgbaToI420, shrinkToRgba } from "./i420";

afterEach(() => vi.unstubAllGlobals());

describe("four-byte pixels to I420", () => {
  it.each([
    // Video-range BT.601: white and black at the ends of the range, grey without colour.
    { name: "white", rgb: [255, 255, 255], yuv: [235, 128, 128] },
    { name: "black", rgb: [0, 0, 0], yuv: [16, 128, 128] },
    { name: "red", rgb: [255, 0, 0], yuv: [82, 90, 240] },
    { name: "blue", rgb: [0, 0, 255], yuv: [41, 240, 110] },
  ])("$name", ({ rgb, yuv }) => {
    // 4 × 2 pixels in rows padded to 24 bytes, after an 8-byte offset, in both byte orders.
    for (const bgr of [false, true]) {
      const offset = 8;
      const stride = 24;
      const src = new Uint8Array(offset + stride * 2).fill(7);
      const px = bgr ? [rgb[2], rgb[1], rgb[0], 255] : [rgb[0], rgb[1], rgb[2], 255];
      for (let y = 0; y < 2; y++) for (let x = 0; x < 4; x++) src.set(px, offset + y * stride + x * 4);
      const out = new Uint8Array(4 * 2 * 1.5);
      rgbaToI420(src, offset, stride, 4, 2, bgr, out);
      expect([...out]).toEqual([...Array(8).fill(yuv[0]), yuv[1], yuv[1], yuv[2], yuv[2]]);
    }
  });

  it("averages each 2 × 2 block's colour and keeps every pixel's brightness", () => {
    const src = new Uint8Array([255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255]);
    const out = new Uint8Array(6);
    rgbaToI420(src, 0, 8, 2, 2, false, out);
    expect([...out]).toEqual([235, 16, 16, 235, 128, 128]);
  });
});

describe("a camera picture shrunk for a thumbnail", () => {
  // 4 × 2 pixels in rows padded to 24 bytes after an 8-byte offset; each pixel's red is
  // 10 × its column + 100 × its row, green its column, blue 200.
  function picture(bgr: boolean): Uint8Array {
    const src = new Uint8Array(8 + 24 * 2).fill(7);
    for (let y = 0; y < 2; y++)
      for (let x = 0; x < 4; x++) {
        const r = 10 * x + 100 * y;
        src.set(bgr ? [200, x, r, 0] : [r, x, 200, 0], 8 + y * 24 + x * 4);
      }
    return src;
  }
  it.each([
    { name: "half size takes each block's lower right", w: 2, h: 1, red: [110, 130], green: [1, 3] },
    { name: "same size keeps every pixel", w: 4, h: 2, red: [0, 10, 20, 30, 100, 110, 120, 130], green: [0, 1, 2, 3, 0, 1, 2, 3] },
    { name: "one pixel", w: 1, h: 1, red: [120], green: [2] },
  ])("$name, in both byte orders, opaque", ({ w, h, red, green }) => {
    for (const bgr of [false, true]) {
      const out = shrinkToRgba(picture(bgr), 8, 24, 4, 2, bgr, w, h);
      expect(out.length).toBe(w * h * 4);
      const px = (i: number) => [...out.slice(i * 4, i * 4 + 4)];
      expect(Array.from({ length: w * h }, (_, i) => px(i)[0])).toEqual(red);
      expect(Array.from({ length: w * h }, (_, i) => px(i)[1])).toEqual(green);
      expect(Array.from({ length: w * h }, (_, i) => px(i).slice(2))).toEqual(Array(w * h).fill([200, 255]));
    }
  });
});

describe("the WebCodecs road this engine can take", () => {
  const options = { videoBitsPerSecond: 6_000_000, audioBitsPerSecond: 128_000 };
  function engine(video: string[], audio: string[] | null) {
    const supports = (list: string[]) => async (c: { codec: string }) => ({ supported: list.includes(c.codec) });
    vi.stubGlobal("document", { createElement: () => ({ canPlayType: () => "" }) });
    vi.stubGlobal("VideoFrame", function VideoFrame() {});
    vi.stubGlobal(
      "VideoEncoder",
      Object.assign(function VideoEncoder() {}, { isConfigSupported: supports(video) }),
    );
    vi.stubGlobal(
      "AudioEncoder",
      audio ? Object.assign(function AudioEncoder() {}, { isConfigSupported: supports(audio) }) : undefined,
    );
  }

  it.each([
    {
      name: "VP8 and Opus",
      video: ["vp8", "avc1.42E01F"],
      audio: ["opus", "mp4a.40.2"],
      sound: true,
      mime: "video/webm;codecs=vp8,opus",
    },
    { name: "VP9 only", video: ["vp09.00.10.08"], audio: ["opus"], sound: true, mime: "video/webm;codecs=vp9,opus" },
    // No WebM picture codec: H.264 and AAC in fragmented MP4, which also plays from any cut.
    {
      name: "H.264 and AAC",
      video: ["avc1.42E01F"],
      audio: ["mp4a.40.2"],
      sound: true,
      mime: "video/mp4;codecs=avc1.42E01F,mp4a.40.2",
    },
    {
      name: "VP8 without Opus falls to MP4",
      video: ["vp8", "avc1.4D401F"],
      audio: ["mp4a.40.2"],
      sound: true,
      mime: "video/mp4;codecs=avc1.4D401F,mp4a.40.2",
    },
    { name: "a picture without sound", video: ["vp8"], audio: null, sound: false, mime: "video/webm;codecs=vp8" },
    { name: "no sound encoder for a take with sound", video: ["vp8"], audio: null, sound: true, mime: null },
    { name: "no video encoder", video: [], audio: ["opus"], sound: true, mime: null },
  ])("$name", async ({ video, audio, sound, mime }) => {
    engine(video, audio);
    const road = await findCodecRoad(1280, 720, sound, options);
    expect(road?.mime ?? null).toBe(mime);
  });

  it("is none without WebCodecs", async () => {
    vi.stubGlobal("VideoEncoder", undefined);
    expect(await findCodecRoad(1280, 720, true, options)).toBeNull();
  });
});
