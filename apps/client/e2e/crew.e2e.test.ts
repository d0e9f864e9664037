// The camera crew between pages of one browser over the broadcast channel: roles
// and camera numbers, the hub's phases, and a camera's video moving to the hub
// over a real data channel, also when the hub drops the connection halfway.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";
import { call, crewId, crewPage, crewScenario, crewScript } from "./fixtures/crewScenario";

let outDir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-crew-page-"));
  await buildFixturePage("crew-page", outDir, { define: { "import.meta.env.VITE_CREW_STUN": '""' } });
  served = await serveDir(outDir);
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const script = crewScript;

const reader = (ctx: BrowserContext, id: string | null, name: string) => crewPage(ctx, served.origin, id, name);

test("three pages join as camera, script, camera; numbers hold; phases follow; the video arrives whole after a drop", async () => {
  const ctx = await browser.newContext();
  try {
    const hub = await reader(ctx, "hub", "Laptop");
    const cam2 = await reader(ctx, "cam-a", "Phone A");
    const prompt = await reader(ctx, "script-b", "Tablet B");
    const cam3 = await reader(ctx, "cam-c", "Phone C");
    await crewScenario(hub, cam2, prompt, cam3);
  } finally {
    await ctx.close();
  }
}, 90_000);

test("two tabs of one browser, sharing its stored device, crew up: the camera tab's video arrives whole", async () => {
  const ctx = await browser.newContext();
  try {
    const hub = await reader(ctx, null, "Laptop");
    const cam = await reader(ctx, null, "Phone");
    const device = (page: typeof hub) =>
      page.evaluate(() => JSON.parse(localStorage.getItem("norvela.tab.device") ?? "{}").id as string);
    const shared = await device(hub);
    expect(shared).toBeTruthy();
    expect(await device(cam)).toBe(shared);
    const [hubId, camId] = [await crewId(hub), await crewId(cam)];
    expect(hubId).not.toBe(camId);
    for (const id of [hubId, camId]) expect(id.startsWith(shared + "~")).toBe(true);

    await expect.poll(() => call<any>(hub, "state").then((s) => !!s.devices[camId])).toBe(true);
    await call(hub, "setRole", camId, "camera");
    await call(hub, "invite", script);
    await expect
      .poll(() => call<any>(cam, "state").then((s) => s.session && [s.session.camera, s.session.hub.id]))
      .toEqual([2, hubId]);
    await call(hub, "hubTake", "tab-take", Date.now());
    const camDigest = await call<string>(cam, "film", "tab-cam-take", 3_000_000, 20, 0);
    await expect
      .poll(() => call<any>(hub, "takeOf", "tab-take").then((t) => t.angles?.length ?? 0), { timeout: 20_000 })
      .toBe(1);
    const angle = (await call<any>(hub, "takeOf", "tab-take")).angles[0];
    expect(angle).toMatchObject({ camera: 2, size: 3_000_000 });
    // The two tabs share one name; the angle is stored under the name the hub's list gives the camera.
    const name = await hub.evaluate(() => JSON.parse(localStorage.getItem("norvela.tab.device") ?? "{}").name as string);
    expect(angle.name).toBe(name + " 2");
    expect(await call(hub, "fileDigest", `tab-take:angle:${angle.id}`)).toBe(camDigest);
    // The device itself is unchanged; a reload keeps the tab's crew address.
    expect(await device(cam)).toBe(shared);
    await cam.reload();
    await cam.waitForFunction(() => "t" in window);
    expect(await crewId(cam)).toBe(camId);
  } finally {
    await ctx.close();
  }
}, 60_000);

test("an angle whose sound is the take's shifted by 2 s lines up by sound", async () => {
  const ctx = await browser.newContext();
  try {
    const hub = await reader(ctx, "hub2", "Laptop");
    const cam = await reader(ctx, "cam2", "Phone");
    const camId = await crewId(cam);
    await expect.poll(() => call<any>(hub, "state").then((s) => !!s.devices[camId])).toBe(true);
    await call(hub, "setRole", camId, "camera");
    await call(hub, "invite", script);
    await expect.poll(() => call<any>(cam, "state").then((s) => s.session?.camera)).toBe(2);
    await call(hub, "hubTake", "sound-take", Date.now());
    await call(cam, "film", "cam-sound", 0, 4, 0, 0);
    await expect
      .poll(() => call<any>(hub, "takeOf", "sound-take").then((t) => t.angles?.length ?? 0), { timeout: 20_000 })
      .toBe(1);
    // Kept first, by the clocks; then placed by its sound.
    await expect
      .poll(() => call<any>(hub, "takeOf", "sound-take").then((t) => t.angles[0].synced), { timeout: 20_000 })
      .toBe("sound");
    const angle = (await call<any>(hub, "takeOf", "sound-take")).angles[0];
    expect(Math.abs(angle.offset - 2)).toBeLessThanOrEqual(0.002);
  } finally {
    await ctx.close();
  }
}, 60_000);
