// A WebM written as it was recorded has no length in its header (the recorder can't know it at
// the start), so players show none and seek badly; a copy handed out gets the Duration element
// written into its Segment Info. Only the head is rewritten: the media after it is the same blob.
import { vint } from "../../lib/ebml";

const EBML = 0x1a45dfa3;
const SEGMENT = 0x18538067;
const SEEK_HEAD = 0x114d9b74;
const INFO = 0x1549a966;
const CLUSTER = 0x1f43b675;
const TIMESTAMP_SCALE = 0x2ad7b1;
const DURATION = 0x4489;

/** Bytes read to find the Segment Info: it comes before the tracks and the first cluster. */
const HEAD_BYTES = 64 * 1024;

/** A size written in exactly `len` bytes, or null when it doesn't fit (all ones would mean unknown). */
function sizeBytes(value: number, len: number): Uint8Array<ArrayBuffer> | null {
  if (value >= 2 ** (7 * len) - 1) return null;
  const out = new Uint8Array(len);
  let v = value;
  for (let i = len - 1; i >= 0; i--) {
    out[i] = v % 256;
    v = Math.floor(v / 256);
  }
  out[0] |= 0x80 >> (len - 1);
  return out;
}

function uint(b: Uint8Array, at: number, n: number): number {
  let v = 0;
  for (let i = 0; i < n; i++) v = v * 256 + b[at + i];
  return v;
}

/**
 * The blob with `seconds` written as its Segment Info's Duration; the blob itself when it isn't a
 * WebM of that shape, already has a length, or can't take one without moving what an index points at.
 */
export async function withWebmDuration(blob: Blob, seconds: number): Promise<Blob> {
  if (!(seconds > 0) || !Number.isFinite(seconds)) return blob;
  const b: Uint8Array<ArrayBuffer> = new Uint8Array(await blob.slice(0, HEAD_BYTES).arrayBuffer());
  const head = vint(b, 0, true);
  const headSize = head && vint(b, head.len, false);
  if (head?.value !== EBML || !headSize || headSize.unknown) return blob;
  const segAt = head.len + headSize.len + headSize.value;
  const seg = vint(b, segAt, true);
  const segSize = seg && vint(b, segAt + seg.len, false);
  if (seg?.value !== SEGMENT || !segSize) return blob;
  let at = segAt + seg.len + segSize.len;
  for (;;) {
    const id = vint(b, at, true);
    const size = id && vint(b, at + id.len, false);
    if (!id || !size || size.unknown) return blob;
    // An index before the Info would point past it at the wrong bytes once the Info grows.
    if (id.value === SEEK_HEAD || id.value === CLUSTER) return blob;
    const body = at + id.len + size.len;
    if (body + size.value > b.length) return blob;
    if (id.value !== INFO) {
      at = body + size.value;
      continue;
    }
    let scale = 1_000_000;
    for (let c = body; c < body + size.value; ) {
      const cid = vint(b, c, true);
      const clen = cid && vint(b, c + cid.len, false);
      if (!cid || !clen) return blob;
      const cbody = c + cid.len + clen.len;
      if (cid.value === DURATION) return blob;
      if (cid.value === TIMESTAMP_SCALE && clen.value >= 1 && clen.value <= 6) scale = uint(b, cbody, clen.value) || scale;
      c = cbody + clen.value;
    }
    const duration = new Uint8Array(11);
    duration.set([0x44, 0x89, 0x88]);
    new DataView(duration.buffer).setFloat64(3, (seconds * 1e9) / scale);
    const infoSize = sizeBytes(size.value + duration.length, Math.max(size.len, 2));
    if (!infoSize) return blob;
    const grew = duration.length + infoSize.length - size.len;
    // A Segment of unknown size (as recorded live) stays so; a known one grows with its Info.
    let segHead: Uint8Array<ArrayBuffer> = b.slice(segAt, segAt + seg.len + segSize.len);
    if (!segSize.unknown) {
      const bigger = sizeBytes(segSize.value + grew, segSize.len);
      if (!bigger) return blob;
      segHead = new Uint8Array([...b.slice(segAt, segAt + seg.len), ...bigger]);
    }
    return new Blob(
      [
        b.slice(0, segAt),
        segHead,
        b.slice(segAt + seg.len + segSize.len, at + id.len),
        infoSize,
        b.slice(body, body + size.value),
        duration,
        blob.slice(body + size.value),
      ],
      { type: blob.type },
    );
  }
}
