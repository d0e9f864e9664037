// The cloning worker: opens the voice-cloning model on the graphics chip and
// answers the page's "load", "encode" and "speak" requests.

const MODEL_ID = "ResembleAI/chatterbox-turbo-ONNX";
// Set when the page is built; never taken from the page or stored values.
const MODEL_HUB = "https://huggingface.co";
// The worker's own copy of the model-loading library and its runtime, served beside it.
const LIBRARY_BASE = new URL("./clone/", import.meta.url).href;
const MAX_NEW_TOKENS = 800;
const PARTS = ["embed_tokens", "speech_encoder", "language_model", "conditional_decoder"];

async function findAdapter(gpu) {
  try {
    return gpu ? await gpu.requestAdapter() : null;
  } catch {
    return null;
  }
}

function configure(tf) {
  tf.env.allowLocalModels = false;
  tf.env.allowRemoteModels = true;
  tf.env.remoteHost = MODEL_HUB.replace(/\/+$/, "") + "/";
  tf.env.remotePathTemplate = "{model}/resolve/{revision}/";
  const wasm = tf.env.backends?.onnx?.wasm;
  if (wasm) {
    wasm.wasmPaths = {
      mjs: LIBRARY_BASE + "ort-wasm-simd-threaded.asyncify.mjs",
      wasm: LIBRARY_BASE + "ort-wasm-simd-threaded.asyncify.wasm",
    };
  }
}

function serialise(tensors) {
  const out = {};
  for (const [name, t] of Object.entries(tensors)) {
    if (t && typeof t === "object" && "dims" in t && "data" in t) out[name] = { type: t.type, dims: [...t.dims], data: t.data };
  }
  return out;
}

/**
 * The request handler over its surroundings: `importLibrary` answers the
 * model-loading library, `gpu` the WebGPU entry (or nothing), `post` sends to the page.
 */
export function createCloneHandler({ importLibrary, gpu, post }) {
  let loading = null;
  let processor = null;
  const files = new Map();

  function onDownload(event) {
    if (!event || typeof event.file !== "string" || typeof event.total !== "number") return;
    files.set(event.file, [typeof event.loaded === "number" ? event.loaded : 0, event.total]);
    let loaded = 0;
    let total = 0;
    for (const [l, t] of files.values()) {
      loaded += l;
      total += t;
    }
    post({ type: "progress", loaded, total });
  }

  async function open() {
    const tf = await importLibrary();
    configure(tf);
    const adapter = await findAdapter(gpu());
    if (!adapter) throw new Error("NO_GPU");
    const from = (q) =>
      tf.ChatterboxModel.from_pretrained(MODEL_ID, {
        device: "webgpu",
        dtype: Object.fromEntries(PARTS.map((p) => [p, q])),
        progress_callback: onDownload,
      });
    let dtype = "q4";
    let model = null;
    if (adapter.features?.has("shader-f16")) {
      const before = new Set(files.keys());
      try {
        model = await from("q4f16");
        dtype = "q4f16";
      } catch {
        // Half precision would not open here: its files no longer count towards progress.
        for (const name of [...files.keys()]) if (!before.has(name)) files.delete(name);
      }
    }
    model ??= await from("q4");
    processor ??= await tf.AutoProcessor.from_pretrained(MODEL_ID, { progress_callback: onDownload });
    return { tf, model, result: { device: "webgpu", dtype, mb: dtype === "q4f16" ? 560 : 725 } };
  }

  function load() {
    if (!loading) {
      const attempt = open();
      loading = attempt;
      attempt.catch(() => {
        if (loading === attempt) loading = null;
      });
    }
    return loading;
  }

  function loaded() {
    if (!loading) throw new Error("The voice engine isn’t loaded yet.");
    return loading;
  }

  async function run(type, data) {
    switch (type) {
      case "load":
        return { result: (await load()).result };
      case "encode": {
        const { tf, model } = await loaded();
        const samples = data.samples;
        const out = await model.encode_speech(new tf.Tensor("float32", samples, [1, samples.length]));
        return { result: { voice: serialise(out) } };
      }
      case "speak": {
        const { tf, model } = await loaded();
        const inputs = await processor(data.text);
        const voice = {};
        for (const [name, t] of Object.entries(data.voice ?? {})) voice[name] = new tf.Tensor(t.type, t.data, t.dims);
        const waveform = await model.generate({
          ...inputs,
          ...voice,
          exaggeration: data.exaggeration ?? 0.5,
          max_new_tokens: MAX_NEW_TOKENS,
        });
        const samples = Float32Array.from(waveform.data);
        return { result: { samples }, transfer: [samples.buffer] };
      }
      default:
        throw new Error("Unknown request: " + type);
    }
  }

  return async function handle(request) {
    const id = request?.id;
    try {
      const { result, transfer } = await run(request?.type, request?.data ?? {});
      post({ id, ok: true, result }, transfer ?? []);
    } catch (err) {
      post({ id, ok: false, error: (err && err.message) || String(err) });
    }
  };
}

if (typeof WorkerGlobalScope !== "undefined" && self instanceof WorkerGlobalScope) {
  const handle = createCloneHandler({
    importLibrary: () => import(/* @vite-ignore */ LIBRARY_BASE + "transformers.js"),
    gpu: () => self.navigator?.gpu,
    post: (message, transfer) => self.postMessage(message, transfer ?? []),
  });
  self.onmessage = (e) => handle(e.data);
}
