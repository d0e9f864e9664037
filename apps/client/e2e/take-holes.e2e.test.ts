// A take with a hole in its middle says what it lost; takes without one, a paused one among them,
// say nothing but their length. Filmed in Chromium with a stand-in camera and microphone, all in
// one page, one take after another as a user films them.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { browserTest } from "./harness";
import { testCameraFile } from "./fixtures/camera";
import { takesInARow } from "./fixtures/takesInARow";

const work = mkdtempSync(join(tmpdir(), "norvela-take-holes-"));
const camera = testCameraFile(work, 4);
const bt = browserTest({ launch: { fakeMedia: true, args: [`--use-file-for-fake-video-capture=${camera}`] } });
afterAll(() => rmSync(work, { recursive: true, force: true }));

const NORMAL = 10;
const PAUSED = NORMAL;
const STALLED = NORMAL + 1;
const STALL_MS = 6000;

const TITLE = `${NORMAL} takes and a paused one say nothing but their length; one whose page stalled 6 s says what it lost`;

test(TITLE, async () => {
  await bt.withPage(
    async (page) => {
      await page.goto(bt.served.origin + "/prompter");
      const rows = await page.evaluate(takesInARow, {
        takes: NORMAL + 2,
        seconds: 2,
        timeoutMs: 400_000,
        halfway: [
          // Paused longer than a hole: the recorder leaves the paused time out, so the file has no gap.
          { take: PAUSED, pauseMs: 3000 },
          // The page's thread held 6 s, as a machine too busy for it would: no picture comes meanwhile.
          { take: STALLED, stallMs: STALL_MS },
        ],
      });
      expect(rows).toHaveLength(NORMAL + 2);
      for (const [i, row] of rows.slice(0, STALLED).entries()) {
        expect(row.toast, `take ${i + 1}${i === PAUSED ? " (paused)" : ""}`).toMatch(/^Take saved · 00:0\d$/);
      }
      const stalled = rows[STALLED].toast;
      const hole = /^Take saved · 00:0\d · the computer was busy, so (\d+\.\d) s in the middle weren’t recorded$/;
      const said = hole.exec(stalled);
      expect(said, stalled).not.toBeNull();
      expect(Number(said![1])).toBeGreaterThanOrEqual(STALL_MS / 1000 - 1);
      expect(Number(said![1])).toBeLessThanOrEqual(STALL_MS / 1000 + 0.5);
    },
    { viewport: { width: 1180, height: 820 } },
  );
}, 450_000);
