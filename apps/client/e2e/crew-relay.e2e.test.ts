// The camera crew between two browser contexts signed in to one account: every
// crew message and the connection set-up go through the real server's relay.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext } from "playwright-core";
import { launchBrowser } from "./harness";
import { call, crewPage, crewScenario, serveCrewRelayPage, type CrewRelayPage } from "./fixtures/crewScenario";

let crew: CrewRelayPage;
let browser: Browser;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  crew = await serveCrewRelayPage("norvela-crew-relay-");
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await crew?.close();
});

test("a hub and three devices of one account in another browser crew up over the relay", async () => {
  const one = await browser.newContext();
  const two = await browser.newContext();
  contexts.push(one, two);
  const stamp = Date.now();
  const email = `crew${stamp}@example.com`;
  const hub = await crewPage(one, crew.served.origin, "hub-r", "Laptop");
  expect(await call(hub, "signUp", "Crew Owner", email, "correct horse 1")).toBe("ok");
  const cam2 = await crewPage(two, crew.served.origin, "cam-a", "Phone A");
  expect(await call(cam2, "signIn", email, "correct horse 1")).toBe("ok");
  const prompt = await crewPage(two, crew.served.origin, "script-b", "Tablet B");
  const cam3 = await crewPage(two, crew.served.origin, "cam-c", "Phone C");
  await crewScenario(hub, cam2, prompt, cam3);
}, 120_000);
