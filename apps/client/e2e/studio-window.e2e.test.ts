// The Studio home in the desktop window (the real host window under Xvfb): its WebKit gives
// no storage estimate, so the home's storage line comes from what the Studio itself stores.
import { afterAll, beforeAll, expect, test } from "vitest";
import { DIST_DIR } from "./harness";
import { startHostWindow, type HostWindow } from "./fixtures/hostWindow";
import { putStudioRecords } from "./fixtures/studioRecords";

let win: HostWindow | undefined;

beforeAll(async () => {
  win = await startHostWindow({ site: DIST_DIR });
}, 180_000);

afterAll(async () => {
  await win?.close();
});

/** Runs in the window's page: waits for the home to have made the database, which says there are no takes. */
async function emptyHome() {
  const deadline = Date.now() + 30_000;
  while (!document.body.innerText.includes("No takes yet")) {
    if (Date.now() > deadline) throw new Error("no empty home: " + document.body.innerText.slice(0, 300));
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

/** A ready take with a 2.4 MB file, as the recorder leaves it. */
const TAKE = {
  takes: [
    {
      id: "t-win",
      scriptId: "s",
      title: "Window take",
      scriptBody: "",
      createdAt: Date.now(),
      duration: 10,
      mime: "video/webm",
      width: 640,
      height: 360,
      size: 2_400_000,
      status: "ready",
      timeline: { duration: 10, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
    },
  ],
  files: [{ id: "t-win", name: "take", type: "video/webm", size: 2_400_000 }],
};

/** Runs in the window's page: the home's text once its take list shows. */
async function homeText() {
  const deadline = Date.now() + 30_000;
  while (!document.body.innerText.includes("Window take")) {
    if (Date.now() > deadline) throw new Error("no take row: " + document.body.innerText.slice(0, 300));
    await new Promise((ok) => setTimeout(ok, 100));
  }
  // The line follows the list's own read; give it until it shows or the list is long settled.
  while (!document.querySelector(".st-used") && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 100));
  return {
    used: document.querySelector(".st-used")?.textContent ?? null,
    estimate: await (async () => {
      try {
        const e = await navigator.storage?.estimate?.();
        return e ? { usage: e.usage ?? null, quota: e.quota ?? null } : null;
      } catch {
        return null;
      }
    })(),
  };
}

test("the desktop window's Studio home says how much its takes use on this device", async () => {
  await win!.load("/studio");
  await win!.evaluate(emptyHome);
  await win!.evaluate(putStudioRecords, TAKE);
  await win!.load("/studio");
  const home = await win!.evaluate(homeText);
  // The engine's own answer has no quota here, so the figure is the Studio's: 2.4 MB of file.
  expect(home.estimate?.quota ?? 0).toBe(0);
  expect(home.used).toBe("2 MB used on this device");
}, 120_000);
