// Guards the shape of the source tree: value imports between files form no
// cycle, and few areas (top-level folders of src/) lean on each other both ways.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, test } from "vitest";

const SRC = resolve(__dirname);
const EXTENSIONS = [".ts", ".tsx", "/index.ts", "/index.tsx"];

function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (/\.tsx?$/.test(name) && !/\.(test|bench|testkit)\.tsx?$/.test(name) && !name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

/** Relative specifiers a file imports for their values (type-only imports and lazy import() aside). */
export function valueImports(text: string): string[] {
  const found: string[] = [];
  const statement = /^\s*(import|export)\s+([^;]*?)\s*from\s*["']([^"']+)["']|^\s*import\s*["']([^"']+)["']/gms;
  for (const m of text.matchAll(statement)) {
    if (m[4]) {
      found.push(m[4]);
      continue;
    }
    const clause = m[2].trim();
    if (/^type\b/.test(clause)) continue;
    const braces = clause.match(/^\{([^}]*)\}$/);
    if (braces) {
      const names = braces[1].split(",").map((s) => s.trim()).filter(Boolean);
      if (names.length > 0 && names.every((n) => n.startsWith("type "))) continue;
    }
    found.push(m[3]);
  }
  return found.filter((s) => s.startsWith("."));
}

/** Relative specifiers a file loads later, by `import("…")` with a plain string (not a type's `typeof import`). */
export function lazyImports(text: string): string[] {
  return [...text.matchAll(/(?<!\btypeof\s+)\bimport\(\s*["']([^"']+)["']\s*\)/g)].map((m) => m[1]).filter((s) => s.startsWith("."));
}

function resolveImport(from: string, specifier: string, known: Set<string>): string | null {
  const base = resolve(dirname(from), specifier);
  if (known.has(base)) return base;
  for (const ext of EXTENSIONS) if (known.has(base + ext)) return base + ext;
  return null;
}

export function importGraph(files: string[], lazy = false): Map<string, string[]> {
  const known = new Set(files);
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    const targets = [...valueImports(text), ...(lazy ? lazyImports(text) : [])]
      .map((specifier) => resolveImport(file, specifier, known))
      .filter((t): t is string => t !== null);
    graph.set(file, targets);
  }
  return graph;
}

/** Strongly connected groups of more than one file (or a file importing itself). */
export function cycles(graph: Map<string, string[]>): string[][] {
  let index = 0;
  const order = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const out: string[][] = [];
  const visit = (v: string) => {
    order.set(v, index);
    low.set(v, index);
    index++;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!order.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, order.get(w)!));
    }
    if (low.get(v) === order.get(v)) {
      const group: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1 || (graph.get(v) ?? []).includes(v)) out.push(group);
    }
  };
  for (const v of graph.keys()) if (!order.has(v)) visit(v);
  return out;
}

const area = (file: string) => relative(SRC, file).split("/")[0];

/** Pairs of areas that import each other both ways ("a↔b", sorted). */
export function twoWayAreas(graph: Map<string, string[]>, ignore: (file: string) => boolean = () => false): string[] {
  const edges = new Set<string>();
  for (const [from, targets] of graph) {
    if (ignore(from)) continue;
    for (const to of targets) if (area(from) !== area(to)) edges.add(area(from) + ">" + area(to));
  }
  const pairs = new Set<string>();
  for (const e of edges) {
    const [a, b] = e.split(">");
    if (edges.has(b + ">" + a)) pairs.add([a, b].sort().join("↔"));
  }
  return [...pairs].sort();
}

describe("source imports", () => {
  test.each([
    ['import { a, type B } from "./x";', ["./x"]],
    ['import type { B } from "./x";', []],
    ['import { type A, type B } from "./x";', []],
    ['export type { B } from "./x";', []],
    ['export { a } from "./x";', ["./x"]],
    ['import "./x.css";\nimport "./y";', ["./x.css", "./y"]],
    ['import React from "react";', []],
    ['const m = () => import("./lazy");', []],
    ['import {\n  a,\n  type B,\n} from "../z";', ["../z"]],
  ])("reads the value imports of %j", (text, expected) => {
    expect(valueImports(text)).toEqual(expected);
  });

  test.each([
    ['const m = () => import("./lazy");', ["./lazy"]],
    ['lazy(() => import( "../a/B" ).then((m) => m.B));', ["../a/B"]],
    ['import type { X } from "./x";\ntype Y = typeof import("./y");', []],
    ['await import("react");', []],
  ])("reads the later loads of %j", (text, expected) => {
    expect(lazyImports(text)).toEqual(expected);
  });

  test("finds a cycle and a two-way pair in a made-up graph", () => {
    const g = new Map<string, string[]>([
      [join(SRC, "a/one.ts"), [join(SRC, "b/two.ts")]],
      [join(SRC, "b/two.ts"), [join(SRC, "a/one.ts")]],
      [join(SRC, "c/three.ts"), [join(SRC, "a/one.ts")]],
    ]);
    expect(cycles(g).map((c) => c.length)).toEqual([2]);
    expect(twoWayAreas(g)).toEqual(["a↔b"]);
  });

  const graph = importGraph(sourceFiles(SRC));

  test("value imports between files form no cycle", () => {
    expect(cycles(graph).map((group) => group.map((f) => relative(SRC, f)).sort())).toEqual([]);
  });

  test("no two modules load each other, counting what they load later", () => {
    const loads = importGraph(sourceFiles(SRC), true);
    expect(cycles(loads).map((group) => group.map((f) => relative(SRC, f)).sort())).toEqual([]);
  });

  test("the take's own files lean on neither the crew nor the WebCodecs road's inner files, and that road on nothing else of the take", () => {
    const room = (file: string) => {
      const [top, sub] = relative(SRC, file).split("/");
      return top !== "record" ? null : sub === "crew" || sub === "codec" ? "record/" + sub : "record";
    };
    const across: string[] = [];
    for (const [from, targets] of importGraph(sourceFiles(SRC), true)) {
      for (const to of targets) {
        const a = room(from);
        const b = room(to);
        // The take may use the codec road; the crew may use the take; nothing goes back.
        if (a === "record" && b === "record/crew") across.push(relative(SRC, from) + " → " + relative(SRC, to));
        if (a === "record/codec" && (b === "record" || b === "record/crew")) across.push(relative(SRC, from) + " → " + relative(SRC, to));
      }
    }
    expect(across).toEqual([]);
  });

  test("at most two pairs of areas import each other both ways, the route table aside", () => {
    const pairs = twoWayAreas(graph, (file) => relative(SRC, file) === "frame/routes.tsx");
    expect(pairs.length, pairs.join(", ")).toBeLessThanOrEqual(2);
  });
});
