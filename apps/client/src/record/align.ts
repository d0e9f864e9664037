// Sound alignment: finds how far a second recording's clock runs ahead of a
// take's by matching the loudness of their sound over time.

export interface SoundAlignment {
  /** The other recording's time that matches take time t is t + offset. */
  offset: number;
  confidence: number;
}

export interface Correlation {
  lag: number;
  score: number;
  runnerUp: number;
}

/** Scales RMS before the log so quiet speech still shapes the envelope. */
export const LOUDNESS_FACTOR = 40;
export const COARSE_MIN_RATE = 8;
export const COARSE_MAX_RATE = 50;
/** Bounds the coarse envelope to about this many frames. */
export const COARSE_FRAME_BUDGET = 24_000;
export const FINE_RATE = 500;
export const MIN_SCORE = 0.35;
export const MIN_MARGIN = 0.05;
/** The fine search looks this many coarse frames either side. */
export const REFINE_WINDOW = 1.5;

const FLAT = 1e-9;

/** Log loudness per frame, mean removed. */
export function envelope(samples: Float32Array, rate: number, frameRate: number): Float64Array {
  const n = Math.floor((samples.length * frameRate) / rate);
  const out = new Float64Array(Math.max(0, n));
  let sum = 0;
  for (let k = 0; k < n; k++) {
    const a = Math.floor((k * rate) / frameRate);
    const b = Math.min(samples.length, Math.floor(((k + 1) * rate) / frameRate));
    let sq = 0;
    for (let j = a; j < b; j++) sq += samples[j] * samples[j];
    const rms = b > a ? Math.sqrt(sq / (b - a)) : 0;
    const v = Math.log(1 + LOUDNESS_FACTOR * rms);
    out[k] = v;
    sum += v;
  }
  const mean = n > 0 ? sum / n : 0;
  for (let k = 0; k < n; k++) out[k] -= mean;
  return out;
}

function prefixSquares(x: Float64Array): Float64Array {
  const p = new Float64Array(x.length + 1);
  for (let k = 0; k < x.length; k++) p[k + 1] = p[k] + x[k] * x[k];
  return p;
}

// Sums of a[k]·b[k+L] for every lag lo..hi, one at a time.
function directDots(a: Float64Array, b: Float64Array, lo: number, hi: number): Float64Array {
  const dots = new Float64Array(hi - lo + 1);
  for (let lag = lo; lag <= hi; lag++) {
    const from = Math.max(0, -lag);
    const to = Math.min(a.length, b.length - lag);
    let s = 0;
    for (let k = from; k < to; k++) s += a[k] * b[k + lag];
    dots[lag - lo] = s;
  }
  return dots;
}

// In-place iterative radix-2 transform; inverse leaves the 1/n scaling to the caller.
function fft(re: Float64Array, im: Float64Array, inverse: boolean): void {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      let t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = ((inverse ? 2 : -2) * Math.PI) / len;
    const half = len >> 1;
    const wr = new Float64Array(half);
    const wi = new Float64Array(half);
    for (let k = 0; k < half; k++) {
      wr[k] = Math.cos(ang * k);
      wi[k] = Math.sin(ang * k);
    }
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < half; k++) {
        const u = i + k;
        const v = u + half;
        const xr = re[v] * wr[k] - im[v] * wi[k];
        const xi = re[v] * wi[k] + im[v] * wr[k];
        re[v] = re[u] - xr;
        im[v] = im[u] - xi;
        re[u] += xr;
        im[u] += xi;
      }
    }
  }
}

// The same sums as directDots through one transform of both signals.
function fftDots(a: Float64Array, b: Float64Array, lo: number, hi: number): Float64Array {
  let m = 1;
  while (m < a.length + b.length) m <<= 1;
  // Both real signals ride in one complex transform: z = a + i·b.
  const re = new Float64Array(m);
  const im = new Float64Array(m);
  re.set(a);
  im.set(b);
  fft(re, im, false);
  // conj(A)·B per bin, with A and B separated from Z.
  const pr = new Float64Array(m);
  const pi = new Float64Array(m);
  for (let k = 0; k < m; k++) {
    const j = (m - k) & (m - 1);
    const ar = (re[k] + re[j]) / 2;
    const ai = (im[k] - im[j]) / 2;
    const br = (im[k] + im[j]) / 2;
    const bi = -(re[k] - re[j]) / 2;
    pr[k] = ar * br + ai * bi;
    pi[k] = ar * bi - ai * br;
  }
  fft(pr, pi, true);
  const dots = new Float64Array(hi - lo + 1);
  for (let lag = lo; lag <= hi; lag++) dots[lag - lo] = pr[((lag % m) + m) % m] / m;
  return dots;
}

/**
 * Normalised correlation of envelope a against envelope b, where lag L pairs
 * a[k] with b[k + L]. Null when no lag has the minimum overlap.
 */
export function correlate(
  a: Float64Array,
  b: Float64Array,
  lo: number,
  hi: number,
  minOverlap: number,
  exclusion: number,
  method: "direct" | "fft" = "direct",
): Correlation | null {
  if (hi < lo) return null;
  const dots = method === "fft" ? fftDots(a, b, lo, hi) : directDots(a, b, lo, hi);
  const pa = prefixSquares(a);
  const pb = prefixSquares(b);
  const scores = new Float64Array(hi - lo + 1).fill(Number.NaN);
  let best = 0;
  let bestScore = -Infinity;
  let found = false;
  for (let lag = lo; lag <= hi; lag++) {
    const from = Math.max(0, -lag);
    const to = Math.min(a.length, b.length - lag);
    if (to - from < minOverlap || to <= from) continue;
    const root = Math.sqrt((pa[to] - pa[from]) * (pb[to + lag] - pb[from + lag]));
    const score = root > FLAT ? dots[lag - lo] / root : 0;
    scores[lag - lo] = score;
    if (!found || score > bestScore) {
      bestScore = score;
      best = lag;
      found = true;
    }
  }
  if (!found) return null;
  let runnerUp = 0;
  for (let lag = lo; lag <= hi; lag++) {
    const s = scores[lag - lo];
    if (Math.abs(lag - best) > exclusion && s > runnerUp) runnerUp = s;
  }
  return { lag: best, score: bestScore, runnerUp };
}

export function alignBySound(
  take: Float32Array,
  takeRate: number,
  other: Float32Array,
  otherRate: number,
): SoundAlignment | null {
  if (!(takeRate > 0) || !(otherRate > 0)) return null;
  const takeSeconds = take.length / takeRate;
  const otherSeconds = other.length / otherRate;
  if (takeSeconds < 1 || otherSeconds < 1) return null;

  const h = Math.max(
    COARSE_MIN_RATE,
    Math.min(COARSE_MAX_RATE, Math.floor(COARSE_FRAME_BUDGET / Math.max(takeSeconds, otherSeconds))),
  );
  const ta = envelope(take, takeRate, h);
  const oa = envelope(other, otherRate, h);
  const y = Math.round(Math.max(1.5 * h, 0.2 * Math.min(ta.length, oa.length)));
  const coarse = correlate(ta, oa, -(ta.length - y), oa.length - y, y, h, "fft");
  if (!coarse || !(coarse.score >= MIN_SCORE) || coarse.score - coarse.runnerUp < MIN_MARGIN) return null;

  const tf = envelope(take, takeRate, FINE_RATE);
  const of = envelope(other, otherRate, FINE_RATE);
  const c = Math.round((coarse.lag / h) * FINE_RATE);
  const w = Math.ceil((REFINE_WINDOW / h) * FINE_RATE);
  const fine = correlate(tf, of, c - w, c + w, FINE_RATE, 4 * w);
  const offset = fine ? fine.lag / FINE_RATE : coarse.lag / h;
  return {
    offset: Math.round(offset * 1000) / 1000 + 0,
    confidence: Math.min(1, Math.round(coarse.score * 100) / 100),
  };
}
