// Seeded stand-ins for two devices hearing one room: speech-like bursts of
// noise with pauses, each device with its own noise and hiss. Tests and the
// alignment benchmark use them.

import { rng } from "../../e2e/rng";

/** Loudness over room time: piecewise constant bursts and pauses. */
export interface RoomSound {
  seconds: number;
  starts: Float64Array;
  amps: Float64Array;
}

export function roomSound(seed: number, seconds: number): RoomSound {
  const next = rng(seed);
  const starts: number[] = [];
  const amps: number[] = [];
  for (let t = 0; t < seconds; ) {
    starts.push(t);
    // Roughly a third pauses, the rest syllables of varying loudness.
    amps.push(next() < 0.3 ? 0 : 0.05 + 0.6 * next());
    t += 0.04 + 0.4 * next();
  }
  return { seconds, starts: Float64Array.from(starts), amps: Float64Array.from(amps) };
}

/**
 * What a device hears from room time `from` for `seconds` at `rate`:
 * sample j is the room at time from + j / rate (silence outside the room).
 */
export function hear(room: RoomSound, from: number, seconds: number, rate: number, seed: number): Float32Array {
  const next = rng(seed);
  const n = Math.round(seconds * rate);
  const out = new Float32Array(n);
  let seg = 0;
  for (let j = 0; j < n; j++) {
    const t = from + j / rate;
    let amp = 0;
    if (t >= 0 && t < room.seconds) {
      while (seg + 1 < room.starts.length && room.starts[seg + 1] <= t) seg++;
      amp = room.amps[seg];
    }
    out[j] = amp * (next() * 2 - 1) + 0.003 * (next() * 2 - 1);
  }
  return out;
}

/** Clicks at a fixed period: a sound whose envelope repeats exactly. */
export function clickTrain(seconds: number, rate: number, period: number, phase: number): Float32Array {
  const out = new Float32Array(Math.round(seconds * rate));
  const width = Math.round(0.01 * rate);
  for (let t = phase; t < seconds; t += period) {
    const at = Math.round(t * rate);
    for (let j = at; j < Math.min(out.length, at + width); j++) out[j] = 0.8;
  }
  return out;
}
