// The noise gate "norvela-gate": turns room noise down (never off) while the speaker
// is silent; opens fast and closes slowly so word endings are kept.
class GateProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [
      { name: "threshold", defaultValue: 0.012, minValue: 0, maxValue: 1, automationRate: "k-rate" },
      { name: "reduction", defaultValue: 0.18, minValue: 0, maxValue: 1, automationRate: "k-rate" },
    ];
  }

  constructor() {
    super();
    const sr = sampleRate;
    this.env = 0;
    this.gain = 1;
    this.hold = 0;
    this.attack = Math.exp(-1 / (sr * 0.004));
    this.release = Math.exp(-1 / (sr * 0.12));
    this.gainUp = Math.exp(-1 / (sr * 0.006));
    this.gainDown = Math.exp(-1 / (sr * 0.15));
    this.holdSamples = Math.round(sr * 0.18);
  }

  process(inputs, outputs, parameters) {
    const input = inputs[0];
    const output = outputs[0];
    if (!input || input.length === 0) return true;
    const threshold = parameters.threshold[0];
    const floor = parameters.reduction[0];
    const n = input[0].length;
    for (let i = 0; i < n; i++) {
      let peak = 0;
      for (let c = 0; c < input.length; c++) {
        const a = Math.abs(input[c][i]);
        if (a > peak) peak = a;
      }
      const k = peak > this.env ? this.attack : this.release;
      this.env = k * this.env + (1 - k) * peak;
      if (this.env > threshold) this.hold = this.holdSamples;
      else if (this.hold > 0) this.hold -= 1;
      const target = this.hold > 0 ? 1 : floor;
      const g = target > this.gain ? this.gainUp : this.gainDown;
      this.gain = g * this.gain + (1 - g) * target;
      for (let c = 0; c < output.length; c++) {
        const src = c < input.length ? input[c] : input[0];
        output[c][i] = src[i] * this.gain;
      }
    }
    return true;
  }
}

registerProcessor("norvela-gate", GateProcessor);
