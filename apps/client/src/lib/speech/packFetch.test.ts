// The build's voice pack fetch, against a small model archive served from 127.0.0.1:
// the pack it lays out must install through the page's own installer.
import { execFile, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { VOICE_PACK_BASE, VOICE_PACK_ID, downloadVoicePack, getVoicePackStatus, loadVoicePackFiles, resetVoicePackForTests } from "./voicePack";

const FETCHER = resolve(__dirname, "../../../../../scripts/lib/voice-pack.mjs");
const ARCHIVE_NAME = "sherpa-onnx-streaming-zipformer-en-kroko-2025-08-06.tar.bz2";
const PART = 1000;

const sha = (b: Buffer) => createHash("sha256").update(b).digest("hex");

let work: string;
let model: Record<string, Buffer>;
let archive: Buffer;
let junk: Buffer;
let server: Server;
let origin: string;
const served: string[] = [];

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-packfetch-"));
  // Laid out like the release: one folder with the model, its int8 twin and test sounds.
  model = {
    "encoder.onnx": randomBytes(3 * PART + 517),
    "decoder.onnx": randomBytes(617),
    "joiner.onnx": randomBytes(336),
    "tokens.txt": Buffer.from("<blk> 0\n<sos/eos> 1\n\u2581the 2\n"),
  };
  const top = join(work, "src", "sherpa-onnx-streaming-zipformer-en-kroko-2025-08-06");
  mkdirSync(join(top, "test_wavs"), { recursive: true });
  for (const [name, bytes] of Object.entries(model)) writeFileSync(join(top, name), bytes);
  writeFileSync(join(top, "encoder.int8.onnx"), randomBytes(900));
  writeFileSync(join(top, "test_wavs", "0.wav"), randomBytes(400));
  execFileSync("tar", ["-cjf", join(work, ARCHIVE_NAME), "-C", join(work, "src"), "."]);
  archive = readFileSync(join(work, ARCHIVE_NAME));
  junk = randomBytes(5000);

  server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    served.push(path);
    const body = path === "/full/" + ARCHIVE_NAME ? archive
      : path === "/cut/" + ARCHIVE_NAME ? archive.subarray(0, archive.length >> 1)
      : path === "/junk/" + ARCHIVE_NAME ? junk
      : null;
    if (!body) return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(body.length) });
    res.end(body);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address();
  if (!addr || typeof addr === "string") throw new Error("no address");
  origin = `http://127.0.0.1:${addr.port}`;
});

afterAll(async () => {
  await new Promise<void>((ok) => server.close(() => ok()));
  rmSync(work, { recursive: true, force: true });
});

let packs: string;
let cache: string;
beforeEach(() => {
  packs = mkdtempSync(join(work, "packs-"));
  cache = mkdtempSync(join(work, "cache-"));
  served.length = 0;
});

const sizes = (over: Record<string, number> = {}) =>
  Object.entries({ ...Object.fromEntries(Object.entries(model).map(([n, b]) => [n, b.length])), ...over })
    .map(([n, s]) => `${n}=${s}`)
    .join(",");

async function runFetch(url: string, digest: string, sizeSetting = sizes()) {
  const { stdout, stderr } = await promisify(execFile)(process.execPath, [
    FETCHER,
    "--url", url,
    "--sha256", digest,
    "--sizes", sizeSetting,
    "--id", VOICE_PACK_ID,
    "--packs", packs,
    "--cache", cache,
    "--part-size", String(PART),
    "--connect-timeout", "2",
  ]);
  return (stdout + stderr).trim().split("\n").filter(Boolean);
}

class MemoryCache {
  entries = new Map<string, Uint8Array>();
  async match(url: string) {
    const e = this.entries.get(url);
    return e ? new Response(e.slice() as Uint8Array<ArrayBuffer>, { headers: { "content-type": "application/json" } }) : undefined;
  }
  async put(url: string, res: Response) {
    this.entries.set(url, new Uint8Array(await res.arrayBuffer()));
  }
  async delete(url: string) {
    return this.entries.delete(url);
  }
}

describe("with the right digest", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetVoicePackForTests();
  });

  test("lays out a pack the installer accepts, and a rebuild does not fetch again", async () => {
    const lines = await runFetch(`${origin}/full/${ARCHIVE_NAME}`, sha(archive));
    expect(lines).toHaveLength(1);
    expect(lines[0]).not.toMatch(/won't be in this build/);
    const dir = join(packs, VOICE_PACK_ID);
    expect(readdirSync(dir).sort()).toEqual(
      ["decoder.onnx", "encoder.onnx.000", "encoder.onnx.001", "encoder.onnx.002", "encoder.onnx.003", "joiner.onnx", "manifest.json", "tokens.txt"],
    );
    expect(readdirSync(packs)).toEqual([VOICE_PACK_ID]);
    expect([0, 1, 2, 3].map((i) => statSync(join(dir, `encoder.onnx.00${i}`)).size)).toEqual([PART, PART, PART, 517]);

    // The page's installer, over the folder as a server would serve it.
    const store = new Map<string, MemoryCache>();
    vi.stubGlobal("caches", {
      open: async (name: string) => store.get(name) ?? (store.set(name, new MemoryCache()), store.get(name)!),
      has: async (name: string) => store.has(name),
      delete: async (name: string) => store.delete(name),
    });
    vi.stubGlobal("fetch", async (url: string) => {
      const file = join(dir, url.slice(VOICE_PACK_BASE.length));
      return existsSync(file) ? new Response(readFileSync(file)) : new Response("", { status: 404 });
    });
    await downloadVoicePack();
    const status = getVoicePackStatus();
    const total = Object.values(model).reduce((n, b) => n + b.length, 0);
    expect(status).toEqual({ status: "installed", totalBytes: total });
    const loaded = await loadVoicePackFiles();
    expect(loaded.map((f) => f.name)).toEqual(["encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"]);
    for (const f of loaded) expect(Buffer.from(f.data).equals(model[f.name])).toBe(true);

    // The archive stays in the cache: the same pack again with the server never asked.
    rmSync(dir, { recursive: true });
    served.length = 0;
    const again = await runFetch(`${origin}/full/${ARCHIVE_NAME}`, sha(archive));
    expect(again).toHaveLength(1);
    expect(served).toEqual([]);
    expect(readFileSync(join(dir, "manifest.json"), "utf8")).toContain(`"totalBytes": ${total}`);
  });

  test("a pack folder already there is left alone", async () => {
    mkdirSync(join(packs, VOICE_PACK_ID));
    writeFileSync(join(packs, VOICE_PACK_ID, "manifest.json"), "{}");
    expect(await runFetch(`${origin}/full/${ARCHIVE_NAME}`, sha(archive))).toEqual([]);
    expect(served).toEqual([]);
  });
});

test("a pack folder without a manifest is kept as it is, and the line says why", async () => {
  mkdirSync(join(packs, VOICE_PACK_ID));
  writeFileSync(join(packs, VOICE_PACK_ID, "encoder.onnx.000"), "mine");
  const lines = await runFetch(`${origin}/full/${ARCHIVE_NAME}`, sha(archive));
  expect(lines).toHaveLength(1);
  expect(lines[0]).toMatch(/^Voice follow won't be in this build: .* has no manifest\.json/);
  expect(readdirSync(join(packs, VOICE_PACK_ID))).toEqual(["encoder.onnx.000"]);
  expect(served).toEqual([]);
});

test.each([
  ["a wrong digest", () => `${origin}/full/${ARCHIVE_NAME}`, () => "0".repeat(64), () => sizes(), /SHA-256/],
  ["a truncated download", () => `${origin}/cut/${ARCHIVE_NAME}`, () => sha(archive), () => sizes(), /SHA-256/],
  ["an archive that does not unpack", () => `${origin}/junk/${ARCHIVE_NAME}`, () => sha(junk), () => sizes(), /damaged/],
  ["a model file of the wrong size", () => `${origin}/full/${ARCHIVE_NAME}`, () => sha(archive), () => sizes({ "joiner.onnx": 337 }), /joiner\.onnx is 336 bytes, not 337/],
  ["an unreachable server", () => `http://127.0.0.1:9/${ARCHIVE_NAME}`, () => sha(archive), () => sizes(), /download failed/],
  ["a missing file", () => `${origin}/nothing/${ARCHIVE_NAME}`, () => sha(archive), () => sizes(), /download failed.*404/],
])("%s: one clear line, no pack folder, nothing half-written", async (_name, url, digest, sizeSetting, why) => {
  const started = Date.now();
  const lines = await runFetch(url(), digest(), sizeSetting());
  expect(lines).toHaveLength(1);
  expect(lines[0]).toMatch(/^Voice follow won't be in this build: /);
  expect(lines[0]).toMatch(why);
  expect(readdirSync(packs)).toEqual([]);
  expect(readdirSync(cache).filter((n) => n.endsWith(".part"))).toEqual([]);
  expect(Date.now() - started).toBeLessThan(10_000);
});
