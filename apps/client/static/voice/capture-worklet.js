// Cuts the microphone into 100 ms frames on the audio rendering thread and
// posts each one to the page, which hands it on to the speech worker.
class CaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frameSize = Math.round(sampleRate / 10);
    this.frame = new Float32Array(this.frameSize);
    this.fill = 0;
  }

  process(inputs) {
    const input = inputs[0];
    const channel = input && input[0];
    if (!channel) return true;
    let at = 0;
    while (at < channel.length) {
      const take = Math.min(channel.length - at, this.frameSize - this.fill);
      this.frame.set(channel.subarray(at, at + take), this.fill);
      this.fill += take;
      at += take;
      if (this.fill === this.frameSize) {
        const full = this.frame;
        this.port.postMessage(full, [full.buffer]);
        this.frame = new Float32Array(this.frameSize);
        this.fill = 0;
      }
    }
    return true;
  }
}

registerProcessor("norvela-capture", CaptureProcessor);
