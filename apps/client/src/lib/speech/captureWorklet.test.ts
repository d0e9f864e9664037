// The capture processor in static/voice/capture-worklet.js, run outside the
// audio thread with the few globals a worklet scope gives it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";

const SOURCE = readFileSync(join(__dirname, "../../../static/voice/capture-worklet.js"), "utf8");

interface Processor {
  port: { postMessage(data: Float32Array, transfer: Transferable[]): void };
  process(inputs: Float32Array[][]): boolean;
}

function load(sampleRate: number) {
  const registered: Record<string, new () => Processor> = {};
  const posted: { data: Float32Array; transfer: Transferable[] }[] = [];
  class AudioWorkletProcessor {
    port = { postMessage: (data: Float32Array, transfer: Transferable[]) => posted.push({ data, transfer }) };
  }
  new Function("AudioWorkletProcessor", "registerProcessor", "sampleRate", SOURCE)(
    AudioWorkletProcessor,
    (name: string, cls: new () => Processor) => (registered[name] = cls),
    sampleRate,
  );
  const Capture = registered["norvela-capture"];
  expect(Capture).toBeDefined();
  return { processor: new Capture(), posted };
}

function quantum(start: number, n = 128) {
  return Float32Array.from({ length: n }, (_, i) => (start + i) / 100_000);
}

test.each([
  [16000, 1600],
  [48000, 4800],
  [44100, 4410],
])("at %s Hz every frame holds %s samples, in order, with nothing lost between frames", (rate, size) => {
  const { processor, posted } = load(rate);
  let fed = 0;
  while (fed < size * 3 + 50) {
    expect(processor.process([[quantum(fed)]])).toBe(true);
    fed += 128;
  }
  expect(posted).toHaveLength(3);
  posted.forEach(({ data, transfer }, k) => {
    expect(data.length).toBe(size);
    expect(transfer).toEqual([data.buffer]);
    expect(data[0]).toBeCloseTo((k * size) / 100_000, 6);
    expect(data[size - 1]).toBeCloseTo(((k + 1) * size - 1) / 100_000, 6);
  });
});

test("no input does nothing and keeps the processor alive", () => {
  const { processor, posted } = load(16000);
  expect(processor.process([])).toBe(true);
  expect(processor.process([[]])).toBe(true);
  expect(posted).toHaveLength(0);
});
