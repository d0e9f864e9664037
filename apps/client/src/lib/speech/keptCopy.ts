// Copies of the speech engine's files kept in the page's response caches, read
// back as blob addresses that a worker, a worklet or a script import can load.

/** A blob address holding the cached copy of `url`, or null when none is kept. */
export async function cachedBlobUrl(url: string, type = "text/javascript"): Promise<string | null> {
  if (typeof caches === "undefined") return null;
  try {
    const hit = await caches.match(new URL(url, location.href).href);
    if (!hit) return null;
    return URL.createObjectURL(new Blob([await hit.arrayBuffer()], { type }));
  } catch {
    return null;
  }
}
