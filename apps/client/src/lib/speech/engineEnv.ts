// The speech engine is the Node build of its WebAssembly runtime: it finds its
// files through Node's `fs`, `path` and `crypto` and refuses to start without
// `process`. Inside the speech worker we give it just enough of that world: an
// in-memory, synchronous, read-only file system that "init" fills with the
// voice pack, a POSIX path module and the browser's random source.

type Bytes = Uint8Array;

interface FsError extends Error {
  code: string;
}

function fsError(code: string, syscall: string, path?: string | number): FsError {
  const err = new Error(`${code}: ${syscall}${path === undefined ? "" : ` '${path}'`}`) as FsError;
  err.code = code;
  return err;
}

// Linux values, which the engine maps its own open flags onto.
export const FS_CONSTANTS = {
  O_RDONLY: 0,
  O_WRONLY: 1,
  O_RDWR: 2,
  O_CREAT: 64,
  O_EXCL: 128,
  O_NOCTTY: 256,
  O_TRUNC: 512,
  O_APPEND: 1024,
  O_DIRECTORY: 65536,
  O_NOFOLLOW: 131072,
  O_SYNC: 1052672,
} as const;

const WRITE_FLAGS =
  FS_CONSTANTS.O_WRONLY | FS_CONSTANTS.O_RDWR | FS_CONSTANTS.O_CREAT | FS_CONSTANTS.O_TRUNC | FS_CONSTANTS.O_APPEND;

const S_IFDIR = 0o040000;
const S_IFREG = 0o100000;

// ---------------------------------------------------------------- path

function normalizeString(path: string, allowAboveRoot: boolean): string {
  const out: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (out.length > 0 && out[out.length - 1] !== "..") out.pop();
      else if (allowAboveRoot) out.push("..");
      continue;
    }
    out.push(part);
  }
  return out.join("/");
}

function normalize(path: string): string {
  if (path === "") return ".";
  const abs = path.startsWith("/");
  const trailing = path.endsWith("/");
  let body = normalizeString(path, !abs);
  if (body === "" && !abs) body = ".";
  if (body !== "" && trailing) body += "/";
  return abs ? "/" + body : body;
}

function join(...parts: string[]): string {
  const joined = parts.filter((p) => p !== "").join("/");
  return joined === "" ? "." : normalize(joined);
}

function resolve(...parts: string[]): string {
  let resolved = "";
  for (let i = parts.length - 1; i >= 0 && !resolved.startsWith("/"); i--) {
    const p = parts[i];
    if (!p) continue;
    resolved = resolved === "" ? p : `${p}/${resolved}`;
  }
  if (!resolved.startsWith("/")) resolved = "/" + resolved;
  const body = normalizeString(resolved, false);
  return "/" + body;
}

function dirname(path: string): string {
  if (path === "") return ".";
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const at = trimmed.lastIndexOf("/");
  if (at < 0) return ".";
  if (at === 0) return "/";
  return trimmed.slice(0, at);
}

function basename(path: string, ext?: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  let base = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  if (ext && base.endsWith(ext) && base !== ext) base = base.slice(0, -ext.length);
  return base;
}

function relative(from: string, to: string): string {
  const a = resolve(from).split("/").filter(Boolean);
  const b = resolve(to).split("/").filter(Boolean);
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return [...a.slice(i).map(() => ".."), ...b.slice(i)].join("/");
}

const posixPath = {
  sep: "/",
  delimiter: ":",
  isAbsolute: (p: string) => p.startsWith("/"),
  normalize,
  join,
  resolve,
  dirname,
  basename,
  relative,
  extname: (p: string) => {
    const base = basename(p);
    const dot = base.lastIndexOf(".");
    return dot <= 0 ? "" : base.slice(dot);
  },
};

export const pathModule = { ...posixPath, posix: posixPath };

// ---------------------------------------------------------------- file system

export interface Stat {
  dev: number;
  ino: number;
  mode: number;
  nlink: number;
  uid: number;
  gid: number;
  rdev: number;
  size: number;
  blksize: number;
  blocks: number;
  atime: Date;
  mtime: Date;
  ctime: Date;
  isFile(): boolean;
  isDirectory(): boolean;
  isSymbolicLink(): boolean;
}

interface FileEntry {
  ino: number;
  data: Bytes;
  time: Date;
}

interface OpenFile {
  path: string;
  entry: FileEntry;
}

/** The engine's view of the voice pack: files are written by us, only read by it. */
export class MemoryFiles {
  private files = new Map<string, FileEntry>();
  private fds = new Map<number, OpenFile>();
  private nextFd = 3;
  private nextIno = 2;
  private readonly bootTime = new Date();

  /** Puts a file at an absolute path, read-only for the engine. */
  create(path: string, data: Bytes): void {
    const key = resolve(path);
    if (key === "/") throw fsError("EISDIR", "create", path);
    this.files.set(key, { ino: this.nextIno++, data, time: new Date() });
  }

  /** Removes a file; a missing one is no error. */
  remove(path: string): void {
    this.files.delete(resolve(path));
  }

  has(path: string): boolean {
    return this.files.has(resolve(path));
  }

  private isDir(key: string): boolean {
    if (key === "/") return true;
    const prefix = key + "/";
    for (const name of this.files.keys()) if (name.startsWith(prefix)) return true;
    return false;
  }

  private stat(path: string, syscall: string): Stat {
    const key = resolve(path);
    const file = this.files.get(key);
    if (file) return makeStat(file.ino, S_IFREG | 0o444, file.data.byteLength, file.time);
    if (this.isDir(key)) return makeStat(1, S_IFDIR | 0o555, 4096, this.bootTime);
    throw fsError("ENOENT", syscall, path);
  }

  private fd(fd: number, syscall: string): OpenFile {
    const open = this.fds.get(fd);
    if (!open) throw fsError("EBADF", syscall, fd);
    return open;
  }

  // The synchronous subset of Node's `fs` that the engine calls.
  readonly fs = {
    constants: FS_CONSTANTS,
    existsSync: (path: string) => {
      const key = resolve(path);
      return this.files.has(key) || this.isDir(key);
    },
    statSync: (path: string) => this.stat(path, "stat"),
    lstatSync: (path: string) => this.stat(path, "lstat"),
    fstatSync: (fd: number) => {
      if (fd >= 0 && fd <= 2) return makeStat(0, 0o020666, 0, this.bootTime);
      const open = this.fd(fd, "fstat");
      return makeStat(open.entry.ino, S_IFREG | 0o444, open.entry.data.byteLength, open.entry.time);
    },
    openSync: (path: string, flags: number | string = 0) => {
      const key = resolve(path);
      const writing = typeof flags === "string" ? flags !== "r" : (flags & WRITE_FLAGS) !== 0;
      const entry = this.files.get(key);
      if (!entry) {
        if (this.isDir(key)) throw fsError("EISDIR", "open", path);
        throw fsError(writing ? "EROFS" : "ENOENT", "open", path);
      }
      if (writing) throw fsError("EACCES", "open", path);
      const fd = this.nextFd++;
      this.fds.set(fd, { path: key, entry });
      return fd;
    },
    closeSync: (fd: number) => {
      if (fd >= 0 && fd <= 2) return;
      this.fd(fd, "close");
      this.fds.delete(fd);
    },
    readSync: (
      fd: number,
      buffer: ArrayBufferView,
      offset = 0,
      length = buffer.byteLength - offset,
      position?: number | bigint | null,
    ) => {
      if (fd === 0) return 0;
      const open = this.fd(fd, "read");
      const data = open.entry.data;
      const pos = position === undefined || position === null ? 0 : Number(position);
      const count = Math.max(0, Math.min(length, data.byteLength - pos));
      if (count === 0) return 0;
      const target = new Uint8Array(buffer.buffer, buffer.byteOffset + offset, count);
      target.set(data.subarray(pos, pos + count));
      return count;
    },
    readFileSync: (path: string, encoding?: string) => {
      const key = resolve(path);
      const entry = this.files.get(key);
      if (!entry) throw fsError(this.isDir(key) ? "EISDIR" : "ENOENT", "open", path);
      return encoding ? new TextDecoder().decode(entry.data) : entry.data;
    },
    // Standard output and error are thrown away; nothing else may be written.
    writeSync: (fd: number, _buffer: ArrayBufferView, _offset?: number, length?: number) => {
      if (fd === 1 || fd === 2) return length ?? 0;
      this.fd(fd, "write");
      throw fsError("EBADF", "write", fd);
    },
    readdirSync: (path: string) => {
      const key = resolve(path);
      if (!this.isDir(key)) throw fsError(this.files.has(key) ? "ENOTDIR" : "ENOENT", "scandir", path);
      const prefix = key === "/" ? "/" : key + "/";
      const names = new Set<string>();
      for (const name of this.files.keys()) {
        if (name.startsWith(prefix)) names.add(name.slice(prefix.length).split("/")[0]);
      }
      return [...names].sort();
    },
    readlinkSync: (path: string) => {
      throw fsError(this.fs.existsSync(path) ? "EINVAL" : "ENOENT", "readlink", path);
    },
    statfsSync: () => ({ type: 0, bsize: 4096, blocks: 0, bfree: 0, bavail: 0, files: this.files.size, ffree: 0 }),
    mkdirSync: readOnly("mkdir"),
    writeFileSync: readOnly("open"),
    unlinkSync: readOnly("unlink"),
    rmdirSync: readOnly("rmdir"),
    renameSync: readOnly("rename"),
    symlinkSync: readOnly("symlink"),
    chmodSync: readOnly("chmod"),
    fchmodSync: readOnly("fchmod"),
    chownSync: readOnly("chown"),
    fchownSync: readOnly("fchown"),
    utimesSync: readOnly("utime"),
    futimesSync: readOnly("futime"),
    truncateSync: readOnly("truncate"),
    ftruncateSync: readOnly("ftruncate"),
  };
}

function readOnly(syscall: string) {
  return (path?: unknown): never => {
    throw fsError("EROFS", syscall, typeof path === "string" || typeof path === "number" ? path : undefined);
  };
}

function makeStat(ino: number, mode: number, size: number, time: Date): Stat {
  const kind = mode & 0o170000;
  return {
    dev: 1,
    ino,
    mode,
    nlink: 1,
    uid: 0,
    gid: 0,
    rdev: 0,
    size,
    blksize: 4096,
    blocks: Math.ceil(size / 512),
    atime: time,
    mtime: time,
    ctime: time,
    isFile: () => kind === S_IFREG,
    isDirectory: () => kind === S_IFDIR,
    isSymbolicLink: () => false,
  };
}

// ---------------------------------------------------------------- process and require

type RandomSource = <T extends ArrayBufferView>(view: T) => T;

function browserRandom<T extends ArrayBufferView>(view: T): T {
  // getRandomValues takes at most 65,536 bytes a call.
  const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  for (let at = 0; at < bytes.length; at += 65536) {
    globalThis.crypto.getRandomValues(bytes.subarray(at, Math.min(bytes.length, at + 65536)));
  }
  return view;
}

export interface EngineEnv {
  files: MemoryFiles;
  process: Record<string, unknown>;
  require: (name: string) => unknown;
}

/** Builds the Node look-alike; `install` puts it on the given global object. */
export function createEngineEnv(random: RandomSource = browserRandom): EngineEnv {
  const files = new MemoryFiles();
  let cwd = "/";
  const proc = {
    versions: { node: "20.0.0" },
    version: "v20.0.0",
    platform: "linux",
    argv: ["node", "/speech-engine"],
    env: {} as Record<string, string>,
    exitCode: 0,
    stdin: { fd: 0 },
    stdout: { fd: 1 },
    stderr: { fd: 2 },
    cwd: () => cwd,
    chdir: (dir: string) => {
      const next = resolve(cwd, dir);
      if (!files.fs.existsSync(next)) throw fsError("ENOENT", "chdir", dir);
      cwd = next;
    },
    binding: (name: string) => {
      if (name === "constants") return { fs: FS_CONSTANTS };
      throw new Error(`No such module: ${name}`);
    },
    on: () => proc,
    exit: (code?: number) => {
      throw new Error(`speech engine exited (${code ?? 0})`);
    },
  };
  const crypto = {
    randomFillSync: random,
    randomBytes: (n: number) => random(new Uint8Array(n)),
  };
  const modules: Record<string, unknown> = {
    fs: files.fs,
    path: pathModule,
    crypto,
  };
  const require = (name: string) => {
    const key = name.startsWith("node:") ? name.slice(5) : name;
    if (key in modules) return modules[key];
    throw new Error(`Cannot find module '${name}'`);
  };
  return { files, process: proc, require };
}

/**
 * Installs the look-alike on `scope` (the worker's global object). `dirname`
 * becomes the engine's own folder; it reads its WebAssembly from `wasmBinary`.
 */
export function installEngineEnv(scope: Record<string, unknown>, env: EngineEnv, dirname: string): void {
  scope.process = env.process;
  scope.require = env.require;
  scope.__dirname = dirname.replace(/\/+$/, "");
  // The API wrapper announces itself through module.exports in Node.
  scope.module = { exports: {} };
}
