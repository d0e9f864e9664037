// Voices in Chromium on the built page: phonemes for a 10,000-word script once
// the dictionary is loaded (budget 100 ms), and loading and parsing the
// dictionary chunk (budget 400 ms), each beside reference figures from the
// same run: the dictionary package's own module (an object literal) and a
// fixed sorting workload that shows how fast this machine is right now.
// (Modules are imported through Function so the test runner leaves import() alone.)
// Run (after `npx vite build`; not part of the test run):
//   npx vitest bench --run -c vitest.e2e.config.ts e2e/voices.bench.ts
import { bench, describe } from "vitest";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { listChunks } from "../scripts/chunks";
import { CLIENT_DIR, DIST_DIR, launchBrowser, serveDir, type Route } from "./harness";
import { rng } from "./rng";

const WORDS = 10_000;
const RUNS = 7;

const VOCAB = (
  "the a to and of it you that in is my this for on with but just so if your we can be at all what have one now " +
  "teleprompter Norvela email app YouTube podcast camera light sound review idea plan week sponsor course " +
  "blorft zindle quorptastic NASA XKCD R&D it's John's don't"
).split(" ");

/** A seeded script of `WORDS` words with numbers, years, percentages and punctuation. */
function script(): string {
  const next = rng(22);
  const out: string[] = [];
  for (let i = 0; i < WORDS; i++) {
    const r = next();
    let w =
      r < 0.03
        ? String(Math.floor(next() * 1_000_000))
        : r < 0.05
          ? String(1100 + Math.floor(next() * 999))
          : r < 0.06
            ? `${Math.floor(next() * 100)}%`
            : VOCAB[Math.floor(next() * VOCAB.length)];
    if (i % 13 === 12) w += ".";
    else if (i % 7 === 6) w += ",";
    out.push(w);
  }
  return out.join(" ");
}

/** What the benchmark calls on the voices module, which keeps these names when it is built as its own chunk. */
const VOICES_EXPORTS = ["loadPronunciations", "splitForSpeech", "textToPhonemes"];

/** The names a built chunk exports (`export{a as name,…}`), wherever its texts and code sit. */
function exportedNames(code: string): Set<string> {
  const names = new Set<string>();
  for (const m of code.matchAll(/\bexport\s*\{([^}]*)\}/g)) {
    for (const part of m[1].split(",")) {
      const name = part
        .trim()
        .split(/\s+as\s+/)
        .pop();
      if (name) names.add(name);
    }
  }
  return names;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe("voices", () => {
  bench(
    "phonemes and dictionary load",
    async () => {
      const chunks = listChunks(DIST_DIR);
      const code = (file: string) => readFileSync(join(DIST_DIR, file), "utf8");
      const voicesChunk = chunks.find((c) => VOICES_EXPORTS.every((name) => exportedNames(code(c.file)).has(name)));
      const dictChunk = chunks.find((c) => code(c.file).includes("K AH0 N S T R AH1 K T ER0"));
      if (!voicesChunk || !dictChunk)
        throw new Error(
          "no built chunk holds the voices module or the dictionary: build the page first (npx vite build)",
        );
      const packageModule = createRequire(join(CLIENT_DIR, "package.json")).resolve("cmu-pronouncing-dictionary");
      const reference: Route = (req, res) => {
        if (req.url !== "/reference/cmudict.js") return false;
        res
          .writeHead(200, { "content-type": "text/javascript", "cache-control": "no-store" })
          .end(readFileSync(packageModule));
        return true;
      };
      const served = await serveDir(DIST_DIR, [reference]);
      let browser: Browser | undefined;
      try {
        browser = await launchBrowser();
        const fresh = async () => {
          const page = await (await browser!.newContext()).newPage();
          await page.goto(served.origin + "/favicon.png");
          return page;
        };
        const timeImport = async (url: string) => {
          const page = await fresh();
          const ms = await page.evaluate(async (u) => {
            const t0 = performance.now();
            const m = await new Function("u", "return import(u)")(u);
            const n = Object.keys(m.default ?? m.dictionary).length;
            if (n !== 135_155) throw new Error(`dictionary has ${n} entries`);
            return performance.now() - t0;
          }, url);
          await page.context().close();
          return ms;
        };
        const ours: number[] = [];
        const theirs: number[] = [];
        for (let i = 0; i < RUNS; i++) {
          ours.push(await timeImport(`${served.origin}/${dictChunk.file}`));
          theirs.push(await timeImport(`${served.origin}/reference/cmudict.js`));
        }

        const page = await fresh();
        const text = script();
        const result = await page.evaluate(
          async ([url, text, runs]) => {
            const v = await new Function("u", "return import(u)")(url);
            const lookup = await v.loadPronunciations();
            const times: number[] = [];
            let out = "";
            for (let i = 0; i < runs; i++) {
              const t0 = performance.now();
              out = v
                .splitForSpeech(text, 280)
                .map((c: string) => v.textToPhonemes(c, lookup))
                .join(" ");
              times.push(performance.now() - t0);
            }
            // Fixed reference workload: sort 200,000 seeded numbers.
            const sortTimes: number[] = [];
            for (let i = 0; i < runs; i++) {
              let s = 1;
              const xs = Float64Array.from({ length: 200_000 }, () => (s = (s * 16807) % 2147483647));
              const t0 = performance.now();
              xs.sort();
              sortTimes.push(performance.now() - t0);
            }
            return { times, sortTimes, chars: out.length, words: text.split(" ").length };
          },
          [`${served.origin}/${voicesChunk.file}`, text, RUNS] as const,
        );
        const phon = median(result.times);
        const load = median(ours);
        console.log(
          `phonemes for a ${result.words}-word script: median ${phon.toFixed(1)} ms (first run ${result.times[0].toFixed(1)} ms, ` +
            `${result.chars} phoneme characters) — ${phon < 100 ? "within" : "OVER"} the 100 ms budget\n` +
            `dictionary chunk load and parse: median ${load.toFixed(1)} ms — ${load < 400 ? "within" : "OVER"} the 400 ms budget; ` +
            `reference: the package's own module ${median(theirs).toFixed(1)} ms\n` +
            `reference workload (sort 200,000 numbers): median ${median(result.sortTimes).toFixed(1)} ms`,
        );
      } finally {
        await browser?.close();
        await served.close();
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
