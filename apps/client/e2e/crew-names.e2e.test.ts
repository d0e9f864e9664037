// Names that come from another device, a megabyte long with direction overrides and bells:
// the hub's device list draws them short and clean, a camera's banner and the Studio home on
// one line cut with an ellipsis, and the page stays as wide as the window.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { hubWithRogue, startHubApp, type HubApp } from "./fixtures/crewRogue";

const HUGE = "\u202eEvil name\u0007 ".repeat(100_000);
const NAME_MAX = 60;

let app: HubApp;
let browser: Browser;
let served: { origin: string };

beforeAll(async () => {
  app = await startHubApp("norvela-crew-names-");
  ({ browser, served } = app);
}, 300_000);

afterAll(async () => {
  await app?.close();
});

/** How an element holding a name is drawn: its text, the lines it takes, whether it is cut, and the page's width. */
function drawn(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel) as HTMLElement;
    const tops = new Set([...el.getClientRects()].map((r) => Math.round(r.top)));
    const style = getComputedStyle(el);
    return {
      chars: Array.from(el.textContent ?? "").length,
      unsafe: /[\u0000-\u001f\u202a-\u202e\u2066-\u2069]/.test(el.textContent ?? ""),
      lines: tops.size,
      ellipsis: style.textOverflow === "ellipsis" && style.whiteSpace === "nowrap",
      pageFits: document.documentElement.scrollWidth <= innerWidth,
      right: el.getBoundingClientRect().right <= innerWidth,
    };
  }, selector);
}

test("a device's name, a hub's name and a take's crew are drawn short and clean, within the window", async () => {
  const { hub, rogue } = await hubWithRogue(browser, served.origin, "named-device", HUGE);

  // The hub's device list: there a name may wrap (names of one kind differ at their end), but only a short one.
  await hub.getByRole("button", { name: /^Devices/ }).click({ timeout: 30_000 });
  const label = await drawn(hub, ".tb-crew-label");
  expect(label).toMatchObject({ unsafe: false, pageFits: true, right: true });
  expect(label.lines).toBeLessThanOrEqual(3);
  expect(label.chars).toBeLessThanOrEqual(NAME_MAX);

  // A camera joined by a hub of that name: the banner, and its Studio home after a take.
  const camera = await hub.context().newPage();
  await camera.goto(served.origin + "/prompter");
  await camera.waitForFunction(() => "__norvelaCrew" in window, undefined, { timeout: 60_000 });
  const cameraId = await camera.evaluate(
    () =>
      (
        window as unknown as { __norvelaCrew: { crew: { deps: { device(): { id: string } } } } }
      ).__norvelaCrew.crew.deps.device().id,
  );
  await rogue.evaluate(
    ([to, name]) => {
      const bc = new BroadcastChannel("norvela-link");
      const script = { id: "tablet-sample", title: "", folder: "", tags: [], body: "", createdAt: 1, updatedAt: 1 };
      const cmd = { action: "join", script, camera: 2, cameras: [1, 2], hub: { id: "named-device", name } };
      bc.postMessage({ type: "crew-cmd", to, from: "named-device", mid: "join-1", cmd });
    },
    [cameraId, HUGE] as const,
  );
  await camera.locator(".tb-crew-banner .tb-crew-hub").waitFor({ timeout: 30_000 });
  const banner = await drawn(camera, ".tb-crew-banner .tb-crew-hub");
  expect(banner).toMatchObject({ unsafe: false, lines: 1, ellipsis: true, pageFits: true, right: true });
  expect(banner.chars).toBeLessThanOrEqual(NAME_MAX);

  // A take stored with that name whole (as one filmed before names were cut) in the Studio home.
  await camera.goto(served.origin + "/studio");
  await camera.getByText("Studio", { exact: false }).first().waitFor({ timeout: 30_000 });
  await camera.waitForFunction(
    () =>
      new Promise<boolean>((ok) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onsuccess = () => {
          const has = r.result.objectStoreNames.contains("takes");
          r.result.close();
          ok(has);
        };
        r.onerror = () => ok(false);
      }),
    undefined,
    { timeout: 30_000 },
  );
  await camera.evaluate(async (name) => {
    const db = await new Promise<IDBDatabase>((ok, fail) => {
      const r = indexedDB.open("norvela-studio");
      // Only look: never make the database before the page does.
      r.onupgradeneeded = () => r.transaction!.abort();
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
    const take = {
      id: "named-take",
      scriptId: "tablet-sample",
      title: "Named",
      scriptBody: "",
      createdAt: Date.now(),
      duration: 3,
      mime: "video/webm",
      width: 1280,
      height: 720,
      size: 1000,
      status: "ready",
      timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
      crew: { camera: 2, hub: name },
    };
    await new Promise<void>((ok, fail) => {
      const tx = db.transaction("takes", "readwrite");
      tx.objectStore("takes").put(take);
      tx.oncomplete = () => ok();
      tx.onerror = () => fail(tx.error);
    });
    db.close();
  }, HUGE);
  await camera.reload();
  await camera.locator(".st-take-crew").waitFor({ timeout: 30_000 });
  const crewLine = await drawn(camera, ".st-take-crew");
  expect(crewLine).toMatchObject({ unsafe: false, lines: 1, ellipsis: true, pageFits: true, right: true });
  expect(crewLine.chars).toBeLessThanOrEqual("Filmed as Camera 2 for ".length + NAME_MAX);
}, 300_000);
