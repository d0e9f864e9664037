// Builds a pack's .zip off the page's main thread.
import { buildZip, type ZipEntry } from "./zip";

const scope = self as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(m: unknown, t?: Transferable[]): void };

scope.onmessage = (e: MessageEvent<{ entries: ZipEntry[]; time: number }>) => {
  try {
    const zip = buildZip(e.data.entries, e.data.time);
    scope.postMessage({ zip }, [zip.buffer]);
  } catch (err) {
    scope.postMessage({ error: err instanceof Error ? err.message : String(err) });
  }
};
