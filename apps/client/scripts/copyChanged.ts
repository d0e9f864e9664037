// Copies build inputs into the public folder, skipping files that are already there and current.
import { copyFileSync, existsSync, mkdirSync, statSync } from "node:fs";
import { join } from "node:path";

/** Copies each [source, name] into `outDir` where missing or changed; returns the names written. */
export function copyChanged(sources: readonly (readonly [string, string])[], outDir: string): string[] {
  mkdirSync(outDir, { recursive: true });
  const written: string[] = [];
  for (const [src, name] of sources) {
    const dst = join(outDir, name);
    const s = statSync(src);
    if (existsSync(dst)) {
      const d = statSync(dst);
      if (d.size === s.size && d.mtimeMs >= s.mtimeMs) continue;
    }
    copyFileSync(src, dst);
    written.push(name);
  }
  return written;
}
