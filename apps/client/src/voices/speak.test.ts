import { dictionary } from "cmu-pronouncing-dictionary";
import { describe, expect, test } from "vitest";
import { DownloadProgress } from "./model";
import { textToPhonemes } from "./phonemes";
import { makeLookup } from "./pronunciations";
import { makeSpeaker, PAUSE_SAMPLES, type SpeakerParts } from "./speak";
import { styleRow } from "./style";
import type { ProgressReport } from "./voices";

const lookup = makeLookup(dictionary);

/** A model that answers each phoneme string with as many samples as it has characters, all 0.5. */
function parts(over: Partial<SpeakerParts> = {}) {
  const spoken: { phonemes: string; speed: number }[] = [];
  const base: SpeakerParts = {
    loadModel: async () => ({
      async speak(phonemes, _style, speed) {
        spoken.push({ phonemes, speed });
        return new Float32Array(phonemes.length).fill(0.5);
      },
    }),
    loadLookup: async () => lookup,
    loadStyle: async () => new Float32Array(512 * 256),
    ...over,
  };
  return { spoken, parts: base };
}

describe("speaking", () => {
  test("empty text speaks nothing and ends with Done", async () => {
    const { parts: p, spoken } = parts();
    const reports: ProgressReport[] = [];
    const out = await makeSpeaker(p)("   ", "af_heart", 1, (r) => reports.push(r));
    expect(out.rate).toBe(24_000);
    expect(out.samples).toHaveLength(0);
    expect(spoken).toEqual([]);
    expect(reports).toEqual([{ label: "Done", fraction: 1 }]);
  });

  test("chunks are joined with 6,000 silent samples, at the asked speed, with reports in order", async () => {
    const { parts: p, spoken } = parts();
    const first = "Norvela reads your script. ".repeat(10).trim();
    const second = "The email arrives on time.";
    const reports: ProgressReport[] = [];
    const out = await makeSpeaker(p)(`${first} ${second}`, "bm_george", 1.25, (r) => reports.push(r));
    const a = textToPhonemes(first, lookup);
    const b = textToPhonemes(second, lookup);
    expect(spoken).toEqual([
      { phonemes: a, speed: 1.25 },
      { phonemes: b, speed: 1.25 },
    ]);
    expect(out.samples).toHaveLength(a.length + PAUSE_SAMPLES + b.length);
    expect(out.samples.subarray(a.length, a.length + PAUSE_SAMPLES).every((s) => s === 0)).toBe(true);
    expect(out.samples[a.length - 1]).toBe(0.5);
    expect(out.samples[a.length + PAUSE_SAMPLES]).toBe(0.5);
    expect(reports).toEqual([
      { label: "Speaking part 1 of 2", fraction: 0 },
      { label: "Speaking part 2 of 2", fraction: 0.5 },
      { label: "Done", fraction: 1 },
    ]);
  });

  test("a last chunk without phonemes leaves the pause after the chunk before it", async () => {
    const { parts: p } = parts();
    const words = "Words here. ".repeat(20).trim();
    const out = await makeSpeaker(p)(`${words} ${"@".repeat(20)} ${"#".repeat(270)}.`, "af_bella");
    const a = textToPhonemes(words, lookup);
    expect(out.samples).toHaveLength(a.length + PAUSE_SAMPLES);
    expect(out.samples.subarray(a.length).every((s) => s === 0)).toBe(true);
  });

  test("one chunk reports Speaking; any failed load fails the call", async () => {
    const reports: ProgressReport[] = [];
    await makeSpeaker(parts().parts)("Hi.", "af_heart", 1, (r) => reports.push(r));
    expect(reports[0]).toEqual({ label: "Speaking", fraction: 0 });
    const failing = parts({
      loadStyle: async () => {
        throw new Error("Couldn’t download that voice. Check your connection.");
      },
    });
    await expect(makeSpeaker(failing.parts)("Hi.", "zz_nobody")).rejects.toThrow("Couldn’t download that voice. Check your connection.");
    expect(failing.spoken).toEqual([]);
  });

  test("a stop between chunks ends the call without a result", async () => {
    const controller = new AbortController();
    const { parts: p, spoken } = parts();
    const speak = makeSpeaker({
      ...p,
      loadModel: async () => ({
        async speak(ph, st, sp) {
          controller.abort();
          return (await p.loadModel()).speak(ph, st, sp);
        },
      }),
    });
    const text = "One sentence. ".repeat(40);
    await expect(speak(text, "af_heart", 1, undefined, controller.signal)).rejects.toThrow();
    expect(spoken).toHaveLength(1);
  });
});

describe("style rows", () => {
  const style = Float32Array.from({ length: 512 * 256 }, (_, i) => Math.floor(i / 256));
  test.each([
    [0, 0],
    [2, 0],
    [3, 1],
    [102, 100],
    [511, 509],
    [512, 509],
    [5000, 509],
  ])("%d tokens use row %d", (tokens, row) => {
    const r = styleRow(style, tokens);
    expect(r).toHaveLength(256);
    expect(r.every((v) => v === row)).toBe(true);
  });
});

test("download progress sums every file and shows whole megabytes", () => {
  const p = new DownloadProgress();
  expect(p.update({ status: "initiate", file: "config.json" })).toBeNull();
  expect(p.update({ status: "progress", file: "a.onnx", loaded: 0, total: 0 })).toEqual({
    label: "Downloading the voice model (0 MB, once)",
    fraction: null,
  });
  expect(p.update({ status: "progress", file: "a.onnx", loaded: 40_000_000, total: 86_000_000 })).toEqual({
    label: "Downloading the voice model (86 MB, once)",
    fraction: 40 / 86,
  });
  expect(p.update({ status: "progress", file: "tokenizer.json", loaded: 1_000_000, total: 4_000_000 })).toEqual({
    label: "Downloading the voice model (90 MB, once)",
    fraction: 41 / 90,
  });
  expect(p.update({ status: "done", file: "a.onnx" })).toBeNull();
});
