// Sets the page's media stack up before the first codec probe. WebKitGTK's web process
// aborts when a page's very first video-encoder probe comes before anything touched
// media; a media element asked about a real type is the smallest step that prevents it.
let warmed = false;

export function warmUpMedia(): void {
  if (warmed || typeof document === "undefined") return;
  warmed = true;
  try {
    document.createElement("video").canPlayType("video/mp4");
  } catch {
    // nothing to warm up
  }
}
