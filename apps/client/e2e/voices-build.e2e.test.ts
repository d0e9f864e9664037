// The built page keeps the voices lazy: the dictionary, the voices module and
// the model library are chunks of their own that the first route never loads,
// and ONNX Runtime's WebAssembly is served from the page's own origin, once.
import { expect, test } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { chunkTable, entryScripts, listChunks, staticImports } from "../scripts/chunks";
import { CLIENT_DIR, DIST_DIR, launchBrowser, serveDir } from "./harness";

const contains = (file: string, text: string) => readFileSync(join(DIST_DIR, file), "utf8").includes(text);

test("finds first-load chunks through script tags, preloads and static imports only", () => {
  expect(entryScripts('<script type="module" crossorigin src="/assets/a.js"></script><link rel="modulepreload" href="/assets/b.js">')).toEqual([
    "assets/a.js",
    "assets/b.js",
  ]);
  const code = 'import{a as b}from"./x.js";import"./y.js";export{c}from"./z.js";const l=()=>import("./lazy.js");';
  expect(staticImports(code, "assets/entry.js")).toEqual(["assets/x.js", "assets/y.js", "assets/z.js"]);
});

test("the dictionary, the voices module and the model library stay out of the first route", async () => {
  const chunks = listChunks(DIST_DIR);
  console.log(chunkTable(chunks));
  const dictionary = chunks.filter((c) => contains(c.file, "K AH0 N S T R AH1 K T ER0"));
  expect(dictionary).toHaveLength(1);
  expect(dictionary[0].bytes).toBeGreaterThan(3_000_000);
  expect(contains(dictionary[0].file, "JSON.parse(")).toBe(true);
  const voices = chunks.filter((c) => contains(c.file, "Couldn’t download that voice."));
  const library = chunks.filter((c) => contains(c.file, "ort-wasm-proxy-worker"));
  expect(voices).toHaveLength(1);
  expect(library).toHaveLength(1);
  for (const c of [...dictionary, ...voices, ...library]) expect(c.firstLoad, c.file).toBe(false);
  expect(chunks.some((c) => c.firstLoad)).toBe(true);

  // And in Chromium: opening the first route asks for none of them.
  const served = await serveDir();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(served.origin + "/", { waitUntil: "networkidle" });
    await page.waitForSelector("#root *");
    const asked = served.requests.filter((p) => p.endsWith(".js")).map((p) => p.slice(1));
    expect(asked.length).toBeGreaterThan(0);
    for (const c of [...dictionary, ...voices, ...library]) expect(asked).not.toContain(c.file);
  } finally {
    await browser.close();
    await served.close();
  }
});

test("ONNX Runtime's WebAssembly is in the build once, under /ort/", () => {
  const transformers = createRequire(join(CLIENT_DIR, "package.json")).resolve("@huggingface/transformers");
  const ortDist = dirname(createRequire(transformers).resolve("onnxruntime-web"));
  const wasm = "ort-wasm-simd-threaded.jsep.wasm";
  expect(statSync(join(DIST_DIR, "ort", wasm)).size).toBe(statSync(join(ortDist, wasm)).size);
  expect(readdirSync(join(DIST_DIR, "assets")).filter((f) => f.endsWith(".wasm"))).toEqual([]);
});
