// The camera crew between two browser contexts signed in to one account: every
// crew message and the connection set-up go through the real server's relay.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";
import { startApiServer, type ApiServer } from "./api-server";
import { call, crewPage, crewScenario } from "./fixtures/crewScenario";

let outDir: string;
let served: Served;
let api: ApiServer;
let browser: Browser;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-crew-relay-"));
  served = await serveDir(outDir);
  api = await startApiServer({ origins: [served.origin] });
  await buildFixturePage("crew-page", outDir, { apiBase: api.base, define: { "import.meta.env.VITE_CREW_STUN": '""' } });
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await api?.stop();
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

test("a hub and three devices of one account in another browser crew up over the relay", async () => {
  const one = await browser.newContext();
  const two = await browser.newContext();
  contexts.push(one, two);
  const stamp = Date.now();
  const email = `crew${stamp}@example.com`;
  const hub = await crewPage(one, served.origin, "hub-r", "Laptop");
  expect(await call(hub, "signUp", "Crew Owner", email, "correct horse 1")).toBe("ok");
  const cam2 = await crewPage(two, served.origin, "cam-a", "Phone A");
  expect(await call(cam2, "signIn", email, "correct horse 1")).toBe("ok");
  const prompt = await crewPage(two, served.origin, "script-b", "Tablet B");
  const cam3 = await crewPage(two, served.origin, "cam-c", "Phone C");
  await crewScenario(hub, cam2, prompt, cam3);
}, 120_000);
