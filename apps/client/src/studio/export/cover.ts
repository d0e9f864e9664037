// Scales a decoded 4:2:0 picture into a box of the frame as the compositor's "cover"
// drawing places it (and as the canvas scales, between the nearest samples), without
// leaving the planes: for a picture drawn small over another
// (the camera's bubble, a B-roll clip in the corner), turning all of it into RGB for the
// canvas cost more than the rest of the frame.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** 4:2:0 planes (Y, then U and V at half size each way, rounded up) in `data` where `layout` says. */
export interface PlanarPicture {
  data: Uint8Array;
  width: number;
  height: number;
  layout: PlaneLayout[];
}

/** A picture's planes scaled to cover `cover` of the frame, over `rect`: that place grown to even pixels. */
export interface Face extends PlanarPicture {
  rect: Box;
  cover: Box;
}

/** The smallest box on even pixels holding `r`, so its colour planes line up with the frame's. */
export function evenBox(r: Box): Box {
  const x = r.x & ~1;
  const y = r.y & ~1;
  return { x, y, w: ((r.x + r.w + 1) & ~1) - x, h: ((r.y + r.h + 1) & ~1) - y };
}

/**
 * Where each of n output samples is taken from in a row of `size` source samples: sample c
 * covers the source from from(c) to from(c + 1), and is read at that span's middle,
 * between the two nearest source samples (`at` and the next), `frac` of the way. This is
 * how the canvas draws a picture scaled at its usual smoothing.
 */
interface Taps {
  at: Int32Array;
  next: Int32Array;
  /** In 256ths, so a sample is worked out in whole numbers. */
  frac: Int32Array;
}

function taps(n: number, from: (c: number) => number, size: number): Taps {
  const at = new Int32Array(n);
  const next = new Int32Array(n);
  const frac = new Int32Array(n);
  for (let c = 0; c < n; c++) {
    const u = Math.max(0, Math.min(size - 1, (from(c) + from(c + 1)) / 2 - 0.5));
    at[c] = Math.floor(u);
    next[c] = Math.min(size - 1, at[c] + 1);
    frac[c] = Math.round((u - at[c]) * 256);
  }
  return { at, next, frac };
}

/** Scales one plane, each output sample read from the four source samples round it (see Taps). */
function scalePlane(
  src: Uint8Array,
  offset: number,
  stride: number,
  cols: Taps,
  rows: Taps,
  out: Uint8Array,
  outOffset: number,
): void {
  const w = cols.at.length;
  const h = rows.at.length;
  for (let r = 0; r < h; r++) {
    const top = offset + rows.at[r] * stride;
    const bottom = offset + rows.next[r] * stride;
    const fy = rows.frac[r];
    const to = outOffset + r * w;
    for (let c = 0; c < w; c++) {
      const x0 = cols.at[c];
      const x1 = cols.next[c];
      const fx = cols.frac[c];
      const a = (src[top + x0] << 8) + (src[top + x1] - src[top + x0]) * fx;
      const b = (src[bottom + x0] << 8) + (src[bottom + x1] - src[bottom + x0]) * fx;
      out[to + c] = ((a << 8) + (b - a) * fy + 32768) >> 16;
    }
  }
}

/**
 * The picture scaled to cover `rect` of the frame (its middle kept, as the compositor's
 * "cover" drawing keeps it). The result spans `evenBox(rect)`; samples of that box outside
 * `rect` carry on the mapping.
 */
export function coverPlanes(src: PlanarPicture, rect: Box): Face {
  const box = evenBox(rect);
  const { width: cw, height: ch } = src;
  const scale = Math.max(rect.w / cw, rect.h / ch);
  const sx = (cw - rect.w / scale) / 2;
  const sy = (ch - rect.h / scale) / 2;
  // Source position (in luma samples) of frame position x or y.
  const atX = (x: number) => sx + (x - rect.x) / scale;
  const atY = (y: number) => sy + (y - rect.y) / scale;
  const [cwC, chC] = [box.w >> 1, box.h >> 1];
  const ySize = box.w * box.h;
  const cSize = cwC * chC;
  const data = new Uint8Array(ySize + 2 * cSize);
  const layout: PlaneLayout[] = [
    { offset: 0, stride: box.w },
    { offset: ySize, stride: cwC },
    { offset: ySize + cSize, stride: cwC },
  ];
  const [py, pu, pv] = src.layout;
  scalePlane(
    src.data,
    py.offset,
    py.stride,
    taps(box.w, (c) => atX(box.x + c), cw),
    taps(box.h, (r) => atY(box.y + r), ch),
    data,
    0,
  );
  // Each colour sample covers 2 × 2 luma samples, in the source as in the frame.
  const cols = taps(cwC, (c) => atX(box.x + 2 * c) / 2, (cw + 1) >> 1);
  const rows = taps(chC, (r) => atY(box.y + 2 * r) / 2, (ch + 1) >> 1);
  scalePlane(src.data, pu.offset, pu.stride, cols, rows, data, ySize);
  scalePlane(src.data, pv.offset, pv.stride, cols, rows, data, ySize + cSize);
  return { data, width: box.w, height: box.h, layout, rect: box, cover: { ...rect } };
}
