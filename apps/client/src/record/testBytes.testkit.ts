// Seeded filler bytes for crew transfer tests, the same on every run and in every runtime.

/** `n` bytes from an xorshift sequence started at `seed`. */
export function patternBytes(n: number, seed: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}
