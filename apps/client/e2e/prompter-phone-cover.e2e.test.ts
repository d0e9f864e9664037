// A camera take on a paired phone (390×844), measured in Chromium: the camera preview never covers
// the desk's status in the top bar, and the "Take saved" bar never covers the reading line or it,
// even when it says how little of a late-started take was recorded.
// A phone (or a laptop) showing the script for a hub: the crew's banner never covers the take's
// status, its timer or the way back, before, during and after the take.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { browserTest } from "./harness";
import { testCameraFile } from "./fixtures/camera";
import { heldRecorders, holdTakeRecorders, letGoRecorders, slicesAfterLetGo } from "./fixtures/heldRecorder";

const camera = testCameraFile(mkdtempSync(join(tmpdir(), "norvela-phone-cover-")), 4);
const bt = browserTest({ launch: { fakeMedia: true, args: [`--use-file-for-fake-video-capture=${camera}`] } });

type Box = { left: number; top: number; right: number; bottom: number };
const overlap = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/**
 * The boxes that must never meet: the reading line, the desk's status, the preview and the saved
 * bar; the crew's banner, and the take's status row, its timer and the way back.
 */
function boxes(page: Page) {
  return page.evaluate(() => {
    const box = (sel: string) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
    };
    return {
      line: box(".pr-band"),
      status: box(".tb-top-right"),
      preview: box(".tb-preview"),
      saved: box(".tb-toast.tb-saved"),
      banner: box(".tb-crew-banner"),
      run: box(".tb-status"),
      timer: box(".tb-elapsed"),
      back: box(".tb-back"),
    };
  });
}

/**
 * Makes this page Camera 2 (or, with `camera` null, the script) of a hub written by hand, that keeps
 * the session alive; a camera page allows its camera.
 */
async function joinCrew(page: Page, camera: number | null = 2): Promise<(phase: string) => Promise<void>> {
  await page.waitForFunction(() => "__norvelaCrew" in window, undefined, { timeout: 30_000 });
  type CrewProbe = { __norvelaCrew: { crew: { deps: { device(): { id: string } } } } };
  const self = await page.evaluate(() => (window as unknown as CrewProbe).__norvelaCrew.crew.deps.device().id);
  const hub = await page.context().newPage();
  await hub.goto(bt.served.origin + "/favicon.png");
  await hub.evaluate(([to, camera]) => {
    const bc = new BroadcastChannel("norvela-link");
    const script = { id: "tablet-sample", title: "", folder: "", tags: [], body: "", createdAt: 1, updatedAt: 1 };
    const hub = { id: "hand-hub", name: "Linux PC" };
    let n = 0;
    const send = (cmd: unknown) => bc.postMessage({ type: "crew-cmd", to, from: hub.id, mid: "hub-" + n++, cmd });
    send({ action: "join", script, camera, cameras: camera === null ? [1] : [1, camera], hub });
    // The hub's phase, repeated as a hub does, keeps the session.
    let phase = "idle";
    (window as unknown as { phase(p: string): void }).phase = (p: string) => {
      phase = p;
      send({ action: "phase", phase });
    };
    setInterval(() => send({ action: "phase", phase }), 2000);
  }, [self, camera] as const);
  if (camera !== null) await page.getByRole("button", { name: "Turn the camera on" }).click({ timeout: 30_000 });
  else await page.locator(".tb-crew-banner").waitFor({ timeout: 30_000 });
  return (phase) => hub.evaluate((p) => (window as unknown as { phase(p: string): void }).phase(p), phase);
}

/** Opens the sample script on a reader paired with a desk, in auto mode. */
async function openPaired(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const pairing = { deskId: "desk-phone-test", deskName: "Linux PC", lastSync: 0 };
    localStorage.setItem("norvela.tab.pairing", JSON.stringify(pairing));
  });
  await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
  await page.getByRole("button", { name: "Start" }).waitFor();
  await page.getByRole("button", { name: "Auto" }).click();
}

test.each([
  { crew: false, late: false },
  { crew: true, late: false },
  // A crew camera whose recorder got going 3 s late: its bar says how little was recorded, and
  // the longer bar still keeps clear.
  { crew: true, late: true },
])(
  "on a paired phone (crew $crew, recorder late $late) the camera preview and the saved take's bar cover neither the status nor the reading line",
  async ({ crew, late }) => {
  await bt.withPage(
    async (page) => {
      if (late) await holdTakeRecorders(page);
      await openPaired(page);
      const hubPhase = crew ? await joinCrew(page) : null;
      if (!hubPhase) await page.locator(".tb-rec-btn").first().click();
      await page.locator(".tb-preview").waitFor();
      const armed = await boxes(page);
      expect(armed.status, "status shown").not.toBeNull();
      expect(overlap(armed.preview!, armed.status!), "preview over the status").toBe(false);

      if (hubPhase) await hubPhase("live");
      else await page.getByRole("button", { name: "Start" }).click();
      await page.locator(".tb-count").waitFor({ state: "detached", timeout: 10_000 });
      await page.locator(".tb-rec-badge", { hasText: /^REC 00:0[2-9]$/ }).waitFor({ timeout: 15_000 });
      if (late) {
        await expect.poll(() => heldRecorders(page), { timeout: 15_000 }).toBe(1);
        await page.locator(".tb-rec-badge", { hasText: /^REC 00:0[3-9]$/ }).waitFor({ timeout: 15_000 });
        await letGoRecorders(page);
        await expect.poll(() => slicesAfterLetGo(page), { timeout: 15_000 }).toBeGreaterThanOrEqual(2);
      }
      if (hubPhase) await hubPhase("ended");
      else {
        await page.locator(".pr").click({ position: { x: 200, y: 300 } });
        await page.getByRole("button", { name: "End take" }).click();
      }
      await page.locator(".tb-toast.tb-saved").filter({ hasText: "Edit in Studio" }).waitFor({ timeout: 15_000 });
      await page.getByRole("button", { name: "Start" }).waitFor();
      const told = /the computer was busy, so only \d+\.\d s of it was recorded/;
      expect(await page.locator(".tb-toast.tb-saved").innerText()).toMatch(late ? told : /^Take saved · 00:0\d/);
      const after = await boxes(page);
      for (const [name, other] of Object.entries({ line: after.line, status: after.status, preview: after.preview })) {
        expect(other, name + " shown").not.toBeNull();
        expect(overlap(after.saved!, other!), "saved bar over the " + name).toBe(false);
      }
      expect(overlap(after.preview!, after.status!), "preview over the status after the take").toBe(false);
    },
    { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
  );
  },
  90_000,
);

test.each([
  { width: 390, height: 844, phone: true },
  { width: 1280, height: 800, phone: false },
])(
  "showing the script for a hub at $width×$height, the crew banner covers neither the status, the timer nor the way back",
  async ({ width, height, phone }) => {
    await bt.withPage(
      async (page) => {
        await openPaired(page);
        const hubPhase = await joinCrew(page, null);
        expect(await page.locator(".tb-crew-banner b").innerText()).toBe("Script");

        // Each phase, with what it shows at the top: the way back before and after, the status while it runs.
        // ("status" is the desk's, in the top bar; "run" the take's own, with its timer.)
        const phases: [phase: string, ready: string, shown: ("run" | "timer" | "back" | "status")[]][] = [
          ["idle", ".tb-back", ["back", "status"]],
          ["live", ".tb-status .tb-elapsed", ["run", "timer"]],
          ["paused", ".tb-top.paused .tb-back", ["run", "timer", "back", "status"]],
          ["ended", ".tb-top:not(.paused) .tb-back", ["back", "status"]],
        ];
        for (const [phase, ready, shown] of phases) {
          if (phase !== "idle") await hubPhase(phase);
          await page.locator(".tb-count").waitFor({ state: "detached", timeout: 15_000 });
          await page.locator(ready).waitFor({ timeout: 15_000 });
          const at = await boxes(page);
          expect(at.banner, phase + ": banner shown").not.toBeNull();
          for (const name of shown) {
            const other = at[name];
            expect(other, `${phase}: ${name} shown`).not.toBeNull();
            expect(overlap(at.banner!, other!), `${phase}: banner over the ${name}`).toBe(false);
          }
        }
      },
      { viewport: { width, height }, isMobile: phone, hasTouch: phone },
    );
  },
  90_000,
);
