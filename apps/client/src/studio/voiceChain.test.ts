// Voice chain order per preset, loudness normalising, and the noise gate processor
// run on synthetic input in Node.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { runInNewContext } from "node:vm";
import { afterEach, describe, expect, test } from "vitest";
import type { AudioSettings } from "../record/studioDb";
import { buildVoiceChain, loadGateWorklet, normalizeLoudness } from "./voiceChain";

// A context that records what it makes: each node's kind and settings and where it connects.
class FakeNode {
  next: FakeNode[] = [];
  constructor(public kind: string, public props: Record<string, unknown> = {}) {}
  connect(n: FakeNode) {
    this.next.push(n);
    return n;
  }
}
const param = () => ({ value: 0 });
function fakeContext(worklet?: { addModule(url: string): Promise<void> }) {
  return {
    audioWorklet: worklet,
    createGain: () => Object.assign(new FakeNode("gain"), { gain: { value: 1 } }),
    createBiquadFilter: () =>
      Object.assign(new FakeNode("filter"), { type: "lowpass", frequency: param(), gain: param(), Q: { value: 1 } }),
    createDynamicsCompressor: () =>
      Object.assign(new FakeNode("compressor"), {
        threshold: param(),
        ratio: param(),
        knee: param(),
        attack: param(),
        release: param(),
      }),
  };
}
(globalThis as Record<string, unknown>).AudioWorkletNode = class extends FakeNode {
  constructor(_ctx: unknown, name: string, opts: unknown) {
    super("worklet", { name, opts });
  }
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function describeNode(n: any): string {
  if (n.kind === "filter") {
    const extra = [n.gain.value !== 0 ? `${n.gain.value}dB` : "", n.Q.value !== 1 ? `Q${n.Q.value}` : ""].filter(Boolean);
    return [n.type, n.frequency.value, ...extra].join(" ");
  }
  if (n.kind === "compressor")
    return `compressor ${n.threshold.value}/${n.ratio.value}/${n.knee.value}/${n.attack.value}/${n.release.value}`;
  if (n.kind === "gain") return `gain ${n.gain.value.toFixed(3)}`;
  if (n.kind === "worklet") return `gate ${JSON.stringify(n.props.opts)}`;
  return n.kind;
}

const LIMIT = "compressor -1.5/20/0/0.002/0.08";
const GATE = 'gate {"parameterData":{"threshold":0.012,"reduction":0.18}}';

describe("buildVoiceChain", () => {
  const cases: [AudioSettings["preset"], boolean, boolean, string[]][] = [
    ["off", false, false, ["gain 1.000"]],
    ["off", true, true, [GATE, "highpass 100", "lowpass 12000"]],
    ["off", true, false, ["highpass 100", "lowpass 12000"]],
    ["off", false, true, ["gain 1.000"]],
    ["natural", false, false, ["highpass 80 Q0.7", "peaking 3500 2dB Q0.9", "compressor -24/2.5/10/0.01/0.2", "gain 1.413", LIMIT]],
    [
      "broadcast",
      false,
      false,
      [
        "highpass 90 Q0.7",
        "lowshelf 160 2dB",
        "peaking 320 -2.5dB",
        "peaking 3500 3dB Q0.8",
        "highshelf 10000 2dB",
        "compressor -28/4/6/0.005/0.15",
        "gain 1.995",
        LIMIT,
      ],
    ],
    [
      "warm",
      true,
      true,
      [GATE, "highpass 100", "lowpass 12000", "highpass 70 Q0.7", "lowshelf 220 3dB", "highshelf 8000 -2dB", "compressor -22/3/10/0.012/0.25", "gain 1.413", LIMIT],
    ],
  ];
  test.each(cases)("%s, denoise %s, gate loaded %s", (preset, denoise, gate, want) => {
    const ctx = fakeContext();
    const chain = buildVoiceChain(ctx as unknown as BaseAudioContext, { preset, denoise, normalize: false }, gate);
    expect(chain.nodes.map(describeNode)).toEqual(want);
    expect(chain.input).toBe(chain.nodes[0]);
    expect(chain.output).toBe(chain.nodes[chain.nodes.length - 1]);
    // Each node feeds exactly the next one.
    chain.nodes.forEach((n, k) => expect((n as unknown as FakeNode).next).toEqual(k + 1 < chain.nodes.length ? [chain.nodes[k + 1]] : []));
  });
  test("a Q the table leaves out keeps the platform's default", () => {
    const chain = buildVoiceChain(fakeContext() as unknown as BaseAudioContext, { preset: "broadcast", denoise: false, normalize: false }, false);
    expect((chain.nodes[1] as BiquadFilterNode).Q.value).toBe(1);
    expect((chain.nodes[4] as BiquadFilterNode).Q.value).toBe(1);
  });
});

describe("loadGateWorklet", () => {
  test("answers once per context: loaded, failed, or no worklets", async () => {
    const urls: string[] = [];
    const good = fakeContext({ addModule: async (u) => void urls.push(u) });
    const bad = fakeContext({ addModule: async () => Promise.reject(new Error("404")) });
    const none = fakeContext();
    const as = (c: unknown) => c as BaseAudioContext;
    expect(await loadGateWorklet(as(good))).toBe(true);
    expect(await loadGateWorklet(as(good))).toBe(true);
    expect(urls).toEqual(["/voice/fx-worklet.js"]);
    expect(await loadGateWorklet(as(bad))).toBe(false);
    expect(await loadGateWorklet(as(none))).toBe(false);
  });
});

function buffer(...channels: number[][]): AudioBuffer {
  const data = channels.map((c) => Float32Array.from(c));
  return { numberOfChannels: data.length, length: data[0].length, getChannelData: (c: number) => data[c] } as unknown as AudioBuffer;
}
const samples = (b: AudioBuffer) => Array.from({ length: b.numberOfChannels }, (_, c) => Array.from(b.getChannelData(c)));

describe("normalizeLoudness", () => {
  const target = Math.pow(10, -16 / 20); // ≈ 0.1585
  const sine = (amp: number, n = 4800) => Array.from({ length: n }, (_, i) => amp * Math.sin((2 * Math.PI * 220 * i) / 48000));
  const rmsOver = (xs: number[]) => {
    const loud = xs.filter((x) => Math.abs(x) > 0.003);
    return Math.sqrt(loud.reduce((s, x) => s + x * x, 0) / loud.length);
  };
  test("a quiet voice is raised to the target loudness", () => {
    const b = buffer(sine(0.05), sine(0.05));
    normalizeLoudness(b);
    const [l, r] = samples(b);
    expect(l[7] / sine(0.05)[7]).toBeCloseTo(target / rmsOver(sine(0.05)), 4);
    expect(r).toEqual(l);
  });
  test("a quiet voice with one loud click stops where the peak reaches 0.89", () => {
    const xs = sine(0.05);
    xs[100] = 0.8;
    const b = buffer(xs);
    normalizeLoudness(b);
    const out = samples(b)[0];
    expect(Math.max(...out.map(Math.abs))).toBeCloseTo(0.89, 5);
    expect(out[200] / xs[200]).toBeCloseTo(0.89 / 0.8, 5);
  });
  test("silence-level buffers, empty buffers and a voice within 2 % of the target are left alone", () => {
    const cases = [sine(0.0029), new Array(480).fill(0), sine(target * Math.SQRT2 * 1.015)];
    for (const xs of cases) {
      const b = buffer(xs);
      normalizeLoudness(b);
      expect(samples(b)[0]).toEqual(Array.from(Float32Array.from(xs)));
    }
  });
  test("quiet samples don't lower the loudness: pauses between words change nothing", () => {
    const voice = sine(0.05);
    const withPause = [...voice, ...new Array(48000).fill(0.001)];
    const a = buffer(voice);
    const b = buffer(withPause);
    normalizeLoudness(a);
    normalizeLoudness(b);
    expect(samples(b)[0].slice(0, voice.length)).toEqual(samples(a)[0]);
  });
  test("a louder target gives a larger gain", () => {
    const a = buffer(sine(0.05));
    const b = buffer(sine(0.05));
    normalizeLoudness(a, -20);
    normalizeLoudness(b, -14);
    const base = rmsOver(sine(0.05));
    expect(samples(a)[0][7] / sine(0.05)[7]).toBeCloseTo(Math.pow(10, -1) / base, 4);
    expect(samples(b)[0][7] / sine(0.05)[7]).toBeCloseTo(Math.pow(10, -14 / 20) / base, 4);
  });
});

// ---- the gate processor, loaded from the worklet file as the audio thread would ----

type Processor = { process(i: Float32Array[][], o: Float32Array[][], p: Record<string, Float32Array>): boolean };
let registered: Record<string, new () => Processor> = {};
function loadGate(sr: number): new () => Processor {
  registered = {};
  const code = readFileSync(join(__dirname, "../../static/voice/fx-worklet.js"), "utf8");
  runInNewContext(code, {
    sampleRate: sr,
    Math,
    AudioWorkletProcessor: class {},
    registerProcessor: (name: string, cls: new () => Processor) => (registered[name] = cls),
  });
  return registered["norvela-gate"];
}
afterEach(() => (registered = {}));

const SR = 48000;
const BLOCK = 128;
const params = { threshold: new Float32Array([0.012]), reduction: new Float32Array([0.18]) };

/** Runs a mono signal through the gate in 128-sample blocks; returns the gain applied to each sample. */
function gainTrace(signal: Float32Array, outChannels = 1): { gains: Float32Array; outs: Float32Array[] } {
  const Gate = loadGate(SR);
  const gate = new Gate();
  const gains = new Float32Array(signal.length);
  const outs = Array.from({ length: outChannels }, () => new Float32Array(signal.length));
  for (let at = 0; at < signal.length; at += BLOCK) {
    const input = [signal.slice(at, at + BLOCK)];
    const output = outs.map(() => new Float32Array(BLOCK));
    expect(gate.process([input], [output], params)).toBe(true);
    output.forEach((o, c) => outs[c].set(o.subarray(0, Math.min(BLOCK, signal.length - at)), at));
  }
  // The input is a constant 0.5 during a word, so gain = output / 0.5 there; in silence read the state by probing.
  for (let i = 0; i < signal.length; i++) gains[i] = signal[i] !== 0 ? outs[0][i] / signal[i] : NaN;
  return { gains, outs };
}

describe("noise gate processor", () => {
  test("registers as norvela-gate and keeps running on a missing or empty input", () => {
    const Gate = loadGate(SR);
    const g = new Gate();
    const out = [new Float32Array(BLOCK).fill(7)];
    expect(g.process([], [out], params)).toBe(true);
    expect(g.process([[]], [out], params)).toBe(true);
    expect(out[0].every((x) => x === 7)).toBe(true);
  });

  test("holds full gain for 180 ms after a word, falls towards 0.18 over 150 ms, and reopens within a few ms", () => {
    // 0.3 s of a word, 2 s of faint room noise (below the threshold), then the next word.
    const word = 0.3 * SR;
    const gap = 2.0 * SR;
    const signal = new Float32Array(word + gap + 0.1 * SR);
    signal.fill(0.5, 0, word);
    signal.fill(0.002, word, word + gap);
    signal.fill(0.5, word + gap);
    const { gains } = gainTrace(signal);
    // The envelope needs a while (release 120 ms) to drop under the threshold after the word.
    const envDrop = 0.12 * Math.log((0.5 - 0.002) / (0.012 - 0.002));
    const closeAt = word + Math.round((envDrop + 0.18) * SR);
    expect(gains[word - 1]).toBeCloseTo(1, 3);
    expect(gains[closeAt - 0.02 * SR]).toBeCloseTo(1, 3); // still held
    // One time constant after the hold ends, the gain is a 1/e of the way from 1 to the floor left.
    const tau = closeAt + 0.15 * SR;
    const expected = 0.18 + (1 - 0.18) * Math.exp(-1);
    expect(gains[tau]).toBeGreaterThan(expected - 0.03);
    expect(gains[tau]).toBeLessThan(expected + 0.03);
    expect(gains[word + gap - 1]).toBeCloseTo(0.18, 2);
    // The next word: 6 ms time constant, nearly open within 30 ms.
    const reopen = word + gap;
    expect(gains[reopen + 0.006 * SR]).toBeGreaterThan(0.5);
    expect(gains[reopen + 0.03 * SR]).toBeGreaterThan(0.98);
  });

  test("a mono input feeding a stereo output is copied to both channels", () => {
    const signal = new Float32Array(4 * BLOCK).map((_, i) => Math.sin(i / 5) * 0.4);
    const { outs } = gainTrace(signal, 2);
    expect(Array.from(outs[1])).toEqual(Array.from(outs[0]));
    expect(outs[0].some((x) => x !== 0)).toBe(true);
  });
});
