// The mono 16-bit PCM WAV writer for every voice's sound.

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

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
  // `| 0` truncates towards zero and turns NaN into 0.
  const pcm = (s: number) => (s >= 1 ? 32767 : s <= -1 ? -32767 : (s * 32767) | 0);
  if (LITTLE_ENDIAN) {
    // An hour of speech is 86 million samples: write them through a typed view.
    const out = new Int16Array(buffer, 44, count);
    for (let i = 0; i < count; i++) out[i] = pcm(samples[i]);
  } else {
    for (let i = 0; i < count; i++) view.setInt16(44 + 2 * i, pcm(samples[i]), true);
  }
  return new Blob([buffer], { type: "audio/wav" });
}
