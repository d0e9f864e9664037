import { describe, expect, test } from "vitest";
import { withWebmDuration } from "./webmDuration";

// EBML elements written by hand: id bytes, then the body with an 8-byte size (or unknown).
const el = (id: number[], body: number[], unknown = false) => {
  const size = unknown ? [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff] : [0x01, 0, 0, 0, 0, 0, 0, body.length];
  return [...id, ...size, ...body];
};
const HEADER = el([0x1a, 0x45, 0xdf, 0xa3], [0x42, 0x82, 0x84, ...Array.from("webm", (c) => c.charCodeAt(0))]);
const SCALE = [0x2a, 0xd7, 0xb1, 0x83, 0x0f, 0x42, 0x40]; // 1,000,000 ns: milliseconds
const info = (...children: number[][]) => el([0x15, 0x49, 0xa9, 0x66], children.flat());
const CLUSTER = el([0x1f, 0x43, 0xb6, 0x75], [0xe7, 0x81, 0x00]);
const SEEK_HEAD = el([0x11, 0x4d, 0x9b, 0x74], []);
const DURATION = [0x44, 0x89, 0x88, 0x40, 0x8f, 0x40, 0, 0, 0, 0, 0]; // 1000 ms
const webm = (segmentBody: number[], unknown = true) =>
  new Blob([new Uint8Array([...HEADER, ...el([0x18, 0x53, 0x80, 0x67], segmentBody, unknown)])], { type: "video/webm" });

/** The Duration the file's Info holds, in seconds, and whether its Segment's size still covers it all. */
async function read(blob: Blob): Promise<{ seconds: number | null; segmentFits: boolean; clusterKept: boolean }> {
  const b = new Uint8Array(await blob.arrayBuffer());
  const at = b.findIndex((_, i) => b[i] === 0x44 && b[i + 1] === 0x89 && b[i + 2] === 0x88);
  const seconds = at < 0 ? null : new DataView(b.buffer).getFloat64(at + 3) / 1000;
  const seg = HEADER.length;
  const unknown = b[seg + 4] === 0x01 && b[seg + 5] === 0xff;
  const size = new DataView(b.buffer).getUint32(seg + 8);
  const tail = b.slice(b.length - CLUSTER.length);
  return {
    seconds,
    segmentFits: unknown || seg + 12 + size === b.length,
    clusterKept: tail.every((v, i) => v === CLUSTER[i]),
  };
}

describe("a WebM handed out gets its length", () => {
  test.each([
    ["as recorded: Segment of unknown size", webm([...info(SCALE), ...CLUSTER]), 12.5],
    ["a Segment of known size grows with its Info", webm([...info(SCALE), ...CLUSTER], false), 12.5],
    ["a length already written stays", webm([...info(SCALE, DURATION), ...CLUSTER]), 1],
    ["an index before the Info: left alone", webm([...SEEK_HEAD, ...info(SCALE), ...CLUSTER]), null],
  ])("%s", async (_what, blob, seconds) => {
    const out = await withWebmDuration(blob, 12.5);
    expect(await read(out)).toEqual({ seconds, segmentFits: true, clusterKept: true });
    expect(out.type).toBe("video/webm");
  });

  test("something that isn't a WebM, or no length to give, comes back as it was", async () => {
    const mp4 = new Blob([new Uint8Array([0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70])]);
    expect(await withWebmDuration(mp4, 3)).toBe(mp4);
    const blob = webm([...info(SCALE), ...CLUSTER]);
    expect(await withWebmDuration(blob, 0)).toBe(blob);
  });
});
