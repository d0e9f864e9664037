// Sound presets of an edit: the voice chain of audio nodes (gate, clean-up filters,
// equaliser, compressor, make-up gain, limiter) and loudness normalising of a mix.
import type { AudioPreset, AudioSettings } from "../record/studioDb";

export const AUDIO_PRESET_LABELS: Readonly<Record<AudioPreset, { label: string; hint: string }>> = Object.freeze({
  off: { label: "Original", hint: "Exactly as recorded" },
  natural: { label: "Natural", hint: "Clearer, a little more even" },
  broadcast: { label: "Broadcast", hint: "Punchy, radio-style voice" },
  warm: { label: "Warm", hint: "Fuller and softer" },
});

export interface EqBand {
  type: BiquadFilterType;
  frequency: number;
  gain?: number;
  Q?: number;
}

export interface CompressorSettings {
  threshold: number;
  ratio: number;
  knee: number;
  attack: number;
  release: number;
}

export interface PresetChain {
  eq: EqBand[];
  compressor: CompressorSettings | null;
  /** Make-up gain in dB. */
  makeup: number;
  limiter: boolean;
}

export const PRESET_CHAINS: Readonly<Record<AudioPreset, PresetChain>> = {
  off: { eq: [], compressor: null, makeup: 0, limiter: false },
  natural: {
    eq: [
      { type: "highpass", frequency: 80, Q: 0.7 },
      { type: "peaking", frequency: 3500, gain: 2, Q: 0.9 },
    ],
    compressor: { threshold: -24, ratio: 2.5, knee: 10, attack: 0.01, release: 0.2 },
    makeup: 3,
    limiter: true,
  },
  broadcast: {
    eq: [
      { type: "highpass", frequency: 90, Q: 0.7 },
      { type: "lowshelf", frequency: 160, gain: 2 },
      { type: "peaking", frequency: 320, gain: -2.5, Q: 1 },
      { type: "peaking", frequency: 3500, gain: 3, Q: 0.8 },
      { type: "highshelf", frequency: 10000, gain: 2 },
    ],
    compressor: { threshold: -28, ratio: 4, knee: 6, attack: 0.005, release: 0.15 },
    makeup: 6,
    limiter: true,
  },
  warm: {
    eq: [
      { type: "highpass", frequency: 70, Q: 0.7 },
      { type: "lowshelf", frequency: 220, gain: 3 },
      { type: "highshelf", frequency: 8000, gain: -2 },
    ],
    compressor: { threshold: -22, ratio: 3, knee: 10, attack: 0.012, release: 0.25 },
    makeup: 3,
    limiter: true,
  },
};

export const LIMITER: Readonly<CompressorSettings> = { threshold: -1.5, knee: 0, ratio: 20, attack: 0.002, release: 0.08 };

export const GATE_MODULE = "/voice/fx-worklet.js";
export const GATE_PROCESSOR = "norvela-gate";
export const GATE_DEFAULTS = Object.freeze({ threshold: 0.012, reduction: 0.18 });

export interface VoiceChain {
  input: AudioNode;
  output: AudioNode;
  nodes: AudioNode[];
}

// One answer per context; a context that goes away takes its answer with it.
const gateLoads = new WeakMap<BaseAudioContext, Promise<boolean>>();

export function loadGateWorklet(ctx: BaseAudioContext): Promise<boolean> {
  let pending = gateLoads.get(ctx);
  if (!pending) {
    const worklet = (ctx as { audioWorklet?: AudioWorklet }).audioWorklet;
    pending = worklet
      ? worklet.addModule(GATE_MODULE).then(
          () => true,
          () => false,
        )
      : Promise.resolve(false);
    gateLoads.set(ctx, pending);
  }
  return pending;
}

function filter(ctx: BaseAudioContext, band: EqBand): BiquadFilterNode {
  const f = ctx.createBiquadFilter();
  f.type = band.type;
  f.frequency.value = band.frequency;
  if (band.gain !== undefined) f.gain.value = band.gain;
  if (band.Q !== undefined) f.Q.value = band.Q;
  return f;
}

function compressor(ctx: BaseAudioContext, c: CompressorSettings): DynamicsCompressorNode {
  const node = ctx.createDynamicsCompressor();
  node.threshold.value = c.threshold;
  node.ratio.value = c.ratio;
  node.knee.value = c.knee;
  node.attack.value = c.attack;
  node.release.value = c.release;
  return node;
}

export function buildVoiceChain(ctx: BaseAudioContext, settings: AudioSettings, gateLoaded: boolean): VoiceChain {
  const preset = PRESET_CHAINS[settings.preset] ?? PRESET_CHAINS.off;
  const nodes: AudioNode[] = [];
  if (settings.denoise && gateLoaded) {
    nodes.push(
      new AudioWorkletNode(ctx, GATE_PROCESSOR, {
        parameterData: { threshold: GATE_DEFAULTS.threshold, reduction: GATE_DEFAULTS.reduction },
      }),
    );
  }
  if (settings.denoise) {
    nodes.push(filter(ctx, { type: "highpass", frequency: 100 }), filter(ctx, { type: "lowpass", frequency: 12000 }));
  }
  for (const band of preset.eq) nodes.push(filter(ctx, band));
  if (preset.compressor) nodes.push(compressor(ctx, preset.compressor));
  if (preset.makeup !== 0) {
    const g = ctx.createGain();
    g.gain.value = Math.pow(10, preset.makeup / 20);
    nodes.push(g);
  }
  if (preset.limiter) nodes.push(compressor(ctx, LIMITER));
  if (nodes.length === 0) nodes.push(ctx.createGain());
  for (let k = 0; k + 1 < nodes.length; k++) nodes[k].connect(nodes[k + 1]);
  return { input: nodes[0], output: nodes[nodes.length - 1], nodes };
}

/** Quiet samples (room tone, pauses) are left out of the loudness so they don't pull it down. */
const QUIET = 0.003;
const PEAK_CEILING = 0.89;

/** The loudness figures of a mix; a mix rendered in pieces adds each piece to the same figures. */
export interface LoudnessStats {
  peak: number;
  sum: number;
  count: number;
}

export const emptyLoudness = (): LoudnessStats => ({ peak: 0, sum: 0, count: 0 });

/** Adds the samples of every channel to `stats`. */
export function measureLoudness(channels: readonly Float32Array[], stats: LoudnessStats): LoudnessStats {
  let { peak, sum, count } = stats;
  for (const data of channels) {
    for (let i = 0; i < data.length; i++) {
      const a = Math.abs(data[i]);
      if (a > peak) peak = a;
      if (a > QUIET) {
        sum += data[i] * data[i];
        count++;
      }
    }
  }
  stats.peak = peak;
  stats.sum = sum;
  stats.count = count;
  return stats;
}

/** The gain that brings a mix with these figures to the target: 1 when nothing is to change. */
export function loudnessGain(stats: LoudnessStats, target = -16): number {
  const { peak, sum, count } = stats;
  if (count === 0 || peak === 0) return 1;
  const rms = Math.sqrt(sum / count);
  const gain = Math.min(Math.pow(10, target / 20) / rms, PEAK_CEILING / peak);
  return Math.abs(gain - 1) < 0.02 ? 1 : gain;
}

export function normalizeLoudness(buffer: AudioBuffer, target = -16): void {
  const channels: Float32Array[] = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
  const gain = loudnessGain(measureLoudness(channels, emptyLoudness()), target);
  if (gain === 1) return;
  for (const data of channels) for (let i = 0; i < data.length; i++) data[i] *= gain;
}
