// Shared pieces of the browser tests: a static server for the built page and
// Debian's Chromium driven through playwright-core.
import { execFile, execFileSync } from "node:child_process";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createHash } from "node:crypto";
import {
  cpSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import {
  chromium,
  type Browser,
  type BrowserContext,
  type BrowserContextOptions,
  type LaunchOptions,
  type Page,
} from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";
import { build, type PluginOption } from "vite";
import react from "@vitejs/plugin-react";
import { startApiServer, type ApiServer } from "./api-server";

export const CLIENT_DIR = resolve(__dirname, "..");
// NORVELA_DIST points the tests and benchmarks at another build of the page.
export const DIST_DIR = process.env.NORVELA_DIST ? resolve(process.env.NORVELA_DIST) : join(CLIENT_DIR, "dist");
export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".webmanifest": "application/manifest+json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".wasm": "application/wasm",
  ".txt": "text/plain; charset=utf-8",
  ".onnx": "application/octet-stream",
};

export type Route = (req: IncomingMessage, res: ServerResponse) => boolean | Promise<boolean>;

export interface Served {
  server: Server;
  origin: string;
  /** Every path asked of this server, in order. */
  requests: string[];
  close(): Promise<void>;
}

/** Serves `root` on 127.0.0.1 with the entry-page fall-back for routes. `routes` run first. */
export async function serveDir(root = DIST_DIR, routes: Route[] = []): Promise<Served> {
  const requests: string[] = [];
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    requests.push(url.pathname);
    for (const route of routes) {
      if (await route(req, res)) return;
    }
    let path = normalize(join(base, decodeURIComponent(url.pathname)));
    if (path !== base && !path.startsWith(base + sep)) {
      res.writeHead(403).end();
      return;
    }
    let body: Buffer | undefined;
    try {
      if (statSync(path).isDirectory()) path = join(path, "index.html");
      body = readFileSync(path);
    } catch {
      if (extname(url.pathname) === "") {
        path = join(base, "index.html");
        body = readFileSync(path);
      }
    }
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": TYPES[extname(path)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address();
  if (!addr || typeof addr === "string") throw new Error("no address");
  return {
    server,
    origin: `http://127.0.0.1:${addr.port}`,
    requests,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

export interface LaunchExtra {
  /** Fake camera and microphone; `audioFile` feeds a WAV file to the microphone. */
  fakeMedia?: boolean;
  audioFile?: string;
  args?: string[];
}

/** Headless Chromium with a fresh, throw-away profile. */
export async function launchBrowser(extra: LaunchExtra = {}, options: LaunchOptions = {}): Promise<Browser> {
  const args = [...CHROMIUM_ARGS, ...(extra.args ?? [])];
  if (extra.fakeMedia || extra.audioFile) {
    args.push("--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream");
    if (extra.audioFile) args.push(`--use-file-for-fake-audio-capture=${extra.audioFile}`);
  }
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args, ...options });
}

/** A persistent context on its own temporary user-data folder (removed on close). */
export async function launchPersistent(
  extra: LaunchExtra = {},
): Promise<BrowserContext & { dispose(): Promise<void> }> {
  const dir = mkdtempSync(join(tmpdir(), "norvela-chromium-"));
  const args = [...CHROMIUM_ARGS, ...(extra.args ?? [])];
  const ctx = await chromium.launchPersistentContext(dir, { executablePath: CHROMIUM, headless: true, args });
  return Object.assign(ctx, {
    async dispose() {
      await ctx.close();
      rmSync(dir, { recursive: true, force: true });
    },
  });
}

/** The API base the built page (dist/) carries: the build-time default unless VITE_API_BASE was set. */
export const BUILT_API_BASE = (process.env.VITE_API_BASE || "http://127.0.0.1:8787").replace(/\/+$/, "");

/**
 * Copies the built page into `dir` with its API base swapped for `apiBase`, which is
 * what a build with VITE_API_BASE=apiBase gives, without building again.
 */
export function copyDistFor(apiBase: string, dir: string): void {
  copyBuildFor(DIST_DIR, BUILT_API_BASE, apiBase, dir);
}

/** Copies the build in `from`, made for the API base `builtFor`, into `dir` with `apiBase` in its place. */
function copyBuildFor(from: string, builtFor: string, apiBase: string, dir: string): void {
  cpSync(from, dir, { recursive: true });
  const quoted = (text: string) => [`"${text}"`, `'${text}'`, `\`${text}\``];
  let swapped = 0;
  for (const name of readdirSync(join(dir, "assets"))) {
    if (!name.endsWith(".js")) continue;
    const file = join(dir, "assets", name);
    let text = readFileSync(file, "utf8");
    const before = text;
    for (const [a, b] of quoted(builtFor).map((q, i) => [q, quoted(apiBase)[i]])) {
      text = text.split(a).join(b);
    }
    if (text !== before) {
      writeFileSync(file, text);
      swapped++;
    }
  }
  if (swapped === 0) throw new Error(`the build in ${from} does not carry the API base ${builtFor}; rebuild it`);
}

/** Builds the test page e2e/fixtures/<name> (its own index.html) into `outDir`. */
export async function buildFixturePage(
  name: string,
  outDir: string,
  options: { apiBase?: string; plugins?: PluginOption[]; publicDir?: string; define?: Record<string, string> } = {},
): Promise<void> {
  await build({
    configFile: false,
    logLevel: "error",
    root: join(CLIENT_DIR, "e2e", "fixtures", name),
    publicDir: options.publicDir ?? false,
    plugins: [react(), ...(options.plugins ?? [])],
    define: {
      ...(options.apiBase ? { "import.meta.env.VITE_API_BASE": JSON.stringify(options.apiBase) } : {}),
      ...(options.define ?? {}),
    },
    build: { outDir, emptyOutDir: true, chunkSizeWarningLimit: 4096 },
  });
}

// ---- the usual set-up of a browser test file ----

export interface BrowserTest {
  readonly served: Served;
  readonly browser: Browser;
  /** A fresh context for `fn`, closed afterwards. */
  withContext<T>(fn: (ctx: BrowserContext) => Promise<T>, options?: BrowserContextOptions): Promise<T>;
  /** A fresh page in a fresh context; an uncaught error on it fails the test. */
  withPage<T>(fn: (page: Page, ctx: BrowserContext) => Promise<T>, options?: BrowserContextOptions): Promise<T>;
}

export interface BrowserTestSetup {
  /** The folder served (the built page by default) and routes answered before it. */
  root?: string;
  routes?: Route[];
  launch?: LaunchExtra;
  /** Options every context starts from (a viewport, say). */
  context?: BrowserContextOptions;
}

/** Serves the page and starts Chromium before the file's tests; closes both after them. */
export function browserTest(setup: BrowserTestSetup = {}): BrowserTest {
  let served: Served | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    served = await serveDir(setup.root, setup.routes);
    browser = await launchBrowser(setup.launch);
  });
  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });
  const test: BrowserTest = {
    get served() {
      if (!served) throw new Error("the page is served only once the tests start");
      return served;
    },
    get browser() {
      if (!browser) throw new Error("the browser starts only once the tests start");
      return browser;
    },
    async withContext(fn, options = {}) {
      const ctx = await test.browser.newContext({ ...setup.context, ...options });
      try {
        return await fn(ctx);
      } finally {
        await ctx.close();
      }
    },
    async withPage(fn, options = {}) {
      return test.withContext(async (ctx) => {
        const page = await ctx.newPage();
        const errors: string[] = [];
        page.on("pageerror", (e) => errors.push(e.message));
        const out = await fn(page, ctx);
        expect(errors).toEqual([]);
        return out;
      }, options);
    },
  };
  return test;
}

/** The path of the page's address. */
export const pathOf = (page: Page) => new URL(page.url()).pathname;

/** A value from the page's local storage, parsed (null when absent). */
export const storedValue = <T = unknown>(page: Page, key: string): Promise<T | null> =>
  page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key);

/** Builds the app itself (its own Vite config) into `outDir` with these build-time values. */
async function buildApp(outDir: string, define: Record<string, string>): Promise<void> {
  await build({
    configFile: join(CLIENT_DIR, "vite.config.ts"),
    root: CLIENT_DIR,
    logLevel: "error",
    define,
    build: { outDir, emptyOutDir: true },
  });
}

/** The API base a shared build is made for, swapped for each file's own server in its copy. */
const SHARED_BUILD_API_BASE = "http://norvela-shared-build.invalid";

/**
 * A build of the app with these build-time values (the API base among them), made once in the
 * run's shared folder (the browser tests' global set-up makes it) and copied into `outDir` with
 * the file's own API base; built straight into `outDir` where no run shares builds. Two files
 * asking at once may both build: the first finished is kept, which is still one build a file
 * at worst, never a half-built one, since a build only appears there whole (by a rename).
 */
async function sharedAppBuild(outDir: string, apiBase: string, values: Record<string, string>): Promise<void> {
  const define = (base: string) => ({ ...values, "import.meta.env.VITE_API_BASE": JSON.stringify(base) });
  const shared = process.env.NORVELA_E2E_BUILDS;
  if (!shared || !existsSync(shared)) return buildApp(outDir, define(apiBase));
  const key = createHash("sha256").update(JSON.stringify(Object.entries(values).sort())).digest("hex").slice(0, 16);
  const kept = join(shared, `app-${key}`);
  if (!existsSync(join(kept, "index.html"))) {
    const making = mkdtempSync(join(shared, "building-"));
    await buildApp(making, define(SHARED_BUILD_API_BASE));
    try {
      renameSync(making, kept);
    } catch {
      rmSync(making, { recursive: true, force: true }); // another file's build got there first
    }
  }
  copyBuildFor(kept, SHARED_BUILD_API_BASE, apiBase, outDir);
}

/**
 * Builds the app itself (its own Vite config) into a new temporary folder, as a build
 * with or without the voice pack would be, whatever static/ holds here; returns the folder.
 */
export async function buildAppVariant(options: { voicePack: boolean }): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "norvela-app-"));
  await sharedAppBuild(outDir, BUILT_API_BASE, { __NORVELA_VOICE_PACK__: JSON.stringify(options.voicePack) });
  return outDir;
}

/**
 * Builds the app itself (its own Vite config) into `outDir` for the API server at `apiBase`,
 * with further build-time settings (`VITE_*` names and their values), as
 * `VITE_API_BASE=apiBase vite build` with those set would. Settings the build folds into its
 * code (the crew's STUN server) can't be swapped in a copy afterwards.
 */
export async function buildAppFor(
  outDir: string,
  apiBase: string,
  settings: Record<string, string> = {},
): Promise<void> {
  const values: Record<string, string> = {};
  for (const [name, value] of Object.entries(settings)) values[`import.meta.env.${name}`] = JSON.stringify(value);
  await sharedAppBuild(outDir, apiBase, values);
}

export interface VoicePackBuilds {
  readonly browser: Browser;
  /** The served build made with or without the voice pack. */
  served(voicePack: boolean): Served;
}

/**
 * Builds and serves the app with and without the voice pack and starts Chromium before
 * the file's tests; closes and removes everything after them. The pack folder answers
 * 404 whether or not this machine fetched a pack, so both builds meet a device without
 * it installed.
 */
export function voicePackBuilds(): VoicePackBuilds {
  const builds: { voicePack: boolean; dir: string; served: Served }[] = [];
  let browser: Browser | undefined;
  const noPack: Route = (req, res) => {
    if (!(req.url ?? "").startsWith("/voice/packs/")) return false;
    res.writeHead(404).end();
    return true;
  };
  beforeAll(async () => {
    for (const voicePack of [true, false]) {
      const dir = await buildAppVariant({ voicePack });
      builds.push({ voicePack, dir, served: await serveDir(dir, [noPack]) });
    }
    browser = await launchBrowser();
  }, 600_000);
  afterAll(async () => {
    await browser?.close();
    for (const b of builds) {
      await b.served.close();
      rmSync(b.dir, { recursive: true, force: true });
    }
  });
  return {
    get browser() {
      if (!browser) throw new Error("the browser starts only once the tests start");
      return browser;
    },
    served(voicePack) {
      const found = builds.find((b) => b.voicePack === voicePack);
      if (!found) throw new Error(`no build ${voicePack ? "with" : "without"} the voice pack`);
      return found.served;
    },
  };
}

export interface AppWithApi {
  readonly api: ApiServer;
  readonly app: Served;
  readonly browser: Browser;
}

/**
 * A copy of the built page pointed at a real API server of its own, served from a new
 * temporary folder, and Chromium, for the file's tests; all stopped and removed after them.
 */
export function appWithApiServer(dirPrefix: string): AppWithApi {
  let api: ApiServer | undefined;
  let app: Served | undefined;
  let browser: Browser | undefined;
  let dir: string | undefined;
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), dirPrefix));
    app = await serveDir(dir);
    api = await startApiServer({ origins: [app.origin] });
    copyDistFor(api.base, dir);
    browser = await launchBrowser();
  }, 120_000);
  afterAll(async () => {
    await browser?.close();
    await app?.close();
    await api?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const started = <T>(value: T | undefined): T => {
    if (value === undefined) throw new Error("the page, server and browser start only once the tests start");
    return value;
  };
  return {
    get api() {
      return started(api);
    },
    get app() {
      return started(app);
    },
    get browser() {
      return started(browser);
    },
  };
}

/**
 * Runs `script` in the page at `url` inside WebKitGTK (under Xvfb) through the probe
 * fixture, and returns the JSON object the script's result line carries.
 */
export function webkitProbe(url: string, script: string): Promise<Record<string, unknown>> {
  return new Promise((resolve, reject) => {
    const child = execFile(
      "xvfb-run",
      ["-a", "/usr/bin/python3", join(CLIENT_DIR, "e2e", "fixtures", "webkit-probe.py"), url, "90"],
      { timeout: 110_000, env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" } },
      (err, stdout, stderr) => {
        const line = String(stdout)
          .split("\n")
          .find((l) => l.startsWith("RESULT "));
        if (line) resolve(JSON.parse(line.slice(7)));
        else reject(new Error(`no result (${err?.message ?? "exit"}): ${String(stderr).slice(-1500)}`));
      },
    );
    child.stdin?.end(script);
  });
}

/** How many pictures (video packets) a media file holds, as ffprobe counts them. */
export function countPictures(file: string): number {
  const out = execFileSync(
    "ffprobe",
    ["-v", "error", "-select_streams", "v", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file],
    { encoding: "utf8" },
  );
  return Number(out.trim());
}
