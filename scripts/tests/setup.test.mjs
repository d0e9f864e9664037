// The set-up's rebuild decision for the web application, run through the real shell
// functions over a throw-away client tree.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";

const COMMON = resolve(import.meta.dirname, "../lib/common.sh");
const root = mkdtempSync(join(tmpdir(), "norvela-setup-test-"));
after(() => rmSync(root, { recursive: true, force: true }));

let client;
const T0 = 1_700_000_000;

/** Runs `script` in bash after the set-up's functions, pointed at the test client. */
function sh(script) {
  return execFileSync(
    "bash",
    ["-c", `source "$1"; CLIENT="$2"; WEB_STAMP="$2/node_modules/.norvela-web-build"; ${script}`, "sh", COMMON, client],
    { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] },
  );
}
const needed = (api) => sh(`if client_build_needed "${api}"; then echo yes; else echo no; fi`).trim();

function file(rel, time, text = "x") {
  const path = join(client, rel);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  utimesSync(path, time, time);
}

/** A client whose page was built for `api` at T0 + 100, from sources of T0. */
function builtFor(api) {
  file("src/main.tsx", T0);
  file("index.html", T0);
  file("dist/index.html", T0 + 100);
  file("dist/assets/app.js", T0 + 100);
  file("node_modules/.norvela-web-build", T0 + 101, `api=${api} voice-pack=no\n`);
}

beforeEach(() => {
  client = mkdtempSync(join(root, "client-"));
});

describe("newest", () => {
  test("prints exactly one number, whatever exists", () => {
    file("a/one", T0 + 5);
    file("a/deep/two", T0 + 9);
    mkdirSync(join(client, "empty"));
    const cases = [
      [["missing"], "0"],
      [["missing", "also-missing"], "0"],
      [["empty"], "0"],
      [["missing", "a"], String(T0 + 9)],
      [["a", "missing", "empty"], String(T0 + 9)],
      [["a/one"], String(T0 + 5)],
    ];
    for (const [paths, want] of cases) {
      const out = sh(`newest ${paths.map((p) => `"$CLIENT/${p}"`).join(" ")}`);
      assert.equal(out, want + "\n", `newest ${paths.join(" ")}`);
    }
  });
});

describe("rebuild decision", () => {
  const A = "http://127.0.0.1:8787";
  const B = "http://127.0.0.1:9123";
  const cases = [
    ["nothing built yet", () => file("src/main.tsx", T0), A, "yes"],
    ["built for this address, nothing changed", () => builtFor(A), A, "no"],
    ["a source changed after the build (some source folders missing)", () => { builtFor(A); file("src/desk/new.ts", T0 + 200); }, A, "yes"],
    ["a static file changed", () => { builtFor(A); file("static/icon.svg", T0 + 200); }, A, "yes"],
    ["only the port changed", () => builtFor(A), B, "yes"],
    ["built for the other port, asked for it", () => builtFor(B), B, "no"],
    ["no record of what it was built for", () => { builtFor(A); rmSync(join(client, "node_modules/.norvela-web-build")); }, A, "yes"],
    ["the voice pack was taken out", () => { builtFor(A); file("node_modules/.norvela-web-build", T0 + 101, `api=${A} voice-pack=yes\n`); }, A, "yes"],
    ["the voice pack was put in", () => { builtFor(A); file("static/voice/packs/en-kroko-2025-08-06/manifest.json", T0 - 50); }, A, "yes"],
    ["page rebuilt by hand since", () => { builtFor(A); file("dist/assets/app.js", T0 + 300); }, A, "yes"],
  ];
  for (const [name, arrange, api, want] of cases) {
    test(name, () => {
      arrange();
      assert.equal(needed(api), want);
    });
  }

  test("build_client builds once per address and records it", () => {
    file("src/main.tsx", T0);
    // Stands in for tsc + vite: writes a page as the real build would.
    const fake = `run_web_build() { mkdir -p "$CLIENT/dist"; echo "$1" > "$CLIENT/dist/index.html"; echo "built for $1"; }`;
    const run = (api) => sh(`${fake}; build_client ${api ? `"${api}"` : ""} 2>/dev/null`);
    assert.equal(run(""), `built for ${A}\n`);
    assert.equal(run(A), "");
    assert.equal(run(B), `built for ${B}\n`);
    assert.equal(readFileSync(join(client, "dist/index.html"), "utf8"), B + "\n");
    assert.equal(run(B), "");
    assert.equal(run(A), `built for ${A}\n`);
  });
});
