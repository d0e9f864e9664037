import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  PACK_TEXTS,
  VOICE_CACHE,
  VOICE_PACK_BASE,
  checkVoicePack,
  downloadVoicePack,
  getVoicePackStatus,
  joinParts,
  keepEngineFiles,
  loadVoicePackFiles,
  removeVoicePack,
  resetVoicePackForTests,
  sha256Hex,
  subscribeVoicePack,
  type VoicePackStatus,
} from "./voicePack";
import { engineFileUrls } from "./engineFiles";

// ---------------------------------------------------------------- fakes

class FakeCache {
  entries = new Map<string, { body: Uint8Array; type: string }>();
  puts: string[] = [];
  async match(url: string) {
    const e = this.entries.get(url);
    return e
      ? new Response(e.body.slice() as Uint8Array<ArrayBuffer>, { headers: { "content-type": e.type } })
      : undefined;
  }
  async put(url: string, res: Response) {
    this.entries.set(url, {
      body: new Uint8Array(await res.arrayBuffer()),
      type: res.headers.get("content-type") ?? "",
    });
    this.puts.push(url);
  }
  async delete(url: string) {
    return this.entries.delete(url);
  }
}

class FakeCacheStorage {
  stores = new Map<string, FakeCache>();
  async open(name: string) {
    let c = this.stores.get(name);
    if (!c) this.stores.set(name, (c = new FakeCache()));
    return c;
  }
  async delete(name: string) {
    return this.stores.delete(name);
  }
  async has(name: string) {
    return this.stores.has(name);
  }
}

function bytes(n: number, seed: number) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

const sha = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

// A pack shaped like the shipped one, in miniature: encoder in four parts.
const encoder = bytes(1000, 1);
const decoder = bytes(120, 2);
const joiner = bytes(80, 3);
const tokens = new TextEncoder().encode("<blk> 0\n");
const files: Record<string, Uint8Array> = {
  "encoder.onnx.000": encoder.subarray(0, 300),
  "encoder.onnx.001": encoder.subarray(300, 600),
  "encoder.onnx.002": encoder.subarray(600, 900),
  "encoder.onnx.003": encoder.subarray(900),
  "decoder.onnx": decoder,
  "joiner.onnx": joiner,
  "tokens.txt": tokens,
};
const manifest = {
  id: "en-kroko-2025-08-06",
  language: "en",
  label: "English",
  totalBytes: 1000 + 120 + 80 + tokens.length,
  files: [
    {
      name: "encoder.onnx",
      size: 1000,
      sha256: sha(encoder),
      parts: ["encoder.onnx.000", "encoder.onnx.001", "encoder.onnx.002", "encoder.onnx.003"],
    },
    { name: "decoder.onnx", size: 120, sha256: sha(decoder), parts: ["decoder.onnx"] },
    { name: "joiner.onnx", size: 80, sha256: sha(joiner), parts: ["joiner.onnx"] },
    { name: "tokens.txt", size: tokens.length, sha256: sha(tokens), parts: ["tokens.txt"] },
  ],
};

let storage: FakeCacheStorage;
let asked: string[];
let engineServed: Map<string, { body: Uint8Array; type: string }>;

const WASM_HEAD = [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00];
/** An engine file as the server gives it: WebAssembly with its magic number, scripts as JavaScript. */
const engineFile = (url: string, version = 1) =>
  url.endsWith(".wasm")
    ? { body: new Uint8Array([...WASM_HEAD, version]), type: "application/wasm" }
    : { body: new TextEncoder().encode(`// ${url} ${version}`), type: "text/javascript; charset=utf-8" };
/** What a captive portal gives for every address. */
const portalPage = { body: new TextEncoder().encode("<!doctype html><title>Hotel Wi-Fi</title>"), type: "text/html" };
let failing: Map<string, number>;
let corrupt: Set<string>;
let statuses: VoicePackStatus[];

function chunked(body: Uint8Array) {
  return new ReadableStream<Uint8Array>({
    start(c) {
      for (let at = 0; at < body.length; at += 100) c.enqueue(body.slice(at, at + 100));
      c.close();
    },
  });
}

beforeEach(async () => {
  resetVoicePackForTests();
  storage = new FakeCacheStorage();
  asked = [];
  failing = new Map();
  corrupt = new Set();
  statuses = [];
  vi.stubGlobal("caches", storage);
  engineServed = new Map();
  vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
    // The engine's own files, kept beside the pack.
    if (!url.startsWith(VOICE_PACK_BASE)) {
      const file = engineServed.get(url);
      return file
        ? new Response(file.body.slice(), { headers: { "content-type": file.type } })
        : new Response("", { status: 404 });
    }
    const name = url.slice(VOICE_PACK_BASE.length);
    asked.push(name);
    if (name === "manifest.json") {
      expect(init?.cache).toBe("no-cache");
      const status = failing.get(name);
      return status ? new Response("no", { status }) : new Response(JSON.stringify(manifest));
    }
    const status = failing.get(name);
    if (status) return new Response("no", { status });
    let body = files[name];
    if (!body) return new Response("", { status: 404 });
    if (corrupt.has(name)) {
      body = body.slice();
      body[0] ^= 0xff;
    }
    return new Response(chunked(body));
  });
  subscribeVoicePack(() => statuses.push(getVoicePackStatus()));
  // The first subscriber starts a check; let it finish before each test.
  await vi.waitFor(() => expect(statuses.length).toBe(1));
  statuses.length = 0;
  asked.length = 0;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const parts = () => asked.filter((n) => n !== "manifest.json");

// ---------------------------------------------------------------- tests

describe("voice pack download", () => {
  test("installs every part, reports progress per chunk and writes the marker last", async () => {
    await checkVoicePack();
    expect(getVoicePackStatus()).toEqual({ status: "missing", totalBytes: manifest.totalBytes });
    statuses.length = 0;
    await downloadVoicePack();
    expect(getVoicePackStatus()).toEqual({ status: "installed", totalBytes: manifest.totalBytes });
    const progress = statuses.filter((s) => s.status === "downloading") as { done: number; total: number }[];
    expect(progress[0]).toEqual({ status: "downloading", done: 0, total: manifest.totalBytes });
    // 1,000 encoder bytes in 100-byte chunks alone give ten steps.
    expect(progress.length).toBeGreaterThan(12);
    expect(progress.map((p) => p.done)).toEqual([...progress.map((p) => p.done)].sort((a, b) => a - b));
    expect(progress[progress.length - 1].done).toBe(manifest.totalBytes);
    const cache = storage.stores.get(VOICE_CACHE)!;
    expect(cache.puts[cache.puts.length - 1]).toBe(VOICE_PACK_BASE + "installed");
    expect(cache.entries.get(VOICE_PACK_BASE + "installed")!.type).toBe("application/json");
    expect(await checkVoicePack()).toEqual({ status: "installed", totalBytes: manifest.totalBytes });
  });

  test("keeps the engine's own files with the pack, and adds them to a pack installed without them", async () => {
    const urls = engineFileUrls();
    expect(urls).toContain("/voice/engine/sherpa-onnx-wasm-main-asr.wasm");
    expect(urls).toContain("/voice/capture-worklet.js");
    // The server can't give them yet: the pack still installs.
    await downloadVoicePack();
    expect(getVoicePackStatus().status).toBe("installed");
    const cache = storage.stores.get(VOICE_CACHE)!;
    expect(urls.filter((u) => cache.entries.has(u))).toEqual([]);
    // On a later visit they are fetched once and kept.
    for (const u of urls) engineServed.set(u, engineFile(u));
    await keepEngineFiles();
    expect(urls.filter((u) => cache.entries.has(u))).toEqual(urls);
    expect(cache.entries.get(urls[3])!.body).toEqual(engineFile(urls[3]).body);
    // Removing the pack takes them too.
    await removeVoicePack();
    expect(storage.stores.has(VOICE_CACHE)).toBe(false);
    await keepEngineFiles();
    expect(storage.stores.has(VOICE_CACHE)).toBe(false);
  });

  test.each([
    { name: "a portal's page is never kept", kept: null, served: "portal", left: null },
    { name: "a portal's page leaves a good kept copy", kept: 1, served: "portal", left: 1 },
    { name: "a newer engine replaces the kept copy", kept: 1, served: 2, left: 2 },
    { name: "a portal's page kept by an older page is replaced", kept: "portal", served: 1, left: 1 },
    {
      name: "a portal's page kept by an older page goes, even while the portal answers",
      kept: "portal",
      served: "portal",
      left: null,
    },
  ] as const)("engine files are kept only when they are what they claim: $name", async ({ kept, served, left }) => {
    const urls = engineFileUrls();
    await downloadVoicePack();
    const cache = storage.stores.get(VOICE_CACHE)!;
    const version = (v: number | "portal" | null, url: string) =>
      v === null ? undefined : v === "portal" ? portalPage : engineFile(url, v);
    for (const u of urls) {
      const k = version(kept, u);
      if (k) cache.entries.set(u, { ...k, body: k.body.slice() });
      else cache.entries.delete(u);
      engineServed.set(u, version(served, u)!);
    }
    await keepEngineFiles();
    for (const u of urls) expect(cache.entries.get(u)?.body, u).toEqual(version(left, u)?.body);
  });

  test("resumes from parts already cached, counting them first", async () => {
    const cache = await storage.open(VOICE_CACHE);
    for (const p of ["encoder.onnx.000", "encoder.onnx.001"])
      await cache.put(VOICE_PACK_BASE + p, new Response(files[p].slice()));
    await downloadVoicePack();
    expect(parts()).toEqual(["encoder.onnx.002", "encoder.onnx.003", "decoder.onnx", "joiner.onnx", "tokens.txt"]);
    const progress = statuses.filter((s) => s.status === "downloading") as { done: number }[];
    expect(progress.slice(0, 3).map((p) => p.done)).toEqual([0, 300, 600]);
    expect(getVoicePackStatus().status).toBe("installed");
  });

  test("a damaged encoder part removes the four encoder parts only, and trying again fetches just those", async () => {
    corrupt.add("encoder.onnx.002");
    await expect(downloadVoicePack()).rejects.toThrow(PACK_TEXTS.damaged);
    expect(getVoicePackStatus()).toEqual({ status: "error", message: "The download was damaged. Please try again." });
    const cache = storage.stores.get(VOICE_CACHE)!;
    expect([...cache.entries.keys()].sort()).toEqual([]);
    corrupt.clear();
    // Damage in a later file keeps the earlier, good files.
    corrupt.add("joiner.onnx");
    await expect(downloadVoicePack()).rejects.toThrow(PACK_TEXTS.damaged);
    expect([...cache.entries.keys()].map((k) => k.slice(VOICE_PACK_BASE.length)).sort()).toEqual([
      "decoder.onnx",
      "encoder.onnx.000",
      "encoder.onnx.001",
      "encoder.onnx.002",
      "encoder.onnx.003",
    ]);
    corrupt.clear();
    asked.length = 0;
    await downloadVoicePack();
    expect(parts()).toEqual(["joiner.onnx", "tokens.txt"]);
    expect(getVoicePackStatus().status).toBe("installed");
  });

  test.each([
    ["a part", "decoder.onnx", 503, "Download failed (503). Check your connection and try again."],
    ["the manifest", "manifest.json", 404, "Voice pack not available (404)."],
  ])("a failing %s stops the download with its status", async (_what, name, status, text) => {
    failing.set(name, status);
    await expect(downloadVoicePack()).rejects.toThrow(text);
    expect(getVoicePackStatus()).toEqual({ status: "error", message: text });
    expect(storage.stores.get(VOICE_CACHE)?.entries.has(VOICE_PACK_BASE + "installed") ?? false).toBe(false);
  });

  test("two quick downloads share one run", async () => {
    const a = downloadVoicePack();
    const b = downloadVoicePack();
    expect(b).toBe(a);
    await a;
    expect(parts().filter((p) => p === "decoder.onnx")).toHaveLength(1);
  });

  test("a marker with a part missing counts as missing; remove deletes the cache", async () => {
    await downloadVoicePack();
    const cache = storage.stores.get(VOICE_CACHE)!;
    await cache.delete(VOICE_PACK_BASE + "encoder.onnx.001");
    expect(await checkVoicePack()).toEqual({ status: "missing", totalBytes: manifest.totalBytes });
    await downloadVoicePack();
    await removeVoicePack();
    expect(storage.stores.has(VOICE_CACHE)).toBe(false);
    expect(getVoicePackStatus()).toEqual({ status: "missing", totalBytes: manifest.totalBytes });
  });

  test("without response caches the browser can't store a pack; an unreadable manifest gives no size", async () => {
    failing.set("manifest.json", 500);
    expect(await checkVoicePack()).toEqual({ status: "missing", totalBytes: null });
    vi.stubGlobal("caches", undefined);
    expect(await checkVoicePack()).toEqual({ status: "error", message: "This browser can’t store a voice pack." });
  });

  test("a subscriber arriving while the status is unknown starts a check", async () => {
    resetVoicePackForTests();
    const seen: string[] = [];
    subscribeVoicePack(() => seen.push(getVoicePackStatus().status));
    await vi.waitFor(() => expect(seen).toEqual(["missing"]));
  });
});

describe("loading the pack for the engine", () => {
  test("joins each file's parts from the cache", async () => {
    await downloadVoicePack();
    const loaded = await loadVoicePackFiles();
    expect(loaded.map((f) => f.name)).toEqual(["encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"]);
    expect(loaded[0].data).toEqual(encoder);
    expect(loaded[3].data).toEqual(tokens);
  });

  test("says what is missing", async () => {
    await expect(loadVoicePackFiles()).rejects.toThrow("The voice pack isn’t downloaded.");
    await downloadVoicePack();
    await storage.stores.get(VOICE_CACHE)!.delete(VOICE_PACK_BASE + "tokens.txt");
    await expect(loadVoicePackFiles()).rejects.toThrow(
      "Part of the voice pack is missing. Download it again in Settings.",
    );
  });

  test("in the mobile shell the pack is read from the app each time", async () => {
    vi.stubGlobal("window", { Capacitor: { isNativePlatform: () => true } });
    storage.stores.clear();
    expect(await checkVoicePack()).toEqual({ status: "installed", totalBytes: manifest.totalBytes });
    const loaded = await loadVoicePackFiles();
    expect(loaded[1].data).toEqual(decoder);
    expect(storage.stores.size).toBe(0);
    failing.set("joiner.onnx", 404);
    await expect(loadVoicePackFiles()).rejects.toThrow(
      "Part of the voice pack is missing from this app. Please update Norvela.",
    );
    failing.set("manifest.json", 404);
    expect(await checkVoicePack()).toEqual({
      status: "error",
      message: "The voice pack is missing from this app. Please update Norvela.",
    });
  });
});

describe("helpers", () => {
  test("sha256Hex gives lower-case hex", async () => {
    expect(await sha256Hex(new TextEncoder().encode("abc"))).toBe(
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    );
  });

  test("joining never writes past the size; a shortfall stays zero", () => {
    expect(Array.from(joinParts([new Uint8Array([1, 2]), new Uint8Array([3])], 5))).toEqual([1, 2, 3, 0, 0]);
    expect(() => joinParts([new Uint8Array(3), new Uint8Array(3)], 5)).toThrow();
  });
});
