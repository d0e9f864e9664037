// The user's Claude key in Chromium: with a key stored and the user signed in, the
// assistant's requests reach the Messages API stand-in with the key, and nothing else
// the page sends (error reports, feedback, sync, the relay) ever carries it.
import { createServer, type IncomingMessage } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { results, search, startStandIn, stream, text, toolCall, type StandIn } from "../src/machine/claudeStandIn.testkit";
import { voices } from "../scripts/voices";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";

const KEY = "sk-ant-api03-e2e-Zq8xW4pL0mN7vR2tY6uI9oP3aS5dF1gH";

interface Seen {
  url: string;
  method: string;
  body: string;
}

// A recording stand-in for the product's API server: it answers every call and
// turns the relay's WebSocket away, which still shows where the page tried to go.
async function startProductApi() {
  const seen: Seen[] = [];
  const upgrades: string[] = [];
  const server = createServer((req: IncomingMessage, res) => {
    res.setHeader("access-control-allow-origin", String(req.headers.origin ?? "*"));
    res.setHeader("access-control-allow-headers", "content-type, authorization");
    res.setHeader("access-control-allow-methods", "GET, POST, PUT, DELETE");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      seen.push({ url: req.url ?? "", method: req.method ?? "", body: Buffer.concat(chunks).toString("utf8") });
      const path = (req.url ?? "").split("?")[0];
      const answer = path === "/api/config" ? { emailCodes: false, google: null, apple: null } : { ok: true, scripts: [], changes: [], cursor: 0 };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(answer));
    });
  });
  server.on("upgrade", (req, socket) => {
    upgrades.push(req.url ?? "");
    socket.destroy();
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address();
  if (!addr || typeof addr === "string") throw new Error("no address");
  return {
    base: `http://127.0.0.1:${addr.port}`,
    seen,
    upgrades,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

let claude: StandIn;
let product: Awaited<ReturnType<typeof startProductApi>>;
let page: Served;
let browser: Browser;
let outDir: string;

beforeAll(async () => {
  claude = await startStandIn();
  product = await startProductApi();
  outDir = mkdtempSync(join(tmpdir(), "norvela-machine-page-"));
  await buildFixturePage("machine-page", outDir, {
    apiBase: product.base,
    define: { __NORVELA_ANTHROPIC_BASE__: JSON.stringify(claude.base) },
    // The route table reaches the pack screens, whose narration needs the dictionary module.
    plugins: [voices()],
  });
  page = await serveDir(outDir);
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await page?.close();
  await product?.close();
  await claude?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

test("the key goes only to the Messages API, never in reports, feedback, sync or the relay", async () => {
  const ctx = await browser.newContext();
  await ctx.addInitScript(
    ([key]) => {
      if (localStorage.getItem("norvela.machine.key")) return;
      localStorage.setItem("norvela.machine.key", JSON.stringify(key));
      localStorage.setItem("norvela.auth", JSON.stringify({ token: "session-token-e2e-123456", user: { id: "u1", email: "ada@example.com", name: "Ada" } }));
      localStorage.setItem(
        "norvela.desk.scripts",
        JSON.stringify([{ id: "s1", title: "Grinders", folder: "", tags: [], body: "Cheap grinders got good.", createdAt: 1, updatedAt: 2 }]),
      );
    },
    [KEY],
  );
  const tab = await ctx.newPage();
  const requests: { url: string; headers: Record<string, string>; body: string }[] = [];
  const sockets: { url: string; frames: string[] }[] = [];
  tab.on("request", async (req) => {
    requests.push({ url: req.url(), headers: await req.allHeaders(), body: req.postData() ?? "" });
  });
  tab.on("websocket", (ws) => {
    const entry = { url: ws.url(), frames: [] as string[] };
    sockets.push(entry);
    ws.on("framesent", (f) => entry.frames.push(String(f.payload)));
  });

  // The desk frame starts the sync and the relay for the signed-in user.
  await tab.goto(page.origin + "/app");
  await expect.poll(() => product.seen.some((r) => r.url.startsWith("/api/sync")), { timeout: 15_000 }).toBe(true);
  await expect.poll(() => product.upgrades.length + sockets.length, { timeout: 15_000 }).toBeGreaterThan(0);

  await tab.goto(page.origin + "/machine");
  await tab.waitForFunction(() => "machineTest" in window);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const run = (name: string) => tab.evaluate((n) => (window as any).machineTest[n](), name);

  claude.reply(
    stream([
      search("s1", "espresso grinders"),
      results("s1", ["https://a.example/1", "https://b.example/2"]),
      toolCall("save_findings", {
        trends: [{ finding: "Grinder tests do well.", sources: [{ url: "https://a.example/1", title: "A", date: "" }] }],
        ideas: [],
      }),
    ], "tool_use"),
    stream([text("A short script that streams in pieces to the page.")]),
    { kind: "error", status: 401, type: "authentication_error", message: "invalid x-api-key" },
  );
  expect(await run("trends")).toEqual({
    statuses: ["Reading your brief…", "Searching: espresso grinders", "Reading 2 pages…", "Checking sources…"],
    trends: ["Grinder tests do well."],
    pagesRead: 2,
  });
  const script = await run("script");
  expect(script.text).toBe("A short script that streams in pieces to the page.");
  expect(script.updates).toBeGreaterThan(1);
  const refused = "That Claude key wasn’t accepted. Check it in “Your Claude key” and try again.";
  expect(await run("refusedKey")).toBe(refused);

  // The same key pasted again into the real key dialog: refused, shown, and the stored one kept.
  claude.reply({ kind: "error", status: 401, type: "authentication_error", message: "invalid x-api-key" });
  await tab.getByRole("button", { name: /Your Claude key/ }).click();
  const dialog = tab.getByRole("dialog", { name: "Your Claude key" });
  await dialog.getByLabel("Replace the key").fill(` ${KEY}\n`);
  await dialog.getByRole("button", { name: "Check and save" }).click();
  await dialog.getByRole("alert").getByText(refused).waitFor();
  expect(await tab.evaluate(() => localStorage.getItem("norvela.machine.key"))).toBe(JSON.stringify(KEY));
  await dialog.getByRole("button", { name: "Close" }).click();
  await expect.poll(() => product.seen.filter((r) => r.url === "/api/report").length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
  await expect.poll(() => product.seen.some((r) => r.url === "/api/feedback")).toBe(true);

  // The Messages API got the key on each of its four requests (and the page's preflights).
  const toClaude = requests.filter((r) => r.url.startsWith(claude.base));
  expect(claude.requests.map((r) => r.path.split("?")[0])).toEqual(["/v1/messages", "/v1/messages", "/v1/models", "/v1/models"]);
  expect(toClaude.filter((r) => JSON.stringify(r.headers).includes(KEY))).toHaveLength(4);

  // Everything else the page sent, as the browser and the server saw it.
  const elsewhere = requests.filter((r) => !r.url.startsWith(claude.base));
  expect(elsewhere.some((r) => r.url.startsWith(product.base + "/api/report"))).toBe(true);
  const carriers = [
    ...elsewhere.filter((r) => r.url.includes(KEY) || r.body.includes(KEY) || JSON.stringify(r.headers).includes(KEY)).map((r) => r.url),
    ...product.seen.filter((r) => r.url.includes(KEY) || r.body.includes(KEY)).map((r) => r.url),
    ...product.upgrades.filter((u) => u.includes(KEY)),
    ...sockets.filter((s) => s.url.includes(KEY) || s.frames.some((f) => f.includes(KEY))).map((s) => s.url),
  ];
  expect(carriers).toEqual([]);
  // The feedback still arrived, with the pasted key taken out.
  expect(product.seen.find((r) => r.url === "/api/feedback")!.body).toContain("[redacted]");
  await ctx.close();
});
