// Fetches the speech model archive once into a cache, checks it, and lays it out as the
// voice pack folder (manifest.json and split parts) that the page installs from.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  closeSync,
  createReadStream,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readSync,
  renameSync,
  rmSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import { basename, join } from "node:path";
import { pathToFileURL } from "node:url";

/** The files the engine opens, in manifest order. */
export const PACK_FILES = ["encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"];
/** No cached response may be larger than this. */
export const PART_SIZE = 20 * 1024 * 1024;
const CONNECT_TIMEOUT_S = 5;

class Skip extends Error {}

async function fileSha256(path) {
  const hash = createHash("sha256");
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest("hex");
}

/** "a=1,b=2" → { a: 1, b: 2 } */
export function parseSizes(text) {
  const sizes = {};
  for (const item of text.split(",")) {
    const [name, value] = item.split("=");
    if (!PACK_FILES.includes(name) || !/^\d+$/.test(value ?? "")) throw new Error(`bad size setting: ${item}`);
    sizes[name] = Number(value);
  }
  for (const name of PACK_FILES) if (!(name in sizes)) throw new Error(`no size setting for ${name}`);
  return sizes;
}

function download(url, to, connectTimeout) {
  const r = spawnSync(
    "curl",
    [
      "--fail", "--location", "--silent", "--show-error",
      "--connect-timeout", String(connectTimeout),
      // A stalled transfer gives up instead of hanging the build.
      "--speed-limit", "1024", "--speed-time", "30",
      "--output", to, url,
    ],
    { encoding: "utf8" },
  );
  if (r.error) throw new Skip(`curl could not run (${r.error.message})`);
  if (r.status !== 0) {
    const why = (r.stderr || "").trim().split("\n").pop().replace(/^curl: \(\d+\)\s*/, "");
    throw new Skip(`the download failed (${why || "curl exit " + r.status})`);
  }
}

/** Every regular file under `dir` named `name`. */
function findFiles(dir, name, found = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) findFiles(path, name, found);
    else if (entry.name === name) found.push(path);
  }
  return found;
}

/** Copies `from` into parts of at most `partSize` bytes in `dir`; returns part names and SHA-256. */
function splitFile(from, name, size, partSize, dir) {
  const count = Math.max(1, Math.ceil(size / partSize));
  const parts = [];
  const hash = createHash("sha256");
  const buf = Buffer.alloc(Math.min(partSize, 4 * 1024 * 1024));
  const input = openSync(from, "r");
  try {
    for (let i = 0; i < count; i++) {
      const part = count === 1 ? name : `${name}.${String(i).padStart(3, "0")}`;
      const out = openSync(join(dir, part), "wx");
      try {
        let left = Math.min(partSize, size - i * partSize);
        while (left > 0) {
          const n = readSync(input, buf, 0, Math.min(buf.length, left), null);
          if (n === 0) throw new Skip(`${name} ended early`);
          hash.update(buf.subarray(0, n));
          writeSync(out, buf, 0, n);
          left -= n;
        }
      } finally {
        closeSync(out);
      }
      parts.push(part);
    }
  } finally {
    closeSync(input);
  }
  return { parts, sha256: hash.digest("hex") };
}

/**
 * Makes `<packs>/<id>/` from the archive at `url` unless it is there already.
 * Resolves to { status: "present" | "installed" } or { status: "skipped", reason }:
 * a skip leaves no pack folder and nothing half-written behind.
 */
export async function fetchVoicePack(o) {
  const target = join(o.packs, o.id);
  if (existsSync(join(target, "manifest.json"))) return { status: "present" };
  // Someone else's folder: never replaced or deleted here.
  if (existsSync(target)) return { status: "skipped", reason: `${target} has no manifest.json; move it away to fetch the pack` };
  const partSize = o.partSize ?? PART_SIZE;
  mkdirSync(o.packs, { recursive: true });
  // Left over from a run that was killed part-way.
  for (const name of readdirSync(o.packs)) {
    if (name.startsWith(`.${o.id}.tmp-`)) rmSync(join(o.packs, name), { recursive: true, force: true });
  }
  let work;
  try {
    mkdirSync(o.cache, { recursive: true });
    const archive = join(o.cache, basename(new URL(o.url).pathname) || `${o.id}.tar.bz2`);
    const want = o.sha256.toLowerCase();
    if (!existsSync(archive) || (await fileSha256(archive)) !== want) {
      rmSync(archive, { force: true });
      const partial = archive + ".part";
      rmSync(partial, { force: true });
      download(o.url, partial, o.connectTimeout ?? CONNECT_TIMEOUT_S);
      if ((await fileSha256(partial)) !== want) {
        rmSync(partial, { force: true });
        throw new Skip("the downloaded archive's SHA-256 digest is not the expected one");
      }
      renameSync(partial, archive);
    }

    work = mkdtempSync(join(o.packs, `.${o.id}.tmp-`));
    const raw = join(work, "raw");
    const pack = join(work, "pack");
    mkdirSync(raw);
    mkdirSync(pack);
    const tar = spawnSync(
      "tar",
      ["-xjf", archive, "-C", raw, "--no-same-owner", "--no-same-permissions", "--wildcards", "--no-anchored", ...PACK_FILES],
      { encoding: "utf8" },
    );
    if (tar.error || tar.status !== 0) {
      const why = (tar.stderr || tar.error?.message || "").trim().split("\n")[0];
      throw new Skip(`the archive is damaged (${why || "tar exit " + tar.status})`);
    }
    const files = [];
    for (const name of PACK_FILES) {
      const found = findFiles(raw, name).filter((p) => lstatSync(p).isFile());
      if (found.length !== 1) throw new Skip(`the archive is damaged (${found.length ? "more than one" : "no"} ${name})`);
      const size = lstatSync(found[0]).size;
      if (size !== o.sizes[name]) throw new Skip(`the archive is damaged (${name} is ${size} bytes, not ${o.sizes[name]})`);
      const { parts, sha256 } = splitFile(found[0], name, size, partSize, pack);
      files.push({ name, size, sha256, parts });
    }
    const manifest = {
      id: o.id,
      language: "en",
      label: "English",
      totalBytes: files.reduce((n, f) => n + f.size, 0),
      files,
    };
    writeFileSync(join(pack, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");
    renameSync(pack, target);
    return { status: "installed", totalBytes: manifest.totalBytes };
  } catch (e) {
    if (e instanceof Skip) return { status: "skipped", reason: e.message };
    return { status: "skipped", reason: e instanceof Error ? e.message : String(e) };
  } finally {
    if (work) rmSync(work, { recursive: true, force: true });
  }
}

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || argv[i + 1] === undefined) throw new Error(`bad argument: ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const need of ["url", "sha256", "sizes", "id", "packs", "cache"]) {
    if (!out[need]) throw new Error(`missing --${need}`);
  }
  return out;
}

async function main() {
  const a = args(process.argv.slice(2));
  const result = await fetchVoicePack({
    url: a.url,
    sha256: a.sha256,
    sizes: parseSizes(a.sizes),
    id: a.id,
    packs: a.packs,
    cache: a.cache,
    partSize: a["part-size"] ? Number(a["part-size"]) : undefined,
    connectTimeout: a["connect-timeout"] ? Number(a["connect-timeout"]) : undefined,
  });
  if (result.status === "installed") {
    console.error(`voice pack ${a.id} laid out (${Math.round(result.totalBytes / 1_000_000)} MB)`);
  } else if (result.status === "skipped") {
    console.error(`Voice follow won't be in this build: ${result.reason}.`);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  main().catch((e) => {
    console.error(`Voice follow won't be in this build: ${e instanceof Error ? e.message : e}.`);
  });
}
