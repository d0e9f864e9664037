// Cost of following a long script, per heard word.
// Run: npx vitest bench --run src/prompter/follower.bench.ts   (not part of the test run)
// Prints µs per heard word for each reading: the cold first pass (before any warm-up),
// the warm cost (best of 7 replays per word) and the worst single timing of any replay,
// then the bench table.
import { bench, describe } from "vitest";
import { tokenizeScript, type ScriptToken } from "../lib/script";
import { Follower } from "./follower";
import { rng } from "../../e2e/rng";

const SCRIPT_WORDS = 20_000;

// A vocabulary with English-like lengths; drawn with a Zipf-like bias so short
// common words repeat a lot, which is what makes matching hard.
function makeScript(seed: number): string {
  const rand = rng(seed);
  const letters = "etaoinshrdlcumwfgypbvkjxqz";
  const vocab: string[] = ["the", "a", "and", "to", "of", "in", "it", "is", "you", "that", "3", "20", "1st", "don’t"];
  while (vocab.length < 3000) {
    const len = 2 + Math.floor(rand() * rand() * 11);
    let w = "";
    for (let k = 0; k < len; k++) w += letters[Math.floor(rand() * rand() * letters.length)];
    vocab.push(w);
  }
  const out: string[] = [];
  let words = 0;
  while (words < SCRIPT_WORDS) {
    if (rand() < 0.02) out.push(rand() < 0.5 ? "[pause]" : "[smile, look to camera]");
    let w = vocab[Math.floor(vocab.length * rand() ** 3)];
    if (rand() < 0.08) w = w[0].toUpperCase() + w.slice(1);
    if (rand() < 0.1) w += rand() < 0.5 ? "," : ".";
    out.push(w);
    words++;
    if (rand() < 0.01) out.push("\n\n");
  }
  return out.join(" ");
}

const script = makeScript(42);
const tokens: ScriptToken[] = tokenizeScript(script).tokens;
const spoken = tokens.filter((t) => !t.isDir).map((t) => t.text.toLowerCase().replace(/[.,]/g, ""));

function straight(): string[] {
  return spoken.slice();
}

// Reading with skipped words and passages and some misheard words.
function withSkips(seed: number): string[] {
  const rand = rng(seed);
  const heard: string[] = [];
  for (let k = 0; k < spoken.length; k++) {
    const r = rand();
    if (r < 0.03) k += 1 + Math.floor(rand() * 3);
    else if (r < 0.035) k += 10 + Math.floor(rand() * 40);
    if (k >= spoken.length) break;
    heard.push(rand() < 0.05 ? "qzxv" + Math.floor(rand() * 100) : spoken[k]);
  }
  return heard;
}

// Reading that goes back now and then and says a stretch again.
function withRereads(seed: number): string[] {
  const rand = rng(seed);
  const heard: string[] = [];
  let since = 0;
  for (let k = 0; k < spoken.length; k++) {
    heard.push(spoken[k]);
    if (++since > 60 && rand() < 0.02) {
      k = Math.max(-1, k - (5 + Math.floor(rand() * 30)));
      since = 0;
    }
  }
  return heard;
}

// Nothing but words that are not in the script: every word runs the full re-anchor scan.
function offScript(seed: number): string[] {
  const rand = rng(seed);
  return Array.from({ length: SCRIPT_WORDS }, () => "qzxv" + Math.floor(rand() * 1000));
}

function run(script: ScriptToken[], heard: string[]): Follower {
  const f = new Follower(script, 0);
  for (const w of heard) f.feed([w]);
  return f;
}

// Each word is timed in several replays of the same reading. The smallest of its
// times is its own cost; the worst single time seen also holds garbage collection,
// the JIT and the machine's other work, which a reader meets too.
const REPLAYS = 7;

const us = (ms: number) => (ms * 1000).toFixed(2).padStart(9);
const quantile = (sorted: Float64Array, q: number) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];

/** One timed pass over the reading: per-word times and the follower it left. */
function timedPass(script: ScriptToken[], heard: string[]): { times: Float64Array; total: number; f: Follower } {
  const times = new Float64Array(heard.length);
  const batch = [""];
  const f = new Follower(script, 0);
  const start = performance.now();
  for (let k = 0; k < heard.length; k++) {
    batch[0] = heard[k];
    const t0 = performance.now();
    f.feed(batch);
    times[k] = performance.now() - t0;
  }
  return { times, total: performance.now() - start, f };
}

function coldPass(name: string, script: ScriptToken[], heard: string[]): void {
  const { times, total } = timedPass(script, heard);
  let worst = 0;
  for (let k = 1; k < times.length; k++) if (times[k] > times[worst]) worst = k;
  const sorted = Float64Array.from(times).sort();
  console.log(
    `${name.padEnd(14)} cold  mean ${us(total / heard.length)}  p99.9 ${us(quantile(sorted, 0.999))}` +
      `  worst ${us(times[worst])} (word ${worst + 1})  first word ${us(times[0])}`,
  );
}

function perWord(name: string, script: ScriptToken[], heard: string[]): void {
  for (let k = 0; k < 3; k++) run(script, heard); // warm up the JIT
  const best = new Float64Array(heard.length).fill(Infinity);
  let bestTotal = Infinity;
  let worstSingle = 0;
  let worstAt = 0;
  let f: Follower | null = null;
  for (let r = 0; r < REPLAYS; r++) {
    const pass = timedPass(script, heard);
    f = pass.f;
    for (let k = 0; k < heard.length; k++) {
      const dt = pass.times[k];
      if (dt < best[k]) best[k] = dt;
      if (dt > worstSingle) [worstSingle, worstAt] = [dt, k];
    }
    bestTotal = Math.min(bestTotal, pass.total);
  }
  const sorted = Float64Array.from(best).sort();
  console.log(
    `${name.padEnd(14)} warm  mean ${us(bestTotal / heard.length)}  p99.9 ${us(quantile(sorted, 0.999))}` +
      `  max ${us(sorted[sorted.length - 1])}  worst single ${us(worstSingle)} (word ${worstAt + 1})` +
      `  cursor ${f!.cursor}/${script.length}${f!.done ? " (done)" : ""}`,
  );
}

// Near misses of long words: distances run to the last rows before they fail.
function nearMisses(): { tokens: ScriptToken[]; heard: string[] } {
  const rand = rng(13);
  const base = "abcdefghijkl";
  const vary = (n: number) => {
    const c = base.split("");
    for (let k = 0; k < n; k++) c[c.length - 1 - k] = "xyz"[Math.floor(rand() * 3)];
    return c.join("");
  };
  const text = Array.from({ length: SCRIPT_WORDS }, () => vary(1 + Math.floor(rand() * 3))).join(" ");
  return { tokens: tokenizeScript(text).tokens, heard: Array.from({ length: SCRIPT_WORDS }, () => vary(3)) };
}

const near = nearMisses();
const readings: [string, ScriptToken[], string[]][] = [
  ["in order", tokens, straight()],
  ["with skips", tokens, withSkips(7)],
  ["with re-reads", tokens, withRereads(9)],
  ["off script", tokens, offScript(11)],
  ["near misses", near.tokens, near.heard],
];

console.log(`script: ${SCRIPT_WORDS} words, ${tokens.length} tokens; µs per heard word`);
// Cold passes first, before anything has warmed the JIT (the first reading is the coldest).
for (const [name, script, heard] of readings) coldPass(name, script, heard);
for (const [name, script, heard] of readings) perWord(name, script, heard);

describe("follower, whole 20,000-word script", () => {
  for (const [name, script, heard] of readings) {
    bench(name, () => {
      run(script, heard);
    });
  }
});
