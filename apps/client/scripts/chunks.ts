// Reads a built page (dist/): its JavaScript chunks and which of them the
// first page load needs, so a check can prove that heavy modules stay lazy.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, posix } from "node:path";

export interface Chunk {
  /** Path under the page's root, e.g. "assets/index-abc.js". */
  file: string;
  bytes: number;
  /** Loaded (or preloaded) by the entry page before any route is lazily opened. */
  firstLoad: boolean;
}

const STATIC_IMPORT = /(?:^|[;}\s])(?:import|export)\s*(?:[\w${},*\s]+from\s*)?["']([^"']+\.js)["']/g;

/** Script and module-preload addresses of an HTML page, as root-relative paths. */
export function entryScripts(html: string): string[] {
  const out: string[] = [];
  for (const m of html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)) out.push(m[1]);
  for (const m of html.matchAll(/<link\b[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)) out.push(m[1]);
  return out.map((p) => p.replace(/^\//, ""));
}

/** Static imports of a built chunk (never the lazy `import("…")` ones), resolved against its path. */
export function staticImports(code: string, file: string): string[] {
  const dir = posix.dirname(file);
  return [...code.matchAll(STATIC_IMPORT)].map((m) => posix.normalize(posix.join(dir, m[1])));
}

/** Every chunk of the built page, marked with whether the first load needs it. */
export function listChunks(dist: string): Chunk[] {
  const first = new Set<string>();
  const queue = entryScripts(readFileSync(join(dist, "index.html"), "utf8"));
  while (queue.length) {
    const file = queue.pop()!;
    if (first.has(file)) continue;
    first.add(file);
    queue.push(...staticImports(readFileSync(join(dist, file), "utf8"), file));
  }
  return readdirSync(join(dist, "assets"))
    .filter((name) => name.endsWith(".js"))
    .map((name) => {
      const file = `assets/${name}`;
      return { file, bytes: statSync(join(dist, file)).size, firstLoad: first.has(file) };
    })
    .sort((a, b) => a.bytes - b.bytes);
}

/** A printable table of the chunks. */
export function chunkTable(chunks: Chunk[]): string {
  return chunks
    .map((c) => `${c.firstLoad ? "first load" : "lazy      "}  ${(c.bytes / 1024).toFixed(1).padStart(9)} kB  ${c.file}`)
    .join("\n");
}
