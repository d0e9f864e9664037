// A take on the WebCodecs road whose page process dies mid-take, on a machine with three busy
// processes per core: what was filmed is stored as it goes, and the Studio's row, the
// prompter's unfinished-take card and the recovered take give one length, the stored media's.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { serveDir, type Served } from "./harness";
import { launchFilmingBrowser } from "./fixtures/camera";
import { busyLoops } from "./fixtures/busy";

// Between two saves of the take's record (every 5 s), which then trails the media.
const KILL_AT_S = 17;
let work: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "norvela-killed-"));
  served = await serveDir();
  browser = await launchFilmingBrowser(work);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});


/** The stored file of take `id`, read out of the page. */
async function storedFile(page: Page, id: string): Promise<Buffer> {
  const b64 = await page.evaluate(
    (fileId) =>
      new Promise<string>((ok, fail) => {
        const r = indexedDB.open("norvela-studio");
        // Only look: never make the database before the page does.
        r.onupgradeneeded = () => r.transaction!.abort();
        r.onerror = () => fail(r.error);
        r.onsuccess = () => {
          const q = r.result.transaction("files").objectStore("files").get(fileId);
          q.onsuccess = async () => {
            r.result.close();
            const bytes = new Uint8Array(await (q.result.blob as Blob).arrayBuffer());
            let text = "";
            for (let i = 0; i < bytes.length; i += 0x8000)
              text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            ok(btoa(text));
          };
          q.onerror = () => fail(q.error);
        };
      }),
    id,
  );
  return Buffer.from(b64, "base64");
}

/** Where the file's last packet ends, in seconds, and whether it decodes without an error. */
function fileSeconds(bytes: Buffer, name: string): number {
  const file = join(work, name);
  writeFileSync(file, bytes);
  execFileSync("ffmpeg", ["-v", "error", "-xerror", "-i", file, "-f", "null", "-"]);
  const out = execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file],
    { encoding: "utf8", maxBuffer: 64 << 20 },
  );
  let end = 0;
  for (const line of out.split("\n")) {
    const [pts, dur] = line.split(",").map(Number);
    if (Number.isFinite(pts)) end = Math.max(end, pts + (Number.isFinite(dur) ? dur : 0));
  }
  return end;
}

const seconds = (mmss: string) => {
  const [m, s] = mmss.split(":").map(Number);
  return m * 60 + s;
};

describe("a take whose page dies", () => {
  test(`killed ${KILL_AT_S} s in with three busy processes a core, it comes back with what was filmed and one length`, async () => {
    const ctx = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    await ctx.addInitScript(() => {
      localStorage.setItem("norvela.dev", JSON.stringify({ panel: false, webSpeech: false, simulatedVoice: true }));
      // A recorder that films no picture sends the take down the WebCodecs road, as in the Linux window.
      const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
      MediaRecorder.isTypeSupported = (type) => !type.startsWith("video/") && supported(type);
    });
    const t0 = Date.now();
    const step = (what: string) => console.log(`${((Date.now() - t0) / 1000).toFixed(1)} s: ${what}`);
    const stopBusy = busyLoops(availableParallelism() * 3);
    try {
      const page = await ctx.newPage();
      await page.goto(served.origin + "/prompter");
      await page
        .getByRole("button", { name: /Three cheap upgrades/ })
        .first()
        .click();
      await page.getByRole("button", { name: "Send to prompter" }).click();
      const record = page.locator(".tb-rec-btn").first();
      await record.click();
      await expect.poll(() => record.getAttribute("aria-pressed"), { timeout: 60_000 }).toBe("true");
      step("armed");
      await page.getByRole("button", { name: "Start" }).click();
      await page.locator(".tb-count").waitFor({ state: "detached", timeout: 60_000 });
      // Filmed for 15 s by the take's own clock, then the page's process dies.
      await expect
        .poll(() => page.locator(".tb-preview .tb-rec-badge").innerText(), { timeout: 120_000, interval: 50 })
        .toBe(`REC 00:${KILL_AT_S}`);
      step("filmed");
      // The page's process is killed outright (the only page this browser shows).
      const cdp = await browser.newBrowserCDPSession();
      const { processInfo } = (await cdp.send("SystemInfo.getProcessInfo")) as {
        processInfo: { type: string; id: number }[];
      };
      const crashed = new Promise((ok) => page.once("crash", ok));
      for (const p of processInfo) if (p.type === "renderer") process.kill(p.id, "SIGKILL");
      await crashed;
    } finally {
      stopBusy();
    }

    step("killed");
    const next = await ctx.newPage();
    await next.goto(served.origin + "/prompter");
    const card = next.locator(".tb-resume-cap");
    await expect.poll(() => card.innerText(), { timeout: 20_000 }).toMatch(/^UNFINISHED TAKE · \d\d:\d\d$/);
    step("card");
    await next.goto(served.origin + "/studio");
    const row = next.locator(".st-take-row").first();
    await row.getByRole("button", { name: "Recover" }).waitFor({ timeout: 30_000 });
    step("row");
    const rowText = (await row.locator(".st-take-line").innerText()).split(" · ")[1];
    await next.goto(served.origin + "/prompter");
    const cardText = (await card.innerText()).split(" · ")[1];
    await next.goto(served.origin + "/studio");
    await row.getByRole("button", { name: "Recover" }).click();
    await row.getByRole("button", { name: "Edit" }).waitFor({ timeout: 60_000 });
    step("recovered");
    const recoveredText = (await row.locator(".st-take-line").innerText()).split(" · ")[1];
    const id = (await row.getAttribute("data-take"))!;
    const file = fileSeconds(await storedFile(next, id), "recovered.webm");
    await ctx.close();
    step(`stored ${file.toFixed(2)} s; row ${rowText}, card ${cardText}, recovered ${recoveredText}`);

    // What was filmed is stored as it goes: a few seconds short of the kill at most.
    expect(file).toBeGreaterThanOrEqual(KILL_AT_S - 3);
    // One length everywhere: the stored media's, to the second shown.
    expect(Math.abs(seconds(rowText) - file)).toBeLessThan(1);
    expect(cardText).toBe(rowText);
    expect(recoveredText).toBe(rowText);
  }, 300_000);
});
