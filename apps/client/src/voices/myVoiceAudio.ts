// Preparing a voice recording and cleaning up generated speech: decoding to
// mono at a rate, trimming silence, measuring speech, scaling to a peak.

/** Loudest sample after `normalisePeak`. */
export const PEAK = 0.89;
/** Level a 50 ms window must exceed to count as speech in `speechSeconds`. */
export const SPEECH_RMS = 0.02;

const READ_FAILED = "Norvela couldn’t read that recording. Try again.";

/** Decodes any recording the page can decode, downmixed to mono and resampled to `rate`. */
export async function decodeToMono(file: Blob, rate: number): Promise<Float32Array> {
  let decoded: AudioBuffer;
  try {
    const bytes = await file.arrayBuffer();
    decoded = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
  } catch {
    throw new Error(READ_FAILED);
  }
  const frames = Math.max(1, Math.ceil(decoded.duration * rate));
  const ctx = new OfflineAudioContext(1, frames, rate);
  const source = ctx.createBufferSource();
  source.buffer = decoded;
  source.connect(ctx.destination);
  source.start();
  const rendered = await ctx.startRendering();
  return rendered.getChannelData(0);
}

function windowLength(rate: number): number {
  return Math.max(1, Math.round(rate * 0.05));
}

/** RMS of the window at `start`, over the samples that exist, divided by the full window length. */
function windowRms(samples: Float32Array, start: number, length: number): number {
  const end = Math.min(samples.length, start + length);
  let sum = 0;
  for (let i = start; i < end; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / length);
}

/**
 * Keeps 100 ms before the first voiced 50 ms window and 100 ms after the
 * last one; with no voiced window, at most the last 100 ms.
 */
export function trimSilence(samples: Float32Array, rate: number, threshold = 0.015): Float32Array {
  const w = windowLength(rate);
  const n = samples.length;
  let a = 0;
  while (a < n && windowRms(samples, a, w) <= threshold) a += w;
  if (a >= n) return samples.slice(Math.max(0, n - 2 * w));
  let r = a;
  for (let s = n - w; s > a; s -= w) {
    if (windowRms(samples, s, w) > threshold) {
      r = s;
      break;
    }
  }
  return samples.slice(Math.max(0, a - 2 * w), Math.min(n, r + 3 * w));
}

/** Seconds of speech: 50 ms windows louder than `SPEECH_RMS`. */
export function speechSeconds(samples: Float32Array, rate: number): number {
  const w = windowLength(rate);
  let count = 0;
  for (let s = 0; s < samples.length; s += w) if (windowRms(samples, s, w) > SPEECH_RMS) count++;
  return (count * w) / rate;
}

/** Scales in place so the loudest sample is `PEAK`; silence stays silence. */
export function normalisePeak(samples: Float32Array): Float32Array {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = Math.abs(samples[i]);
    if (v > peak) peak = v;
  }
  if (peak === 0 || !Number.isFinite(peak)) return samples;
  const k = PEAK / peak;
  for (let i = 0; i < samples.length; i++) samples[i] *= k;
  return samples;
}
