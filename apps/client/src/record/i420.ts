// Camera pictures in four-byte pixels turned into the I420 planes video encoders take.

/** Four-byte pixels to I420 (BT.601, video range), one chroma sample per 2 × 2 block. */
export function rgbaToI420(
  src: Uint8Array,
  offset: number,
  stride: number,
  width: number,
  height: number,
  bgr: boolean,
  out: Uint8Array,
): void {
  const r0 = bgr ? 2 : 0;
  const b0 = bgr ? 0 : 2;
  const uBase = width * height;
  const vBase = uBase + (width * height) / 4;
  const half = width / 2;
  for (let y = 0; y < height; y++) {
    let p = offset + y * stride;
    let o = y * width;
    for (let x = 0; x < width; x++, p += 4) {
      out[o++] = (66 * src[p + r0] + 129 * src[p + 1] + 25 * src[p + b0] + 4224) >> 8;
    }
  }
  for (let y = 0; y < height; y += 2) {
    const row = offset + y * stride;
    let o = (y / 2) * half;
    for (let x = 0; x < width; x += 2, o++) {
      const a = row + x * 4;
      const b = a + stride;
      const r = (src[a + r0] + src[a + 4 + r0] + src[b + r0] + src[b + 4 + r0]) >> 2;
      const g = (src[a + 1] + src[a + 5] + src[b + 1] + src[b + 5]) >> 2;
      const bl = (src[a + b0] + src[a + 4 + b0] + src[b + b0] + src[b + 4 + b0]) >> 2;
      out[uBase + o] = (-38 * r - 74 * g + 112 * bl + 32896) >> 8;
      out[vBase + o] = (112 * r - 94 * g - 18 * bl + 32896) >> 8;
    }
  }
}
