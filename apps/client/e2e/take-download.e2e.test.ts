// A take recorded on the prompter and downloaded from the Studio, read by ffprobe: the file
// says how long it is, and that length is the take's.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { browserTest } from "./harness";
import { testCameraFile } from "./fixtures/camera";

const dir = mkdtempSync(join(tmpdir(), "norvela-take-download-"));
const camera = testCameraFile(dir, 4);
const bt = browserTest({ launch: { fakeMedia: true, args: [`--use-file-for-fake-video-capture=${camera}`] } });

const probe = (file: string) =>
  JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", file], { encoding: "utf8" })) as {
    format: { duration?: string };
    streams: { codec_type: string }[];
  };

test("a downloaded take carries its length", async () => {
  await bt.withPage(async (page) => {
    await page.goto(bt.served.origin + "/prompter/play/tablet-sample");
    await page.getByRole("button", { name: "Start" }).waitFor();
    await page.getByRole("button", { name: "Auto" }).click();
    await page.locator(".tb-rec-btn").first().click();
    await page.locator(".tb-preview").waitFor();
    await page.getByRole("button", { name: "Start" }).click();
    await page.locator(".tb-count").waitFor({ state: "detached", timeout: 10_000 });
    await page.locator(".tb-rec-badge", { hasText: /^REC 00:0[3-9]$/ }).waitFor({ timeout: 20_000 });
    await page.locator(".pr").click({ position: { x: 200, y: 300 } });
    await page.getByRole("button", { name: "End take" }).click();
    await page.locator(".tb-toast.tb-saved").waitFor({ timeout: 20_000 });

    await page.goto(bt.served.origin + "/studio");
    const row = page.locator(".st-take-row").first();
    const line = (await row.locator(".st-take-line").textContent({ timeout: 30_000 })) ?? "";
    const shown = / · (\d+):(\d\d) · /.exec(line)!;
    const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("button", { name: "Download" }).click()]);
    const file = join(dir, download.suggestedFilename());
    await download.saveAs(file);

    const info = probe(file);
    expect(info.streams.map((s) => s.codec_type).sort()).toEqual(["audio", "video"]);
    // ffprobe gives no duration (or "N/A") for a WebM whose header has none.
    const seconds = Number(info.format.duration);
    expect(seconds, "duration in the header").toBeGreaterThan(0);
    // The file's length is the take's, as the Studio shows it (whole seconds, cut down).
    expect(Math.floor(seconds)).toBe(Number(shown[1]) * 60 + Number(shown[2]));
  });
}, 120_000);
