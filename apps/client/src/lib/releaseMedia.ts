// Lets go of a media element's player at once: without a source, and reset, so the engine ends
// its pipeline (and its threads) now rather than whenever the element is collected.
export function releaseMedia(el: HTMLMediaElement): void {
  try {
    if (el.srcObject) {
      // Setting the stream object resets the element by itself. No pause first: a paused player
      // of a live stream waits for a picture with its pipeline locked, and the Linux window's
      // page hangs for good when the stream is then taken from it.
      el.srcObject = null;
      return;
    }
    el.pause();
    if (el.hasAttribute("src")) {
      el.removeAttribute("src");
      el.load();
    }
  } catch {
    // Already let go.
  }
}
