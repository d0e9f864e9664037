// The mono 16-bit PCM WAV writer for every voice's sound.

/** Samples (nominally −1…1) as a mono 16-bit WAV file; NaN writes silence. */
export function encodeWav(samples: Float32Array | ArrayLike<number>, sampleRate: number): Blob {
  const count = samples.length;
  const buffer = new ArrayBuffer(44 + 2 * count);
  const view = new DataView(buffer);
  const text = (offset: number, s: string) => {
    for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + 2 * count, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * count, true);
  for (let i = 0; i < count; i++) {
    const s = samples[i];
    const clamped = Number.isNaN(s) ? 0 : Math.max(-1, Math.min(1, s));
    view.setInt16(44 + 2 * i, Math.trunc(clamped * 32767), true);
  }
  return new Blob([buffer], { type: "audio/wav" });
}
