// Lets go of a media element's player at once: paused, without a source, and reset, so the
// engine ends its pipeline (and its threads) now rather than whenever the element is collected.
export function releaseMedia(el: HTMLMediaElement): void {
  try {
    el.pause();
    // Setting the stream object resets the element by itself; a file address needs a load.
    el.srcObject = null;
    if (el.hasAttribute("src")) {
      el.removeAttribute("src");
      el.load();
    }
  } catch {
    // Already let go.
  }
}
