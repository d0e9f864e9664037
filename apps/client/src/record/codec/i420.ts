// Camera pictures in four-byte pixels turned into the I420 planes video encoders take.

/** Whether a video frame's pixel format is one of the four-byte layouts read here. */
export function isFourBytePixels(format: string | null | undefined): boolean {
  return format === "RGBA" || format === "RGBX" || format === "BGRA" || format === "BGRX";
}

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

/**
 * A smaller copy of a picture in four-byte pixels, as RGBA for a canvas: each output pixel
 * takes the source pixel nearest its centre.
 */
export function shrinkToRgba(
  src: Uint8Array,
  offset: number,
  stride: number,
  width: number,
  height: number,
  bgr: boolean,
  outWidth: number,
  outHeight: number,
): Uint8ClampedArray<ArrayBuffer> {
  const out = new Uint8ClampedArray(outWidth * outHeight * 4);
  const r0 = bgr ? 2 : 0;
  const b0 = bgr ? 0 : 2;
  let o = 0;
  for (let y = 0; y < outHeight; y++) {
    const row = offset + Math.min(height - 1, Math.floor(((y + 0.5) * height) / outHeight)) * stride;
    for (let x = 0; x < outWidth; x++) {
      const p = row + Math.min(width - 1, Math.floor(((x + 0.5) * width) / outWidth)) * 4;
      out[o++] = src[p + r0];
      out[o++] = src[p + 1];
      out[o++] = src[p + b0];
      out[o++] = 255;
    }
  }
  return out;
}
