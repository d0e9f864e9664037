// Where the media of one WebM cluster ends, read from its bytes as the muxer hands them over.
import { vint } from "../../lib/ebml";

const CLUSTER = 0x1f43b675;
const TIMESTAMP = 0xe7;
const SIMPLE_BLOCK = 0xa3;
const BLOCK_GROUP = 0xa0;
const BLOCK = 0xa1;
const BLOCK_DURATION = 0x9b;

/**
 * Where the media of one whole WebM cluster (as a muxer writes it, timestamps in milliseconds)
 * ends, in seconds: its latest block's time plus that block's duration where the cluster gives
 * one. Null when the bytes aren't a cluster with blocks.
 */
export function webmClusterEnd(b: Uint8Array): number | null {
  const head = vint(b, 0, true);
  if (head?.value !== CLUSTER) return null;
  const size = vint(b, head.len, false);
  if (!size) return null;
  let at = head.len + size.len;
  const end = size.unknown ? b.length : Math.min(b.length, at + size.value);
  let base: number | null = null;
  let last = -Infinity;
  const uint = (from: number, n: number) => {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 256 + b[from + i];
    return v;
  };
  const block = (from: number, durationMs: number) => {
    const track = vint(b, from, false);
    if (!track || base === null || from + track.len + 2 > b.length) return;
    const rel = ((b[from + track.len] << 24) >> 16) | b[from + track.len + 1];
    last = Math.max(last, base + rel + durationMs);
  };
  while (at < end) {
    const id = vint(b, at, true);
    const len = id && vint(b, at + id.len, false);
    if (!id || !len || len.unknown) break;
    const body = at + id.len + len.len;
    // An element cut short (a slice that ends inside it) says nothing.
    if (body + len.value > end) break;
    if (id.value === TIMESTAMP) base = uint(body, len.value);
    else if (id.value === SIMPLE_BLOCK) block(body, 0);
    else if (id.value === BLOCK_GROUP) {
      let blockAt = -1;
      let duration = 0;
      for (let c = body; c < body + len.value;) {
        const cid = vint(b, c, true);
        const clen = cid && vint(b, c + cid.len, false);
        if (!cid || !clen) break;
        const cbody = c + cid.len + clen.len;
        if (cid.value === BLOCK) blockAt = cbody;
        else if (cid.value === BLOCK_DURATION) duration = uint(cbody, clen.value);
        c = cbody + clen.value;
      }
      if (blockAt >= 0) block(blockAt, duration);
    }
    at = body + len.value;
  }
  return last === -Infinity ? null : last / 1000;
}
