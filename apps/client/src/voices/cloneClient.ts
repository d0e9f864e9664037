// The page's side of the cloning worker: the graphics check, one worker per
// page, numbered requests, download progress and the texts of its failures.
import type { SerializedTensors } from "./myVoiceStore";
import type { ProgressCallback } from "./voices";

export const CLONE_WORKER_URL = "/voice/clone-worker.js";
/** The model-loading library's response cache. */
export const LIBRARY_CACHE = "transformers-cache";
/** Where the worker's library and its runtime files are served, on the page's own origin. */
export const CLONE_LIBRARY_PATH = "/voice/clone/";

export type CloneType = "load" | "encode" | "speak";

export interface CloneRequest {
  id: number;
  type: CloneType;
  data: unknown;
}

export type CloneReply = { id: number; ok: true; result: unknown } | { id: number; ok: false; error: string };

export interface CloneProgress {
  type: "progress";
  loaded: number;
  total: number;
}

export interface EngineLoad {
  device: "webgpu";
  dtype: "q4f16" | "q4";
  mb: 560 | 725;
}

export interface EncodeResult {
  voice: SerializedTensors;
}

export interface SpeakResult {
  samples: Float32Array;
}

export type GraphicsCheck = { ok: true; f16: boolean } | { ok: false; reason: string };

export const NO_WEBGPU =
  "This browser can’t use your graphics chip (WebGPU). Use the Norvela desktop app, or Chrome or Edge on a computer.";
export const NO_ADAPTER = "No graphics chip was found that can run it.";
export const GPU_START_FAILED = "The graphics chip couldn’t be started.";
export const ENGINE_FAILED = "The voice engine failed.";
export const ENGINE_START_FAILED = "The voice engine failed to start.";
export const ENGINE_STARTING = "Starting the voice engine…";

interface GpuLike {
  requestAdapter(): Promise<{ features: { has(name: string): boolean } } | null>;
}

/** Whether this page can run the voice engine on a graphics chip, and with half precision. */
export async function checkGraphicsChip(
  gpu: GpuLike | undefined = (globalThis.navigator as { gpu?: GpuLike } | undefined)?.gpu,
): Promise<GraphicsCheck> {
  if (!gpu) return { ok: false, reason: NO_WEBGPU };
  try {
    const adapter = await gpu.requestAdapter();
    if (!adapter) return { ok: false, reason: NO_ADAPTER };
    return { ok: true, f16: adapter.features.has("shader-f16") };
  } catch {
    return { ok: false, reason: GPU_START_FAILED };
  }
}

/** The download the engine will need on this machine, in MB. */
export function engineDownloadMb(check: GraphicsCheck): 560 | 725 {
  return check.ok && check.f16 ? 560 : 725;
}

/** The sentence shown for a worker's failure text. */
export function cloneErrorText(error: string | undefined): string {
  const text = error ?? "";
  if (text === "NO_GPU") return "This device has no graphics chip that can run your voice.";
  if (/network|fetch|load failed|connection/i.test(text)) {
    return "The download was interrupted. Check your connection and try again (the parts already downloaded are kept).";
  }
  if (/quota|space/i.test(text)) {
    return "There isn’t enough space on this device for the voice engine. Free up some space and try again.";
  }
  return text || ENGINE_FAILED;
}

/** The part of a Worker the client uses; tests hand in their own. */
export interface CloneWorkerLike {
  postMessage(message: CloneRequest, transfer: Transferable[]): void;
  addEventListener(type: "message", cb: (e: MessageEvent<CloneReply | CloneProgress>) => void): void;
  addEventListener(type: "error", cb: (e: ErrorEvent) => void): void;
  terminate(): void;
}

let makeWorker = (): CloneWorkerLike => new Worker(CLONE_WORKER_URL, { type: "module", name: "clone-worker" });

/** For tests: replace how the worker is made. */
export function setCloneWorkerFactoryForTests(factory: () => CloneWorkerLike): void {
  stopWorker(ENGINE_FAILED);
  makeWorker = factory;
}

interface Pending {
  resolve(value: unknown): void;
  reject(err: Error): void;
}

let worker: CloneWorkerLike | null = null;
let nextId = 1;
const pending = new Map<number, Pending>();
let load: Promise<EngineLoad> | null = null;
let onLoadProgress: ProgressCallback | undefined;

function failAll(message: string): void {
  const waiting = [...pending.values()];
  pending.clear();
  for (const p of waiting) p.reject(new Error(message));
}

function stopWorker(message: string): void {
  const old = worker;
  worker = null;
  load = null;
  old?.terminate();
  failAll(message);
}

function onMessage(from: CloneWorkerLike, msg: CloneReply | CloneProgress): void {
  if (from !== worker || !msg || typeof msg !== "object") return;
  if ("type" in msg && msg.type === "progress") {
    const fraction = msg.total ? msg.loaded / msg.total : null;
    onLoadProgress?.({
      label:
        fraction !== null && fraction >= 0.999
          ? ENGINE_STARTING
          : `Downloading the voice engine (${Math.round((msg.total || 0) / 1_000_000)} MB, once)`,
      fraction,
    });
    return;
  }
  const reply = msg as CloneReply;
  const waiting = pending.get(reply.id);
  if (!waiting) return;
  pending.delete(reply.id);
  if (reply.ok) waiting.resolve(reply.result);
  else waiting.reject(new Error(cloneErrorText(reply.error)));
}

function currentWorker(): CloneWorkerLike {
  if (worker) return worker;
  const w = makeWorker();
  worker = w;
  w.addEventListener("message", (e) => onMessage(w, e.data));
  w.addEventListener("error", (e) => {
    e.preventDefault?.();
    if (w !== worker) return;
    stopWorker(e.message || ENGINE_START_FAILED);
  });
  return w;
}

/** Sends one request to the worker and answers its result; failures carry the sentence to show. */
export function cloneRequest<T = unknown>(type: CloneType, data: unknown, transfer: Transferable[] = []): Promise<T> {
  let w: CloneWorkerLike;
  try {
    w = currentWorker();
  } catch (err) {
    return Promise.reject(new Error((err as Error)?.message || ENGINE_START_FAILED));
  }
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      w.postMessage({ id, type, data }, transfer);
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err : new Error(ENGINE_FAILED));
    }
  });
}

/** Starts the engine once per page; the latest caller receives the progress, and a failure is forgotten. */
export function loadMyVoiceEngine(onProgress?: ProgressCallback): Promise<EngineLoad> {
  if (onProgress) onLoadProgress = onProgress;
  if (!load) {
    const attempt = cloneRequest<EngineLoad>("load", {});
    load = attempt;
    attempt.catch(() => {
      if (load === attempt) load = null;
    });
  }
  return load;
}

/** Whether this page's engine has been asked to load (and has not failed since). */
export function engineRequested(): boolean {
  return load !== null;
}

/**
 * Stops the worker (anything still waiting on it fails rather than hanging)
 * and deletes the engine's cached downloads.
 */
export async function removeMyVoiceEngine(): Promise<void> {
  stopWorker(ENGINE_FAILED);
  let cache: Cache;
  try {
    cache = await caches.open(LIBRARY_CACHE);
  } catch {
    return;
  }
  const origin = globalThis.location?.origin;
  for (const request of await cache.keys()) {
    const url = new URL(request.url);
    const runtime = url.origin === origin && url.pathname.startsWith(CLONE_LIBRARY_PATH);
    if (request.url.includes("chatterbox") || runtime) await cache.delete(request);
  }
}
