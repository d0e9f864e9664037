// The exporter's WAV writer: 16-bit PCM, every channel of the buffer interleaved.
export function audioBufferToWav(buffer: Pick<AudioBuffer, "numberOfChannels" | "length" | "sampleRate" | "getChannelData">): Blob {
  const c = buffer.numberOfChannels;
  const n = buffer.length;
  const r = buffer.sampleRate;
  const dataBytes = n * c * 2;
  const out = new ArrayBuffer(44 + dataBytes);
  const view = new DataView(out);
  const ascii = (at: number, text: string) => {
    for (let k = 0; k < text.length; k++) view.setUint8(at + k, text.charCodeAt(k));
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, c, true);
  view.setUint32(24, r, true);
  view.setUint32(28, r * c * 2, true);
  view.setUint16(32, c * 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  const samples = new Int16Array(out, 44, n * c);
  for (let k = 0; k < c; k++) {
    const ch = buffer.getChannelData(k);
    // Int16Array stores little-endian on every platform the page runs on, and truncates toward zero.
    for (let i = 0, at = k; i < n; i++, at += c) {
      const s = ch[i];
      samples[at] = s >= 1 ? 32767 : s <= -1 ? -32767 : s * 32767;
    }
  }
  return new Blob([out], { type: "audio/wav" });
}
