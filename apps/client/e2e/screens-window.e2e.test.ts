// The same screens in the desktop window (the real host window under Xvfb, at its own size):
// a build without the speech model chooses Auto and leaves the voice-only settings out, the
// window's reader goes by the name of the window's desk, and a selected clip's panel crowds
// nothing in the editor.
import { afterAll, beforeAll, expect, test } from "vitest";
import { DIST_DIR } from "./harness";
import { startHostWindow, type HostWindow } from "./fixtures/hostWindow";
import { putStudioRecords } from "./fixtures/studioRecords";
import { FULL_CLIP_EDIT, selectClipAndLook } from "./fixtures/editorFit";

let win: HostWindow | undefined;

beforeAll(async () => {
  win = await startHostWindow({ site: DIST_DIR });
}, 180_000);

afterAll(async () => {
  await win?.close();
});

/** Runs in the window's page: waits for the prompter's bar, then reads its mode and the device record. */
async function prompterMode() {
  const deadline = Date.now() + 60_000;
  let group: Element | null = null;
  while (!(group = document.querySelector('[role="group"][aria-label="Mode"]'))) {
    if (Date.now() > deadline) throw new Error("no prompter: " + document.body.innerText.slice(0, 300));
    await new Promise((ok) => setTimeout(ok, 100));
  }
  const buttons = [...group.querySelectorAll("button")].map((b) => ({
    text: b.textContent,
    pressed: b.getAttribute("aria-pressed"),
    disabled: b.getAttribute("aria-disabled"),
  }));
  while (!localStorage.getItem("norvela.tab.device")) {
    if (Date.now() > deadline) throw new Error("no device record");
    await new Promise((ok) => setTimeout(ok, 100));
  }
  return {
    buttons,
    banner: document.querySelector(".tb-banner")?.textContent ?? null,
    device: JSON.parse(localStorage.getItem("norvela.tab.device")!).name as string,
    size: { width: innerWidth, height: innerHeight },
  };
}

/** Runs in the window's page: the desk's name, once the desk the window starts on has made it. */
async function deskName() {
  const deadline = Date.now() + 60_000;
  while (!localStorage.getItem("norvela.desk.self")) {
    if (Date.now() > deadline) throw new Error("no desk: " + document.body.innerText.slice(0, 300));
    await new Promise((ok) => setTimeout(ok, 100));
  }
  return JSON.parse(localStorage.getItem("norvela.desk.self")!).name as string;
}

/** Runs in the window's page: the Voice card of the settings once it shows. */
async function voiceCard() {
  const deadline = Date.now() + 60_000;
  let card: Element | null = null;
  while (!(card = document.querySelector('section[aria-label="Voice"]'))) {
    if (Date.now() > deadline) throw new Error("no settings: " + document.body.innerText.slice(0, 300));
    await new Promise((ok) => setTimeout(ok, 100));
  }
  return {
    text: (card as HTMLElement).innerText,
    selects: card.querySelectorAll("select").length,
    switches: card.querySelectorAll('[role="switch"]').length,
  };
}

test("in the window, a build without the speech model reads in Auto and leaves the voice settings out; the window is one device by name", async () => {
  // The window starts on the desk, named for its system; its reader, made after, goes by that name.
  expect(await win!.evaluate(deskName)).toBe("Linux PC");
  await win!.load("/prompter/play/tablet-sample");
  const prompter = await win!.evaluate(prompterMode);
  expect(prompter.buttons).toEqual([
    { text: "Voice", pressed: "false", disabled: "true" },
    { text: "Auto", pressed: "true", disabled: null },
  ]);
  expect(prompter.banner).toBeNull();
  expect(prompter.device).toBe("Linux PC");

  await win!.load("/prompter/settings");
  const card = await win!.evaluate(voiceCard);
  expect(card.selects).toBe(0);
  expect(card.switches).toBe(0);
  expect(card.text).toContain("isn’t in this build");
}, 180_000);

test("in the window, a selected clip's panel and the side column show whole without the page scrolling", async () => {
  await win!.load("/studio");
  await win!.evaluate(async () => {
    const deadline = Date.now() + 60_000;
    while (!document.body.innerText.includes("Studio")) {
      if (Date.now() > deadline) throw new Error("no Studio home");
      await new Promise((ok) => setTimeout(ok, 100));
    }
  });
  await win!.evaluate(putStudioRecords, FULL_CLIP_EDIT);
  await win!.load("/studio/e-full");
  const fit = await win!.evaluate(selectClipAndLook, "Screen walk-through");
  const size = await win!.evaluate(() => ({ width: innerWidth, height: innerHeight }));
  expect(size.width).toBeGreaterThanOrEqual(1200);
  expect(fit.side).toBeGreaterThan(10);
  expect(fit.inspector).toBeGreaterThan(8);
  expect(fit.cut).toEqual([]);
  expect(fit.pageHeight).toBeLessThanOrEqual(size.height);
  expect(fit.transcript).toBeGreaterThanOrEqual(70);
}, 180_000);
