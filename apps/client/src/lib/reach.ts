// Whether the page's own server answers now: the one probe behind "offline" decisions.

/** True when `url` answers a HEAD request (with a success status, unless `anyStatus`). */
export async function serverAnswers(url: string, anyStatus = false): Promise<boolean> {
  try {
    const res = await fetch(url, { method: "HEAD", cache: "no-store" });
    return anyStatus || res.ok;
  } catch {
    return false;
  }
}
