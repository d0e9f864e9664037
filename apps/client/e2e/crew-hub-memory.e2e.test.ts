// The crew hub on the real prompter screen against a hand-written camera device in
// another page of the browser: one device's many "hello"s leave one video held in the
// hub's page, and a device that leaves partway is let go after a minute, shown as
// waiting with Dismiss, which deletes what it staged.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { buildAppFor, launchBrowser, serveDir, type Served } from "./harness";

let dir: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "norvela-crew-hub-"));
  served = await serveDir(dir);
  // No STUN server and no API server: the pages meet over the browser's own channel.
  await buildAppFor(dir, "http://127.0.0.1:9", { VITE_CREW_STUN: "" });
  browser = await launchBrowser();
}, 300_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const ROGUE = "rogue-device";
const MIB = 1024 * 1024;

/**
 * Runs in a page of the app's origin that isn't the app: a device written by hand. It
 * announces itself on the link, waits to be made a camera, and opens the "take" channel.
 */
async function rogueConnect(id: string): Promise<void> {
  const w = window as unknown as Record<string, unknown>;
  const bc = new BroadcastChannel("norvela-link");
  const mid = () => id + "-" + Math.random().toString(36).slice(2);
  const post = (m: Record<string, unknown>) => bc.postMessage({ ...m, from: id, mid: mid() });
  const device = { id, name: "Hand-written phone", kind: "phone", model: "", appVersion: "1" };
  const presence = setInterval(() => post({ type: "crew", device, now: Date.now() }), 1000);
  w.rogueStop = () => clearInterval(presence);
  let hub = "";
  const pc = new RTCPeerConnection({ iceServers: [] });
  w.roguePc = pc;
  const ch = pc.createDataChannel("take", { ordered: true });
  ch.binaryType = "arraybuffer";
  w.rogueCh = ch;
  pc.onicecandidate = (e) => {
    if (e.candidate && hub) post({ type: "crew-rtc", to: hub, signal: { candidate: e.candidate.toJSON() } });
  };
  const joined = new Promise<void>((ok) => {
    bc.onmessage = async (ev) => {
      const m = ev.data as Record<string, any>;
      if (m.to && m.to !== id) return;
      if (m.type === "crew-cmd" && m.cmd?.action === "join" && m.cmd.camera !== null && !hub) {
        hub = m.from;
        ok();
      } else if (m.type === "crew-cmd" && m.cmd?.action === "clock") {
        post({ type: "crew-note", to: m.from, note: { kind: "clock", t: m.cmd.t, now: Date.now() } });
      } else if (m.type === "crew-rtc" && m.from === hub) {
        if (m.signal?.sdp) await pc.setRemoteDescription(m.signal.sdp);
        else if (m.signal?.candidate) await pc.addIceCandidate(m.signal.candidate).catch(() => {});
      }
    };
  });
  await joined;
  await pc.setLocalDescription(await pc.createOffer());
  post({ type: "crew-rtc", to: hub, signal: { sdp: { type: "offer", sdp: pc.localDescription!.sdp } } });
  if (ch.readyState !== "open") await new Promise((ok) => ch.addEventListener("open", ok, { once: true }));
}

/** Runs in the hand-written device: one "hello" and `bytes` of video in 60 KiB frames, under a 4 MiB window. */
async function rogueSend(arg: { id: string; bytes: number }): Promise<void> {
  const ch = (window as unknown as { rogueCh: RTCDataChannel }).rogueCh;
  ch.send(JSON.stringify({ t: "hello", id: arg.id, camera: 2, mime: "video/webm", createdAt: Date.now() }));
  const frame = new Uint8Array(60 * 1024).fill(7);
  ch.bufferedAmountLowThreshold = 1024 * 1024;
  for (let sent = 0; sent < arg.bytes;) {
    while (sent < arg.bytes && ch.bufferedAmount < 4 * 1024 * 1024) {
      const n = Math.min(frame.length, arg.bytes - sent);
      ch.send(n === frame.length ? frame : frame.subarray(0, n));
      sent += n;
    }
    if (sent < arg.bytes) await new Promise((ok) => ch.addEventListener("bufferedamountlow", ok, { once: true }));
  }
  while (ch.bufferedAmount > 0) await new Promise((ok) => setTimeout(ok, 50));
}

/** Runs in the hub: bytes of received video its page holds, and its arrivals. */
function hubHeld() {
  const t = (window as unknown as { __norvelaCrew: { transfer: { heldInPage(): number }; crew: any } }).__norvelaCrew;
  return {
    held: t.transfer.heldInPage(),
    arrivals: t.crew.state.arrivals.map((a: { key: string; state: string; bytes: number }) => [
      a.key,
      a.state,
      a.bytes,
    ]),
  };
}

/** Runs in the hub: how many chunks are staged under "crew:" file ids. */
async function stagedCrewChunks(): Promise<number> {
  const db = await new Promise<IDBDatabase>((ok, fail) => {
    const r = indexedDB.open("norvela-studio");
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
  try {
    return await new Promise<number>((ok, fail) => {
      const r = db
        .transaction("chunks")
        .objectStore("chunks")
        .count(IDBKeyRange.bound(["crew:", 0], ["crew;", 0]));
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
  } finally {
    db.close();
  }
}

/** The hub: the reader's prompter on a script, with the hand-written device made its camera. */
async function hubWithRogue(): Promise<{ hub: Page; rogue: Page }> {
  const ctx = await browser.newContext();
  const hub = await ctx.newPage();
  await hub.goto(served.origin + "/prompter");
  await hub.getByRole("button", { name: /Three cheap upgrades/ }).click({ timeout: 60_000 });
  await hub.getByRole("button", { name: "Send to prompter" }).click();
  const rogue = await ctx.newPage();
  await rogue.goto(served.origin + "/favicon.png");
  const connected = rogue.evaluate(rogueConnect, ROGUE);
  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 30_000 });
  const sheet = hub.getByRole("dialog", { name: "Your other devices" });
  await sheet.getByRole("radio", { name: "Camera" }).click();
  await sheet.getByRole("button", { name: "Done" }).click();
  await connected;
  return { hub, rogue };
}

test("six videos from one device leave one held in the hub's page; a device that leaves is let go after a minute and Dismiss deletes what it staged", async () => {
  const { hub, rogue } = await hubWithRogue();
  const each = 16 * MIB;
  for (let i = 1; i <= 6; i++) {
    await rogue.evaluate(rogueSend, { id: "v" + i, bytes: each });
    await expect
      .poll(() => hub.evaluate(hubHeld).then((h) => h.arrivals.at(-1)?.[2] ?? 0), { timeout: 60_000 })
      .toBeGreaterThan(each - 2 * MIB);
  }
  const held = await hub.evaluate(hubHeld);
  expect(held.arrivals.map((a: unknown[]) => a[1])).toEqual([
    "waiting",
    "waiting",
    "waiting",
    "waiting",
    "waiting",
    "receiving",
  ]);
  // Only the newest video is held in the page, not six.
  expect(held.held).toBeLessThanOrEqual(each);
  const box = hub.locator(".tb-arrivals");
  await expect.poll(() => box.textContent()).toContain("Camera 2 stopped sending at");
  await expect.poll(() => box.textContent()).toContain("Camera 2 receiving,");

  // The device's page closes partway: after about a minute the hub lets go and waits for it.
  await rogue.close();
  await expect.poll(() => hub.evaluate(hubHeld).then((h) => h.held), { timeout: 120_000, interval: 1000 }).toBe(0);
  expect((await hub.evaluate(hubHeld)).arrivals.map((a: unknown[]) => a[1])).toEqual(Array(6).fill("waiting"));
  expect(await box.textContent()).toContain("Waiting for that camera; its video is still on it.");
  expect(await hub.evaluate(stagedCrewChunks)).toBeGreaterThan(0);
  await box.getByRole("button", { name: "Dismiss" }).click();
  await expect.poll(() => box.count()).toBe(0);
  await expect.poll(() => hub.evaluate(stagedCrewChunks), { timeout: 30_000 }).toBe(0);
}, 300_000);
