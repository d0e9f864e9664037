// The Studio editor in Chromium, as a user meets it: an edit seeded into the Studio store
// (a colour-per-second take with a filler and a long pause), trimmed on opening, cut and
// restored by tapping words, played across a cut, extended with B-roll, music, cameras
// lined up by sound and a layout section, and all of it still there after a reload.
import { afterAll, beforeAll, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { DIST_DIR, launchBrowser, serveDir, type Served } from "./harness";
import { buildEditPlan, clipTimeOf } from "../src/studio/plan";
import type { Project, Take } from "../src/record/studioDb";

const COLOURS: [string, [number, number, number]][] = [
  ["red", [255, 0, 0]],
  ["lime", [0, 255, 0]],
  ["blue", [0, 0, 255]],
  ["yellow", [255, 255, 0]],
  ["cyan", [0, 255, 255]],
  ["magenta", [255, 0, 255]],
  ["white", [255, 255, 255]],
  ["black", [0, 0, 0]],
  ["orange", [255, 165, 0]],
  ["purple", [128, 0, 128]],
  ["gray", [128, 128, 128]],
  ["navy", [0, 0, 128]],
];
const TAKE_SECONDS = 12;
const CAMERA_FROM = 2.5;
// Loudness that rises and falls irregularly, so two recordings of it line up one way only.
const sound = (T: string) => `0.6*sin(2*PI*330*t)*gt(sin(2.1*${T})+sin(3.7*${T}+1)+sin(0.9*${T}+2)+sin(7.3*${T}),0.7)`;

let work: string;
let served: Served;
let browser: Browser;

const ff = (...args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

beforeAll(async () => {
  if (!existsSync(join(DIST_DIR, "index.html"))) throw new Error("build the client first (npx vite build)");
  work = mkdtempSync(join(tmpdir(), "norvela-editor-"));
  const colours = COLOURS.map(([c]) => ["-f", "lavfi", "-i", `color=c=${c}:s=320x240:r=30:d=1`]).flat();
  ff(
    ...colours,
    "-f", "lavfi", "-i", `aevalsrc=exprs='${sound("t")}':s=48000:d=${TAKE_SECONDS}`,
    "-filter_complex", `${COLOURS.map((_, k) => `[${k}:v]`).join("")}concat=n=${COLOURS.length}:v=1:a=0[v]`,
    "-map", "[v]", "-map", `${COLOURS.length}:a`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1",
    join(work, "take.mp4"),
  );
  // A second camera that started filming 2.5 s into the take: same room sound from there.
  ff(
    "-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=8",
    "-f", "lavfi", "-i", `aevalsrc=exprs='${sound(`(t+${CAMERA_FROM})`)}':s=48000:d=8`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
    join(work, "cam.mp4"),
  );
  // A camera whose sound has nothing to do with the take: a steady hum.
  ff(
    "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=6",
    "-f", "lavfi", "-i", "sine=f=120:d=6:sample_rate=48000",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
    join(work, "other.mp4"),
  );
  ff("-f", "lavfi", "-i", "color=c=orange:s=160x90:d=1", "-frames:v", "1", join(work, "picture.png"));
  ff("-f", "lavfi", "-i", "sine=f=220:d=20:sample_rate=44100", join(work, "music.wav"));
  served = await serveDir(DIST_DIR, [
    (req, res) => {
      if (req.url !== "/fixture/take.mp4") return false;
      res.writeHead(200, { "content-type": "video/mp4" }).end(readFileSync(join(work, "take.mp4")));
      return true;
    },
  ]);
  browser = await launchBrowser({ args: ["--autoplay-policy=no-user-gesture-required"] });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Words of the reading; "um" is a filler and 4.8 … 8.0 s is quiet.
const WORDS = [
  ["Hello", 0.5], ["world", 1.0], ["today", 1.6], ["um", 3.0], ["this", 3.5], ["is", 4.0], ["a", 4.3], ["test", 4.6],
  ["again", 8.2], ["and", 9.0], ["done", 10.0],
] as const;

function seedTake(): Take {
  const rms = Array.from({ length: TAKE_SECONDS * 10 }, (_, k) => (k >= 48 && k < 80 ? 0.001 : 0.1));
  return {
    id: "take-e2e",
    scriptId: "s",
    title: "Morning take",
    scriptBody: WORDS.map(([w]) => w).join(" "),
    createdAt: Date.now(),
    duration: TAKE_SECONDS,
    mime: "video/mp4",
    width: 320,
    height: 240,
    size: 0,
    status: "ready",
    timeline: { duration: TAKE_SECONDS, words: WORDS.map(([w, t]) => ({ w, t })), levels: { step: 0.1, rms }, cursor: [[0, 0]] },
  };
}

function seedProject(): Project {
  return {
    id: "edit-e2e",
    title: "Morning edit",
    createdAt: Date.now(),
    updatedAt: Date.now(),
    aspect: "16:9",
    clips: [{ id: "clip-1", takeId: "take-e2e", manualCuts: [], restored: [] }],
    overlays: [],
    music: null,
    captions: { on: false, style: "bar" },
    cleanup: { fillers: true, pauses: true, retakes: true },
    audio: { preset: "natural", denoise: false, normalize: true },
    voiceovers: [],
  };
}

// Raw access to the Studio database from the page, as the app lays it out.
async function db<T>(page: Page, fn: string, arg: unknown): Promise<T> {
  return page.evaluate(
    async ([body, a]) => {
      const open = () =>
        new Promise<IDBDatabase>((resolve, reject) => {
          const r = indexedDB.open("norvela-studio", 1);
          r.onupgradeneeded = () => {
            const d = r.result;
            for (const [name, key] of [["takes", "id"], ["chunks", ["takeId", "n"]], ["files", "id"], ["projects", "id"]] as const) {
              if (!d.objectStoreNames.contains(name)) d.createObjectStore(name, { keyPath: key as string | string[] });
            }
          };
          r.onsuccess = () => resolve(r.result);
          r.onerror = () => reject(r.error);
        });
      const d = await open();
      const tx = (store: string, mode: IDBTransactionMode) => d.transaction(store, mode).objectStore(store);
      const req = <R>(r: IDBRequest<R>) => new Promise<R>((ok, no) => ((r.onsuccess = () => ok(r.result)), (r.onerror = () => no(r.error))));
      const run = new Function("tx", "req", "a", `return (async () => { ${body} })()`);
      try {
        return await run(tx, req, a);
      } finally {
        d.close();
      }
    },
    [fn, arg] as const,
  ) as Promise<T>;
}

async function storedProject(page: Page): Promise<Project> {
  return db<Project>(page, `return req(tx("projects", "readonly").get("edit-e2e"));`, null);
}

async function storedTake(page: Page): Promise<Take> {
  return db<Take>(page, `return req(tx("takes", "readonly").get("take-e2e"));`, null);
}

/** The colour index nearest to the preview's centre pixel. */
async function shownSecond(page: Page): Promise<number> {
  const rgb = await page.evaluate(() => {
    const c = document.querySelector<HTMLCanvasElement>('canvas[data-testid="preview"]')!;
    const d = c.getContext("2d")!.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
  let best = 0;
  let bestD = Infinity;
  COLOURS.forEach(([, c], k) => {
    const dist = (c[0] - rgb[0]) ** 2 + (c[1] - rgb[1]) ** 2 + (c[2] - rgb[2]) ** 2;
    if (dist < bestD) [best, bestD] = [k, dist];
  });
  return best;
}

const seconds = (clock: string) => {
  const [m, s] = clock.split(" / ")[0].split(":").map(Number);
  return m * 60 + s;
};

test("a new user cleans up, plays, extends and reopens an edit", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // Counts the audio nodes the page builds, to see the voice chain being rebuilt.
  await context.addInitScript(() => {
    const w = window as unknown as { __audioNodes: number };
    w.__audioNodes = 0;
    for (const name of ["createBiquadFilter", "createDynamicsCompressor", "createGain"] as const) {
      const made = BaseAudioContext.prototype[name] as (...a: unknown[]) => AudioNode;
      (BaseAudioContext.prototype as unknown as Record<string, unknown>)[name] = function (this: BaseAudioContext, ...a: unknown[]) {
        w.__audioNodes++;
        return made.apply(this, a);
      };
    }
  });
  const page = await context.newPage();
  const audioNodes = () => page.evaluate(() => (window as unknown as { __audioNodes: number }).__audioNodes);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(served.origin + "/studio");
  const take = seedTake();
  await db(
    page,
    `const blob = await (await fetch("/fixture/take.mp4")).blob();
     await req(tx("files", "readwrite").put({ id: a.take.id, name: "take.mp4", type: "video/mp4", blob }));
     await req(tx("takes", "readwrite").put({ ...a.take, size: blob.size }));
     await req(tx("projects", "readwrite").put(a.project));`,
    { take, project: seedProject() },
  );

  // A missing edit says so.
  await page.goto(served.origin + "/studio/nothing-here");
  await page.getByText("That edit isn’t on this device.").waitFor();
  expect(await page.getByRole("link", { name: "Back to Studio" }).getAttribute("href")).toBe("/studio");

  await page.goto(served.origin + "/studio/edit-e2e");
  const trimmed = page.getByTestId("trimmed");
  await trimmed.waitFor();
  const firstTrim = await trimmed.textContent();
  expect(firstTrim).toMatch(/^\d\.\ds trimmed from 00:12$/);
  const plan0 = buildEditPlan(seedProject(), { [take.id]: take });
  expect(firstTrim).toBe(`${plan0.removed.toFixed(1)}s trimmed from 00:12`);

  // Tap a word to cut it, tap again to restore it.
  const world = page.locator(".st-word", { hasText: /^world$/ });
  await world.click();
  await expect.poll(() => world.getAttribute("class")).toContain("cut");
  await expect.poll(() => trimmed.textContent()).not.toBe(firstTrim);
  await world.click();
  await expect.poll(() => world.getAttribute("class")).not.toContain("cut");
  await expect.poll(() => trimmed.textContent()).toBe(firstTrim);

  // Space in the title types a space; elsewhere it plays.
  const title = page.getByLabel("Title");
  await title.fill("Morning");
  await title.press("Space");
  await title.type("edit");
  expect(await title.inputValue()).toBe("Morning edit");

  // Play across the long pause: second 6 of the take lies wholly inside the cut.
  await page.getByRole("group", { name: "Tapping a word" }).getByRole("button", { name: "Tap to play" }).click();
  await page.locator(".st-word", { hasText: /^a$/ }).click();
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  const seen: [number, number][] = [];
  const until = Date.now() + 3500;
  while (Date.now() < until) {
    seen.push([await shownSecond(page), seconds((await page.getByTestId("clock").textContent())!)]);
    await page.waitForTimeout(60);
  }
  const shown = new Set(seen.map(([c]) => c));
  expect(shown.has(4)).toBe(true);
  expect(shown.has(8)).toBe(true);
  expect(shown.has(6)).toBe(false);
  // Once past the cut the clock reads edit time, well behind the take's own time.
  for (const [c, t] of seen) if (c >= 8) expect(t).toBeLessThanOrEqual(c - 2);

  // Switching the preset while playing keeps it playing.
  await page.locator(".st-word", { hasText: /^hello$/ }).click();
  if (await page.getByRole("button", { name: "Play", exact: true }).count()) await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  const clockBefore = seconds((await page.getByTestId("clock").textContent())!);
  const nodesBefore = await audioNodes();
  expect(nodesBefore).toBeGreaterThan(0);
  await page.getByRole("group", { name: "Voice preset" }).getByRole("button", { name: "Broadcast" }).click();
  await page.waitForTimeout(1200);
  expect(await audioNodes()).toBeGreaterThan(nodesBefore);
  expect(await page.getByRole("button", { name: "Pause", exact: true }).count()).toBe(1);
  expect(seconds((await page.getByTestId("clock").textContent())!)).toBeGreaterThanOrEqual(clockBefore);
  await page.getByRole("button", { name: "Pause", exact: true }).click();
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();

  // B-roll picture and music.
  await page.locator('input[type=file][accept="image/*,video/*"]').setInputFiles(join(work, "picture.png"));
  await page.locator('[data-lane="broll"] .st-block', { hasText: "picture.png" }).waitFor();
  await page.getByText("Full screen").waitFor();
  await page.locator('input[type=file][accept="audio/*"]').setInputFiles(join(work, "music.wav"));
  await page.locator('[data-lane="music"] .st-block', { hasText: "♪ music.wav · 25%" }).waitFor();
  await page.getByRole("button", { name: "Change" }).waitFor();

  // A second camera lined up by its sound, and one whose sound doesn't match.
  await page.getByRole("button", { name: "+ Camera" }).first().click({ trial: true });
  await page.getByTestId("camera-file").setInputFiles(join(work, "cam.mp4"));
  await page.getByText("Camera 2 added and lined up by its sound. Use + Add on the Layout track to cut to it.").waitFor({ timeout: 30_000 });
  const withCam = await storedTake(page);
  expect(withCam.angles).toHaveLength(1);
  expect(withCam.angles![0].synced).toBe("sound");
  expect(Math.abs(withCam.angles![0].offset - -CAMERA_FROM)).toBeLessThanOrEqual(0.05);
  await page.getByRole("button", { name: "OK" }).click();
  await page.getByTestId("camera-file").setInputFiles(join(work, "other.mp4"));
  await page
    .getByText("Camera 3 added, but its sound didn’t match this take, so it starts at the beginning. Select the take to nudge it earlier or later.")
    .waitFor({ timeout: 30_000 });
  const withTwo = await storedTake(page);
  expect(withTwo.angles![1]).toMatchObject({ offset: 0, synced: "none" });

  // With cameras the Layout track offers sections; one is added at the playhead (0 s).
  await page.locator(".st-word", { hasText: /^hello$/ }).click();
  await page.getByRole("button", { name: "+ Add" }).first().click();
  const section = page.locator('[data-lane="layout"] .st-section');
  await section.waitFor();
  await page.getByText("This section").waitFor();
  await page.waitForTimeout(600);
  const before = (await storedProject(page)).clips[0].layouts![0];
  expect(before.layout).toMatch(/^angle:/);

  // Dragged over the pause's cut, it lands on kept material with its take-time length.
  const box = (await section.boundingBox())!;
  const lanes = (await page.getByTestId("timeline-lanes").boundingBox())!;
  const project1 = await storedProject(page);
  const takes1 = { [take.id]: await storedTake(page) };
  const plan1 = buildEditPlan(project1, takes1);
  const pxPerSecond = lanes.width / plan1.duration;
  const cp = plan1.clips[0];
  const pause = cp.cuts.find((c) => c.kind === "pause")!;
  const startClip = cp.segs.filter((s) => s.end <= pause.start).reduce((x, s) => x + s.end - s.start, 0);
  await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
  await page.mouse.down();
  const dx = startClip - clipTimeOf(cp, before.start) + 0.1;
  await page.mouse.move(box.x + box.width / 3 + dx * pxPerSecond, box.y + box.height / 2, { steps: 12 });
  await page.mouse.up();
  await page.waitForTimeout(700);
  const moved = (await storedProject(page)).clips[0];
  const s = moved.layouts![0];
  expect(moved.cues).toBe("edited");
  expect(s.start).toBeGreaterThanOrEqual(pause.end - 1e-6);
  expect(cp.segs.some((g) => s.start >= g.start - 1e-6 && s.start < g.end)).toBe(true);
  expect(s.end - s.start).toBeCloseTo(Math.min(before.end - before.start, TAKE_SECONDS - s.start), 6);
  expect(s.end).toBeLessThan(TAKE_SECONDS);

  // Everything is kept across a reload.
  const saved = await storedProject(page);
  await page.reload();
  await page.getByTestId("trimmed").waitFor();
  expect(await page.getByLabel("Title").inputValue()).toBe("Morning edit");
  await page.locator('[data-lane="broll"] .st-block', { hasText: "picture.png" }).waitFor();
  await page.locator('[data-lane="music"] .st-block', { hasText: "♪ music.wav · 25%" }).waitFor();
  expect(await page.locator('[data-lane="layout"] .st-section').count()).toBe(1);
  expect(await page.getByRole("group", { name: "Voice preset" }).getByRole("button", { name: "Broadcast" }).getAttribute("aria-pressed")).toBe("true");
  const after = await storedProject(page);
  expect(after.overlays).toEqual(saved.overlays);
  expect(after.music).toEqual(saved.music);
  expect(after.clips).toEqual(saved.clips);
  expect(after.audio?.preset).toBe("broadcast");
  expect(errors).toEqual([]);
  await context.close();
}, 120_000);

test("a change made just before the page goes is kept; the Studio dialogs keep the keyboard", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(served.origin + "/studio");
  await db(
    page,
    `const blob = await (await fetch("/fixture/take.mp4")).blob();
     await req(tx("files", "readwrite").put({ id: a.take.id, name: "take.mp4", type: "video/mp4", blob }));
     await req(tx("takes", "readwrite").put({ ...a.take, size: blob.size }));
     await req(tx("projects", "readwrite").put(a.project));`,
    { take: seedTake(), project: seedProject() },
  );

  // Reloading, or going back, well inside the autosave wait.
  for (const [how, leave] of [
    ["reload", () => page.reload()],
    ["back", () => page.goBack()],
  ] as const) {
    await page.goto(served.origin + "/studio/edit-e2e");
    await page.getByTestId("trimmed").waitFor();
    await page.getByLabel("Title").fill("Kept on " + how);
    await leave();
    await expect.poll(() => storedProject(page).then((p) => p.title), { timeout: 5000 }).toBe("Kept on " + how);
  }

  await page.goto(served.origin + "/studio/edit-e2e");
  await page.getByTestId("trimmed").waitFor();
  const inDialog = (name: string) =>
    page.evaluate((n) => !!document.activeElement?.closest(`[role="dialog"][aria-label="${n}"]`), name);

  // Opened from the keyboard: Tab goes round the dialog's own controls, Escape closes it
  // and the focus is back on the button that opened it.
  const exportButton = page.getByRole("button", { name: "Export", exact: true });
  await exportButton.focus();
  await page.keyboard.press("Enter");
  const exportDialog = page.getByRole("dialog", { name: "Export" });
  await exportDialog.waitFor();
  expect(await inDialog("Export")).toBe(true);
  // Space presses the dialog's button and leaves the preview alone.
  const p720 = exportDialog.getByRole("button", { name: /^720p/ });
  await p720.focus();
  await page.keyboard.press("Space");
  await expect.poll(() => p720.getAttribute("aria-pressed")).toBe("true");
  expect(await page.getByRole("button", { name: "Play", exact: true }).count()).toBe(1);
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(key);
      expect(await inDialog("Export"), `${key} ${i + 1}`).toBe(true);
    }
  }
  await page.keyboard.press("Escape");
  await exportDialog.waitFor({ state: "detached" });
  expect(await exportButton.evaluate((el) => el === document.activeElement)).toBe(true);

  // The voice-over dialog starts in its text; Escape closes it too.
  await page.locator('.st-head:has-text("Voice-over") button').click();
  const voice = page.getByRole("dialog", { name: "Voice-over" });
  await voice.waitFor();
  expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Voice-over text");
  await page.keyboard.press("Escape");
  await voice.waitFor({ state: "detached" });
  expect(errors).toEqual([]);
  await context.close();
}, 60_000);
