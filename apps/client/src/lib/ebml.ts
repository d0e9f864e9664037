// EBML variable-length numbers, as WebM's element ids and sizes are written.

export interface Vint {
  value: number;
  len: number;
  unknown: boolean;
}

/** An element's id (marker kept) or size (marker dropped) at `at`; null past the end or on a zero byte. */
export function vint(b: Uint8Array, at: number, id: boolean): Vint | null {
  if (at >= b.length || b[at] === 0) return null;
  const first = b[at];
  const len = Math.clz32(first) - 23;
  if (at + len > b.length) return null;
  const mask = 0xff >> len;
  let value = id ? first : first & mask;
  let unknown = (first & mask) === mask;
  for (let i = 1; i < len; i++) {
    value = value * 256 + b[at + i];
    if (b[at + i] !== 0xff) unknown = false;
  }
  return { value, len, unknown: !id && unknown };
}
