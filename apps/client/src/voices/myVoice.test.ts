// The cloning client and engine over a fake worker that runs the real
// request handler with the stand-in model library.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, failing } from "../../e2e/fixtures/clone-library.js";
import { createCloneHandler } from "./clone-worker.js";
import {
  checkGraphicsChip,
  cloneErrorText,
  cloneRequest,
  engineDownloadMb,
  loadMyVoiceEngine,
  removeMyVoiceEngine,
  setCloneWorkerFactoryForTests,
  type CloneWorkerLike,
} from "./cloneClient";
import { makeMyVoice, MY_VOICE_PAUSE, sayProductWord, speakInMyVoice } from "./myVoice";
import { trimSilence } from "./myVoiceAudio";
import { splitForSpeech } from "./phonemes";
import type { ProgressReport } from "./voices";

interface FakeWorker extends CloneWorkerLike {
  terminated: boolean;
  crash(message?: string): void;
  /** Requests posted by the page, as the worker received them. */
  received: { id: number; type: string; data: any }[];
}

let gpu: { requestAdapter(): Promise<any> } | undefined;
let workers: FakeWorker[];
/** Holds every reply back until released, to keep requests pending. */
let hold: Promise<void> | null;

function fakeWorker(): FakeWorker {
  const on: Record<string, ((e: any) => void)[]> = { message: [], error: [] };
  const handle = createCloneHandler({
    importLibrary: () => import("../../e2e/fixtures/clone-library.js"),
    gpu: () => gpu,
    post: (message, transfer) => {
      const copy = structuredClone(message, { transfer: transfer ?? [] });
      void (hold ?? Promise.resolve()).then(() => on.message.forEach((cb) => cb({ data: copy })));
    },
  });
  const w: FakeWorker = {
    terminated: false,
    received: [],
    postMessage(message, transfer) {
      const copy = structuredClone(message, { transfer });
      w.received.push(copy as any);
      void handle(copy);
    },
    addEventListener(type: string, cb: (e: any) => void) {
      on[type].push(cb);
    },
    terminate() {
      w.terminated = true;
    },
    crash(message = "") {
      on.error.forEach((cb) => cb({ message, preventDefault() {} }));
    },
  };
  workers.push(w);
  return w;
}

const adapter = (f16: boolean) => ({ requestAdapter: async () => ({ features: new Set(f16 ? ["shader-f16"] : []) }) });

beforeEach(() => {
  workers = [];
  hold = null;
  gpu = adapter(false);
  calls.length = 0;
  failing.clear();
  setCloneWorkerFactoryForTests(fakeWorker);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("graphics check", () => {
  it.each([
    ["no WebGPU", undefined, { ok: false, reason: "This browser can’t use your graphics chip (WebGPU). Use the Norvela desktop app, or Chrome or Edge on a computer." }, 725],
    ["no adapter", { requestAdapter: async () => null }, { ok: false, reason: "No graphics chip was found that can run it." }, 725],
    ["adapter request throws", { requestAdapter: async () => { throw new Error("lost"); } }, { ok: false, reason: "The graphics chip couldn’t be started." }, 725],
    ["adapter without shader-f16", adapter(false), { ok: true, f16: false }, 725],
    ["adapter with shader-f16", adapter(true), { ok: true, f16: true }, 560],
  ])("%s", async (_, entry, result, mb) => {
    const check = await checkGraphicsChip(entry as any);
    expect(check).toEqual(result);
    expect(engineDownloadMb(check)).toBe(mb);
  });
});

describe("reply errors", () => {
  it.each([
    ["NO_GPU", "This device has no graphics chip that can run your voice."],
    ["TypeError: Failed to fetch", "The download was interrupted. Check your connection and try again (the parts already downloaded are kept)."],
    ["NetworkError when attempting", "The download was interrupted. Check your connection and try again (the parts already downloaded are kept)."],
    ["Load failed", "The download was interrupted. Check your connection and try again (the parts already downloaded are kept)."],
    ["Connection reset", "The download was interrupted. Check your connection and try again (the parts already downloaded are kept)."],
    ["QuotaExceededError: the quota has been exceeded", "There isn’t enough space on this device for the voice engine. Free up some space and try again."],
    ["No space left on device", "There isn’t enough space on this device for the voice engine. Free up some space and try again."],
    ["Something odd", "Something odd"],
    ["", "The voice engine failed."],
  ])("%j", (error, text) => expect(cloneErrorText(error)).toBe(text));
});

describe("engine load", () => {
  it("without shader-f16 opens q4 on webgpu for all four parts, from the build's hub and the app's own runtime", async () => {
    const reports: ProgressReport[] = [];
    const result = await loadMyVoiceEngine((r) => reports.push(r));
    expect(result).toEqual({ device: "webgpu", dtype: "q4", mb: 725 });
    const model = calls.find((c) => c.call === "model") as any;
    expect(model).toMatchObject({
      id: "ResembleAI/chatterbox-turbo-ONNX",
      device: "webgpu",
      dtype: { embed_tokens: "q4", speech_encoder: "q4", language_model: "q4", conditional_decoder: "q4" },
      hub: "https://huggingface.co/",
    });
    expect(model.wasmPaths.wasm).toMatch(/\/clone\/ort-wasm-simd-threaded\.asyncify\.wasm$/);
    expect(calls.filter((c) => c.call === "processor")).toHaveLength(1);
    // Four files of 181.25 MB: progress sums them, and the last step says the engine is starting.
    expect(reports[0]).toEqual({ label: "Downloading the voice engine (181 MB, once)", fraction: 0 });
    expect(reports.at(-1)).toEqual({ label: "Starting the voice engine…", fraction: 1 });
    expect(reports.at(-2)).toEqual({ label: "Downloading the voice engine (725 MB, once)", fraction: 0.75 });
  });

  it("with shader-f16 opens q4f16, and falls back to q4 when that fails, forgetting its files' progress", async () => {
    gpu = adapter(true);
    expect(await loadMyVoiceEngine()).toEqual({ device: "webgpu", dtype: "q4f16", mb: 560 });

    setCloneWorkerFactoryForTests(fakeWorker);
    failing.add("q4f16");
    const reports: ProgressReport[] = [];
    expect(await loadMyVoiceEngine((r) => reports.push(r))).toEqual({ device: "webgpu", dtype: "q4", mb: 725 });
    expect(calls.filter((c) => c.call === "model").map((c: any) => c.dtype.language_model)).toEqual(["q4f16", "q4f16", "q4"]);
    expect(reports.at(-1)).toEqual({ label: "Starting the voice engine…", fraction: 1 });
    expect(reports.at(-2)?.label).toBe("Downloading the voice engine (725 MB, once)");
  });

  it("is shared while in flight, a failure is forgotten and the next call asks again", async () => {
    gpu = undefined;
    const first = loadMyVoiceEngine();
    expect(loadMyVoiceEngine()).toBe(first);
    await expect(first).rejects.toThrow("This device has no graphics chip that can run your voice.");
    gpu = adapter(false);
    await expect(loadMyVoiceEngine()).resolves.toMatchObject({ dtype: "q4" });
    expect(workers).toHaveLength(1);
    expect(workers[0].received.map((r) => [r.id, r.type])).toEqual([
      [expect.any(Number), "load"],
      [expect.any(Number), "load"],
    ]);
    expect(workers[0].received[1].id).toBe(workers[0].received[0].id + 1);
  });

  it("encode and speak before any load fail plainly; unknown requests name their type", async () => {
    await expect(cloneRequest("encode", { samples: new Float32Array(10) })).rejects.toThrow("The voice engine isn’t loaded yet.");
    await expect(cloneRequest("bogus" as any, {})).rejects.toThrow("Unknown request: bogus");
  });
});

describe("worker failures", () => {
  it("a crash rejects everything pending, and the next request starts a new worker", async () => {
    hold = new Promise(() => {});
    const a = loadMyVoiceEngine();
    const b = cloneRequest("encode", { samples: new Float32Array(4) });
    workers[0].crash("");
    await expect(a).rejects.toThrow("The voice engine failed to start.");
    await expect(b).rejects.toThrow("The voice engine failed to start.");
    const c = cloneRequest("speak", {});
    workers[1].crash("Out of memory");
    await expect(c).rejects.toThrow("Out of memory");
    hold = null;
    await expect(loadMyVoiceEngine()).resolves.toMatchObject({ dtype: "q4" });
    expect(workers).toHaveLength(3);
  });

  it("removing the engine stops the worker, fails what is pending and deletes only the engine's cached files", async () => {
    const origin = "http://127.0.0.1:4173";
    vi.stubGlobal("location", new URL(origin + "/studio"));
    const urls = [
      "https://huggingface.co/ResembleAI/chatterbox-turbo-ONNX/resolve/main/onnx/language_model_q4.onnx",
      `${origin}/voice/clone/ort-wasm-simd-threaded.asyncify.wasm`,
      "https://huggingface.co/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/onnx/model_quantized.onnx",
      "https://elsewhere.example/voice/clone/ort-wasm-simd-threaded.asyncify.wasm",
    ];
    const kept = new Set(urls);
    vi.stubGlobal("caches", {
      open: async (name: string) => {
        expect(name).toBe("transformers-cache");
        return { keys: async () => [...kept].map((url) => ({ url })), delete: async (r: { url: string }) => kept.delete(r.url) };
      },
    });
    hold = new Promise(() => {});
    const pending = loadMyVoiceEngine();
    await removeMyVoiceEngine();
    await expect(pending).rejects.toThrow("The voice engine failed.");
    expect(workers[0].terminated).toBe(true);
    expect([...kept]).toEqual([urls[2], urls[3]]);

    vi.stubGlobal("caches", { open: async () => { throw new Error("no caches"); } });
    await expect(removeMyVoiceEngine()).resolves.toBeUndefined();
  });
});

describe("making and speaking", () => {
  it("a 45 s recording of speech gives a 20 s sample and encodes a copy of it", async () => {
    await loadMyVoiceEngine();
    const samples = Float32Array.from({ length: 45 * 24_000 }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 180 * i) / 24_000));
    const { voice, sample } = await makeMyVoice(samples);
    expect(sample.size).toBe(960_044);
    expect(sample.type).toBe("audio/wav");
    const encode = workers[0].received.find((r) => r.type === "encode")!;
    expect(encode.data.samples).toBeInstanceOf(Float32Array);
    expect(encode.data.samples.length).toBe(480_000);
    expect(samples.length).toBe(45 * 24_000);
    expect(calls.find((c) => c.call === "encode")).toEqual({ call: "encode", dims: [1, 480_000], type: "float32" });
    expect(Object.keys(voice).sort()).toEqual(["audio_features", "audio_tokens", "speaker_embeddings", "speaker_features"]);
    expect(voice.audio_tokens).toEqual({ type: "int64", dims: [1, 3], data: BigInt64Array.from([1n, 2n, 480_000n]) });
    expect(voice.speaker_features.dims).toEqual([1, 3, 80]);
  });

  it("two chunks are trimmed, joined by 0.2 s of silence and scaled to peak 0.89, with progress", async () => {
    const voice = {
      speaker_embeddings: { type: "float32", dims: [1, 192], data: new Float32Array(192).fill(0.4) },
      audio_tokens: { type: "int64", dims: [1, 1], data: BigInt64Array.from([7n]) },
    };
    const text = "Norvela's guide to reading well begins with one quiet room. ".repeat(3) + "Then read it once more, slowly, and keep the take that sounds most like you.";
    const chunks = splitForSpeech(sayProductWord(text), 220);
    expect(chunks).toHaveLength(2);
    const reports: ProgressReport[] = [];
    const out = await speakInMyVoice({ voice }, text, (r) => reports.push(r), 0.7);
    expect(out.rate).toBe(24_000);

    const speaks = calls.filter((c) => c.call === "speak") as any[];
    expect(speaks.map((s) => s.text)).toEqual(chunks);
    expect(speaks[0].text.startsWith("Nor-vella's guide")).toBe(true);
    expect(speaks.every((s) => s.exaggeration === 0.7 && s.max_new_tokens === 800)).toBe(true);
    expect(speaks[0].voice).toMatchObject({ speaker_embeddings: { type: "float32", dims: [1, 192] }, audio_tokens: { type: "int64", dims: [1, 1] } });

    // The stand-in speaks 100 ms of silence, 240 samples of tone a character, 200 ms of silence.
    const raw = (c: string) => {
      const out = new Float32Array(2_400 + 240 * c.length + 4_800);
      for (let i = 0; i < 240 * c.length; i++) out[2_400 + i] = 0.2 * Math.sin((2 * Math.PI * 200 * i) / 24_000);
      return out;
    };
    const trimmed = (c: string) => trimSilence(raw(c), 24_000, 0.01).length;
    const first = trimmed(chunks[0]);
    expect(out.samples.length).toBe(first + MY_VOICE_PAUSE + trimmed(chunks[1]));
    expect(Array.from(out.samples.subarray(first, first + MY_VOICE_PAUSE)).every((v) => v === 0)).toBe(true);
    expect(Math.max(...Array.from(out.samples.subarray(0, first), Math.abs))).toBeGreaterThan(0.88);
    let peak = 0;
    for (const v of out.samples) peak = Math.max(peak, Math.abs(v));
    expect(peak).toBeCloseTo(0.89, 5);

    const after = reports.slice(reports.findIndex((r) => r.label.startsWith("Speaking")));
    expect(after).toEqual([
      { label: "Speaking part 1 of 2 in your voice", fraction: 0 },
      { label: "Speaking part 2 of 2 in your voice", fraction: 0.5 },
      { label: "Done", fraction: 1 },
    ]);
  });

  it("one chunk of silence stays silent; a single chunk says so", async () => {
    const voice = { speaker_embeddings: { type: "float32", dims: [1, 192], data: new Float32Array(192) } };
    const reports: ProgressReport[] = [];
    const out = await speakInMyVoice({ voice }, "Quiet.", (r) => reports.push(r));
    expect(out.samples.length).toBe(2_400);
    expect(out.samples.every((v) => v === 0)).toBe(true);
    expect(reports.filter((r) => r.label.startsWith("Speaking"))).toEqual([{ label: "Speaking in your voice", fraction: 0 }]);
    expect((calls.find((c) => c.call === "speak") as any).exaggeration).toBe(0.5);
  });

  it.each([
    ["Norvela's voice", "Nor-vella's voice"],
    ["NORVELA, norvela and Norvela.", "Nor-vella, Nor-vella and Nor-vella."],
    ["Norvelas and xnorvela stay", "Norvelas and xnorvela stay"],
  ])("the product word: %j", (text, said) => expect(sayProductWord(text)).toBe(said));
});
