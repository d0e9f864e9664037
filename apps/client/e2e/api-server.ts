// Starts the real API server (apps/server/build/norvela-server) on 127.0.0.1 with a
// temporary database, for browser tests that sign in, sync, pair or relay.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const SERVER_BIN = resolve(__dirname, "../../server/build/norvela-server");

export interface ApiServerOptions {
  /** Page origins allowed to call the API (added to the server's defaults). */
  origins?: string[];
  /** Further NORVELA_* settings. */
  env?: Record<string, string>;
  /** Serve the built web application (dist/) from the server too. */
  webRoot?: string;
}

export interface ApiServer {
  /** http://127.0.0.1:PORT; the port stays the same across restart(). */
  base: string;
  dbPath: string;
  /** File the server writes outgoing mail to (e-mail codes are on). */
  mailFile: string;
  /** Text of every mail sent so far. */
  mails(): string;
  /** The newest 6-digit code mailed to `email`, or null. */
  lastEmailCode(email: string): string | null;
  stop(): Promise<void>;
  restart(): Promise<void>;
  /** Stops the server, keeping its database, until `up()`: a server that has gone away. */
  down(): Promise<void>;
  /** Starts a server taken `down()` again, on the same port. */
  up(): Promise<void>;
}

const READY = /^listening on (http:\/\/\S+)$/m;

function launch(env: NodeJS.ProcessEnv): Promise<{ child: ChildProcess; base: string }> {
  return new Promise((ok, fail) => {
    const child = spawn(SERVER_BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      fail(new Error(`norvela-server did not start in time\n${err}`));
    }, 20000);
    child.stdout!.setEncoding("utf8");
    child.stdout!.on("data", (chunk: string) => {
      out += chunk;
      const m = READY.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ child, base: m[1] });
      }
    });
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (chunk: string) => {
      if (err.length < 20000) err += chunk;
      if (process.env.NORVELA_SERVER_LOG) process.stderr.write(chunk);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`norvela-server exited (${code}) before it was ready\n${err}`));
    });
  });
}

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(kill);
      ok();
    });
    child.kill("SIGTERM");
  });
}

export async function startApiServer(opts: ApiServerOptions = {}): Promise<ApiServer> {
  if (!existsSync(SERVER_BIN)) throw new Error(`build the server first: ${SERVER_BIN} is missing`);
  const dir = mkdtempSync(join(tmpdir(), "norvela-api-"));
  const dbPath = join(dir, "norvela.db");
  const mailFile = join(dir, "mail.txt");
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    HOME: process.env.HOME,
    NORVELA_DB: dbPath,
    NORVELA_SMTP_CAPTURE: mailFile,
    NORVELA_ORIGINS: (opts.origins ?? []).join(","),
    // Browser tests sign in often from one address.
    NORVELA_RATE_SIGNIN: "1000/60",
    NORVELA_RATE_CLAIM: "1000/60",
    NORVELA_RATE_OTP: "1000/60",
    ...(opts.webRoot ? { NORVELA_WEB_ROOT: opts.webRoot } : {}),
    ...opts.env,
  };
  let port = "0";
  let current = await launch({ ...env, NORVELA_LISTEN: `127.0.0.1:${port}` });
  port = new URL(current.base).port;

  const mails = () => (existsSync(mailFile) ? readFileSync(mailFile, "utf8") : "");
  const server: ApiServer = {
    base: current.base,
    dbPath,
    mailFile,
    mails,
    lastEmailCode(email: string) {
      const parts = mails().split("\r\n.\r\n");
      for (let i = parts.length - 1; i >= 0; i--) {
        const to = /^To: <([^>]*)>/m.exec(parts[i]);
        if (!to || to[1].toLowerCase() !== email.trim().toLowerCase()) continue;
        const code = /\b(\d{6})\b/.exec(parts[i].split("\r\n\r\n").slice(1).join("\n"));
        if (code) return code[1];
      }
      return null;
    },
    async stop() {
      await stopChild(current.child);
      rmSync(dir, { recursive: true, force: true });
    },
    async restart() {
      await server.down();
      await server.up();
    },
    down: () => stopChild(current.child),
    async up() {
      current = await launch({ ...env, NORVELA_LISTEN: `127.0.0.1:${port}` });
      server.base = current.base;
    },
  };
  return server;
}

/**
 * Signs a new account up and in on `api`, and answers the page's stored sign-in record as JSON
 * text ({"token", "user"}), for a test page to start signed in.
 */
export async function signedInAuth(api: ApiServer, name: string): Promise<string> {
  const email = `${name.replace(/\W/g, "").toLowerCase()}${Date.now()}@example.com`;
  const account = { email, password: "correct horse 1" };
  const post = (path: string, body: unknown) =>
    fetch(api.base + path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  const up = await post("/api/auth/sign-up/email", { name, ...account });
  if (up.status !== 200) throw new Error(`sign-up answered ${up.status}`);
  const res = await post("/api/auth/sign-in/email", account);
  const body = (await res.json()) as { token?: string; user: unknown };
  return JSON.stringify({ token: res.headers.get("set-auth-token") || body.token, user: body.user });
}
