// Library search in Chromium with 2,000 scripts of 1,000 words each, beside the
// same page with 20: time from a key typed into the search field to the
// filtered list being painted.
// Run (after `npx vite build`; not part of the test run):
//   npx vitest bench --run -c vitest.e2e.config.ts e2e/desk-search.bench.ts
// Prints the median, the 90th percentile and the worst per keystroke, and the
// median of the last keystroke of each search (the one that leaves a short list);
// then the same for deleting each search back key by key, which brings the cards back.
import { bench, describe } from "vitest";
import { launchBrowser, serveDir } from "./harness";
import { rng } from "./rng";

const SIZES = [20, 2000];
const WORDS = 1000;
const P90_BUDGET_MS = 25;
const QUERIES = 12;

const VOCAB =
  "the a to and of it you that in is my this for on with but just so if your we can be at all what have one now like get not out up how about more make time then print layer bed nozzle glass part filament spool fan heat cool speed quality cheap fix test camera light sound upgrade review idea plan week shop sponsor course".split(
    " ",
  );

/** The stored library as JSON; every script carries one word of its own ("qmark" + number). */
function libraryJson(SCRIPTS: number): string {
  const next = rng(7);
  const now = Date.now();
  const scripts = [];
  for (let i = 0; i < SCRIPTS; i++) {
    const words: string[] = [];
    for (let w = 0; w < WORDS; w++) {
      if (w === 500) words.push("qmark" + String(i).padStart(4, "0"));
      else if (w % 97 === 96) words.push("[pause]");
      else words.push(VOCAB[Math.floor(next() * VOCAB.length)]);
      if (w % 80 === 79) words.push("\n\n");
    }
    scripts.push({
      id: "b" + i,
      title: "Script number " + i,
      folder: i % 3 ? "Course" : "",
      tags: [],
      body: words.join(" ").replace(/ \n\n /g, "\n\n"),
      createdAt: now - i * 60_000,
      updatedAt: now - i * 60_000,
    });
  }
  return JSON.stringify(scripts);
}

const pct = (xs: number[], p: number) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};

describe("library search", () => {
  bench(
    `type a search into ${SIZES.join(" and ")} scripts of ${WORDS} words`,
    async () => {
     for (const SCRIPTS of SIZES) {
      const served = await serveDir();
      const browser = await launchBrowser();
      try {
        const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
        const json = libraryJson(SCRIPTS);
        // A library this size is larger than the browser's local-storage quota, so the
        // stored text is handed to the page's read instead of being written.
        await page.addInitScript((text: string) => {
          const getItem = Storage.prototype.getItem;
          Storage.prototype.getItem = function (key: string) {
            return key === "norvela.desk.scripts" ? text : getItem.call(this, key);
          };
          const w = window as unknown as { __lat: number[] };
          w.__lat = [];
          document.addEventListener(
            "input",
            (e) => {
              if ((e.target as HTMLElement | null)?.id !== "dk-search") return;
              const t0 = e.timeStamp;
              // rAF runs just before the paint; a task queued from it runs after the paint.
              requestAnimationFrame(() => setTimeout(() => w.__lat.push(performance.now() - t0), 0));
            },
            true,
          );
        }, json);
        await page.goto(served.origin + "/app");
        await page.locator(".dk-card").nth(SCRIPTS - 1).waitFor({ timeout: 120_000 });
        const search = page.getByPlaceholder("Search scripts");

        const perKey: number[] = [];
        const lastKey: number[] = [];
        const backKey: number[] = [];
        const latencies = () => page.evaluate(() => (window as unknown as { __lat: number[] }).__lat.slice());
        for (let q = 0; q < QUERIES; q++) {
          const target = Math.floor((q * 997) % SCRIPTS);
          const query = "qmark" + String(target).padStart(4, "0");
          await search.fill("");
          await page.locator(".dk-card").nth(SCRIPTS - 1).waitFor();
          await page.evaluate(() => ((window as unknown as { __lat: number[] }).__lat = []));
          await search.click();
          await page.keyboard.type(query, { delay: 60 });
          await page.waitForFunction((n) => (window as unknown as { __lat: number[] }).__lat.length >= n, query.length);
          const lat = await latencies();
          const shown = await page.locator(".dk-card-title").allInnerTexts();
          if (shown.length !== 1 || shown[0] !== "Script number " + target) throw new Error(`search ${query} showed ${shown.length} cards`);
          perKey.push(...lat);
          lastKey.push(lat[lat.length - 1]);

          await page.evaluate(() => ((window as unknown as { __lat: number[] }).__lat = []));
          for (let k = 0; k < query.length; k++) await page.keyboard.press("Backspace", { delay: 60 });
          await page.waitForFunction((n) => (window as unknown as { __lat: number[] }).__lat.length >= n, query.length);
          backKey.push(...(await latencies()));
          const back = await page.locator(".dk-card").count();
          if (back !== SCRIPTS) throw new Error(`deleting ${query} back showed ${back} cards`);
        }
        const p90 = pct(perKey, 0.9);
        console.log(
          `library search, ${SCRIPTS} scripts × ${WORDS} words: per keystroke median ${pct(perKey, 0.5).toFixed(1)} ms, ` +
            `p90 ${p90.toFixed(1)} ms, worst ${Math.max(...perKey).toFixed(1)} ms; ` +
            `last keystroke median ${pct(lastKey, 0.5).toFixed(1)} ms (${perKey.length} keystrokes) — p90 ` +
            (p90 < P90_BUDGET_MS ? "within" : "OVER") +
            ` the ${P90_BUDGET_MS} ms budget`,
        );
        console.log(
          `library search deleted back, ${SCRIPTS} scripts: per keystroke median ${pct(backKey, 0.5).toFixed(1)} ms, ` +
            `p90 ${pct(backKey, 0.9).toFixed(1)} ms, worst ${Math.max(...backKey).toFixed(1)} ms (${backKey.length} keystrokes)`,
        );
      } finally {
        await browser.close();
        await served.close();
      }
     }
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
