// The camera crew between pages of one browser over the broadcast channel: roles
// and camera numbers, the hub's phases, and a camera's video moving to the hub
// over a real data channel, also when the hub drops the connection halfway.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { buildFixturePage, launchBrowser, serveDir, type Served } from "./harness";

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

const script = { id: "s1", title: "Crew script", folder: "", tags: [], body: "Hello there. [camera 2] And more.", createdAt: 1, updatedAt: 2 };

/** A reader page with its own device id (tabs of one context share the stored one). */
async function reader(ctx: BrowserContext, id: string, name: string): Promise<Page> {
  const page = await ctx.newPage();
  await page.addInitScript(
    ([id, name]) => localStorage.setItem("norvela.tab.device", JSON.stringify({ id, name, kind: "tablet", model: "Test", appVersion: "1" })),
    [id, name] as const,
  );
  await page.goto(served.origin + "/");
  await page.waitForFunction(() => "t" in window);
  return page;
}

export const call = <T>(page: Page, fn: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(([fn, args]) => (window as any).t[fn as string](...(args as unknown[])), [fn, args] as const);

test("three pages join as camera, script, camera; numbers hold; phases follow; the video arrives whole after a drop", async () => {
  const ctx = await browser.newContext();
  try {
    const hub = await reader(ctx, "hub", "Laptop");
    const cam2 = await reader(ctx, "cam-a", "Phone A");
    const prompt = await reader(ctx, "script-b", "Tablet B");
    const cam3 = await reader(ctx, "cam-c", "Phone C");

    await expect
      .poll(() => call<{ devices: Record<string, { clockDelta: number | null }> }>(hub, "state").then((s) => Object.keys(s.devices).sort()), {
        timeout: 10_000,
      })
      .toEqual(["cam-a", "cam-c", "script-b"]);
    await expect
      .poll(() => call<{ devices: Record<string, { clockDelta: number | null }> }>(hub, "state").then((s) => s.devices["cam-a"].clockDelta))
      .not.toBeNull();
    const delta = (await call<{ devices: Record<string, { clockDelta: number }> }>(hub, "state")).devices["cam-a"].clockDelta;
    expect(Math.abs(delta)).toBeLessThan(100);

    await call(hub, "setRole", "cam-a", "camera");
    await call(hub, "setRole", "script-b", "script");
    await call(hub, "setRole", "cam-c", "camera");
    expect(await call(hub, "members")).toEqual([
      { id: "cam-a", role: "camera", camera: 2 },
      { id: "script-b", role: "script", camera: null },
      { id: "cam-c", role: "camera", camera: 3 },
    ]);
    await call(hub, "invite", script);
    for (const [page, camera] of [[cam2, 2], [prompt, null], [cam3, 3]] as const) {
      await expect.poll(() => call<{ session: { camera: number | null } | null }>(page, "state").then((s) => s.session?.camera)).toBe(camera);
      expect(await call(page, "navigations")).toEqual(["/prompter/play/s1"]);
    }

    for (const phase of ["live", "paused", "ended"]) {
      await call(hub, "phase", phase);
      await expect.poll(() => call<string[]>(cam3, "followed").then((l) => l.at(-1))).toBe(phase);
    }

    // Camera 2 goes away: camera 3 keeps its number.
    await cam2.close();
    await expect
      .poll(() => call(hub, "members"), { timeout: 15_000, interval: 500 })
      .toEqual([
        { id: "script-b", role: "script", camera: null },
        { id: "cam-c", role: "camera", camera: 3 },
      ]);

    // Camera 3 films while the hub records; the hub drops the connection halfway.
    await call(hub, "hubTake", "hub-take", Date.now());
    const filming = call<string>(cam3, "film", "cam-take", 3_000_000, 30, 100);
    await expect.poll(() => call<{ sent: number } | null>(cam3, "outgoing").then((o) => o?.sent ?? 0), { timeout: 10_000 }).toBeGreaterThan(1_000_000);
    await call(hub, "dropPeer", "cam-c");
    await expect.poll(() => call<{ ready: boolean }>(cam3, "outgoing").then((o) => o.ready)).toBe(false);
    const camDigest = await filming;
    await expect
      .poll(() => call<{ angles?: { id: string; synced: string; camera: number }[] }>(hub, "takeOf", "hub-take").then((t) => t.angles?.length ?? 0), {
        timeout: 20_000,
      })
      .toBe(1);
    const angle = (await call<{ angles: { id: string; camera: number; size: number; name: string }[] }>(hub, "takeOf", "hub-take")).angles[0];
    expect(angle).toMatchObject({ camera: 3, size: 3_000_000, name: "Phone C" });
    expect(await call(hub, "fileDigest", `hub-take:angle:${angle.id}`)).toBe(camDigest);
    expect(await call<{ state: string; camera: number }[]>(hub, "state").then((s: any) => s.arrivals.map((a: any) => [a.camera, a.state]))).toEqual([
      [3, "added"],
    ]);
    await expect.poll(() => call<{ sending: { done: boolean } }>(cam3, "state").then((s) => s.sending?.done)).toBe(true);

    // No ICE server was set, and every candidate gathered is a host candidate.
    for (const page of [hub, cam3]) {
      const configs = await call<unknown[][]>(page, "iceConfigs");
      expect(configs.length).toBeGreaterThan(0);
      for (const c of configs) expect(c).toEqual([]);
      const cands = await call<string[]>(page, "candidates");
      expect(cands.length).toBeGreaterThan(0);
      for (const c of cands) expect(c).toMatch(/ typ host( |$)/);
    }
  } finally {
    await ctx.close();
  }
}, 90_000);

test("an angle whose sound is the take's shifted by 2 s lines up by sound", async () => {
  const ctx = await browser.newContext();
  try {
    const hub = await reader(ctx, "hub2", "Laptop");
    const cam = await reader(ctx, "cam2", "Phone");
    await expect.poll(() => call<any>(hub, "state").then((s) => !!s.devices["cam2"])).toBe(true);
    await call(hub, "setRole", "cam2", "camera");
    await call(hub, "invite", script);
    await expect.poll(() => call<any>(cam, "state").then((s) => s.session?.camera)).toBe(2);
    await call(hub, "hubTake", "sound-take", Date.now());
    await call(cam, "film", "cam-sound", 0, 4, 0, 0);
    await expect.poll(() => call<any>(hub, "takeOf", "sound-take").then((t) => t.angles?.length ?? 0), { timeout: 20_000 }).toBe(1);
    const angle = (await call<any>(hub, "takeOf", "sound-take")).angles[0];
    expect(angle.synced).toBe("sound");
    expect(Math.abs(angle.offset - 2)).toBeLessThanOrEqual(0.002);
  } finally {
    await ctx.close();
  }
}, 60_000);
