import { describe, expect, test } from "vitest";
import type { SpeechWorkerMessage } from "./protocol";
import {
  createWorkerCore,
  recognizerConfig,
  wordTimes,
  type Engine,
  type EngineRecognizer,
  type RecognizerResult,
} from "./workerCore";

// A scripted recogniser: each audio message moves to the next scripted result.
function scriptedEngine(script: { result: RecognizerResult; endpoint?: boolean }[]) {
  let step = -1;
  const calls: string[] = [];
  const written = new Map<string, Uint8Array>();
  const recognizer: EngineRecognizer = {
    createStream: () => ({ acceptWaveform: (rate, samples) => calls.push(`accept ${rate} ${samples.length}`) }),
    isReady: () => false,
    decode: () => calls.push("decode"),
    isEndpoint: () => !!script[step]?.endpoint,
    reset: () => calls.push("reset"),
    getResult: () => {
      step++;
      return script[step]?.result ?? { text: "" };
    },
  };
  let created = 0;
  const engine: Engine = {
    writeFile: (path, data) => written.set(path, data),
    removeFile: (path) => written.delete(path),
    createRecognizer: (config) => {
      expect(config).toBe(recognizerConfig);
      created++;
      return recognizer;
    },
  };
  return { engine, calls, written, created: () => created };
}

async function startedCore(script: { result: RecognizerResult; endpoint?: boolean }[]) {
  const sent: SpeechWorkerMessage[] = [];
  const e = scriptedEngine(script);
  let loads = 0;
  const core = createWorkerCore(
    async () => {
      loads++;
      return e.engine;
    },
    (m) => sent.push(m),
  );
  await core.handle({ type: "init", engineBase: "http://x/voice/engine/", files: [{ name: "tokens.txt", data: new Uint8Array([1]) }] });
  const audio = (n = 1600) => core.handle({ type: "audio", sampleRate: 16000, samples: new Float32Array(n) });
  return { core, sent, audio, loads: () => loads, ...e };
}

const words = (sent: SpeechWorkerMessage[]) =>
  sent.filter((m): m is Extract<SpeechWorkerMessage, { type: "words" }> => m.type === "words");

describe("speech worker", () => {
  test("init writes the pack at the root, makes the recogniser and answers ready", async () => {
    const w = await startedCore([]);
    expect(w.sent).toEqual([{ type: "ready" }]);
    expect([...w.written.keys()]).toEqual(["/tokens.txt"]);
    // A second init reuses the loaded engine.
    await w.core.handle({ type: "init", engineBase: "http://x/voice/engine/", files: [] });
    expect(w.loads()).toBe(1);
    expect(w.created()).toBe(2);
  });

  test("sends only words it has not sent in this segment, and starts over after an endpoint", async () => {
    const w = await startedCore([
      { result: { text: "" } },
      { result: { text: " hello " } },
      { result: { text: "hello there" } },
      { result: { text: "hello" } }, // revised down: nothing
      { result: { text: "hello there friend" }, endpoint: true },
      { result: { text: "again" } },
    ]);
    for (let i = 0; i < 6; i++) await w.audio();
    expect(words(w.sent).map((m) => m.words)).toEqual([["hello"], ["there"], ["friend"], ["again"]]);
    expect(w.calls.filter((c) => c === "reset")).toHaveLength(1);
    expect(w.calls[0]).toBe("accept 16000 1600");
  });

  test("audio before init is ignored; ping answers pong; failures become error", async () => {
    const sent: SpeechWorkerMessage[] = [];
    const core = createWorkerCore(async () => {
      throw new Error("speech engine aborted: boom");
    }, (m) => sent.push(m));
    await core.handle({ type: "audio", sampleRate: 16000, samples: new Float32Array(10) });
    await core.handle({ type: "ping" });
    await core.handle({ type: "init", engineBase: "x", files: [] });
    expect(sent).toEqual([{ type: "pong" }, { type: "error", message: "speech engine aborted: boom" }]);
  });

  test("a failed engine load is tried again on the next init", async () => {
    const sent: SpeechWorkerMessage[] = [];
    const e = scriptedEngine([]);
    let tries = 0;
    const core = createWorkerCore(async () => {
      if (++tries === 1) throw new Error("first");
      return e.engine;
    }, (m) => sent.push(m));
    await core.handle({ type: "init", engineBase: "x", files: [] });
    await core.handle({ type: "init", engineBase: "x", files: [] });
    expect(sent).toEqual([{ type: "error", message: "first" }, { type: "ready" }]);
  });

  test("word times follow the tokens, continue after an endpoint and reset to zero", async () => {
    const w = await startedCore([
      { result: { text: "the cat", tokens: ["\u2581the", "\u2581c", "at"], timestamps: [0.2, 0.6, 0.7] }, endpoint: true },
      { result: { text: "sat", tokens: ["\u2581sat"], timestamps: [0.1] } },
      { result: { text: "on", tokens: ["\u2581on"], timestamps: [0.5] } },
    ]);
    await w.audio(16000); // 1 s
    await w.audio(8000); // segment began at 1 s
    await w.core.handle({ type: "reset" });
    await w.audio(1600);
    const times = words(w.sent).map((m) => m.times);
    expect(times[0]).toEqual([0.2, 0.6]);
    expect(times[1][0]).toBeCloseTo(1.1);
    expect(times[2]).toEqual([0.5]);
  });
});

describe("wordTimes", () => {
  test.each([
    ["token and timestamp counts differ", { tokens: ["\u2581a", "\u2581b"], timestamps: [0.1] }, 2],
    ["no tokens", { timestamps: [0.1] }, 1],
    ["no timestamps", { tokens: ["\u2581a"] }, 1],
    ["word starts do not match the word count", { tokens: ["\u2581a", "b"], timestamps: [0.1, 0.2] }, 2],
  ])("falls back to the audio so far less 0.3 s when %s", (_name, result, n) => {
    expect(wordTimes(n, result, 0, 32000, 16000)).toEqual(new Array(n).fill(1.7));
  });

  test("a space also starts a word, and the first token always does", () => {
    expect(wordTimes(3, { tokens: ["he", "llo", " big", "\u2581world"], timestamps: [0.1, 0.2, 0.4, 0.8] }, 16000, 48000, 16000)).toEqual([
      1.1, 1.4, 1.8,
    ]);
  });
});

test("the recogniser is configured as the product needs", () => {
  expect(recognizerConfig.modelConfig.transducer).toEqual({
    encoder: "/encoder.onnx",
    decoder: "/decoder.onnx",
    joiner: "/joiner.onnx",
  });
  expect(recognizerConfig.modelConfig.tokens).toBe("/tokens.txt");
  expect(recognizerConfig.rule2MinTrailingSilence).toBe(0.8);
  expect(recognizerConfig.modelConfig.numThreads).toBe(1);
  expect(recognizerConfig.modelConfig.debug).toBe(0);
});
