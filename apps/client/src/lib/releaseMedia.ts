// The page's players of live streams, attached to the page or not: an engine pauses a player
// taken out of the page, and a track ending under a paused player of it can lock the Linux
// window's page for good, so every one of them must be found and let go before tracks stop.
const streamPlayers = new Set<HTMLMediaElement>();

/** Shows `stream` in `el`, kept where `releasePlayersOf` finds it even once out of the page. */
export function showStream(el: HTMLMediaElement, stream: MediaStream): void {
  el.srcObject = stream;
  streamPlayers.add(el);
}

// A file player still starting (no metadata yet) is let go once it has started, or has failed:
// reset mid-start, the Linux window's engine can wait on the page's thread from inside the
// pipeline while the page's thread waits on that pipeline, and the page locks for good.
export const START_WAIT_MS = 15000;

// Lets go of a media element's player: paused, without a source, and reset, so the engine ends
// its pipeline (and its threads) now rather than whenever the element is collected.
export function releaseMedia(el: HTMLMediaElement): void {
  streamPlayers.delete(el);
  try {
    el.pause();
  } catch {
    // Already let go.
  }
  if (stillStarting(el)) afterStart(el, () => reset(el));
  else reset(el);
}

function stillStarting(el: HTMLMediaElement): boolean {
  return !el.srcObject && el.readyState === el.HAVE_NOTHING && el.networkState === el.NETWORK_LOADING;
}

function afterStart(el: HTMLMediaElement, then: () => void): void {
  const events = ["loadedmetadata", "error", "emptied"];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const go = () => {
    for (const e of events) el.removeEventListener(e, go);
    clearTimeout(timer);
    then();
  };
  for (const e of events) el.addEventListener(e, go);
  // One that never gets there is let go all the same.
  timer = setTimeout(go, START_WAIT_MS);
}

function reset(el: HTMLMediaElement): void {
  try {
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

/** Lets go of every player showing `stream` or any of its tracks; call before its tracks stop. */
export function releasePlayersOf(stream: MediaStream): void {
  const tracks = new Set(stream.getTracks());
  const inPage = typeof document === "undefined" ? [] : document.querySelectorAll<HTMLMediaElement>("video, audio");
  for (const el of new Set([...streamPlayers, ...inPage])) {
    const src = el.srcObject as MediaStream | null;
    if (!src || typeof src.getTracks !== "function") continue;
    if (src === stream || src.getTracks().some((t) => tracks.has(t))) releaseMedia(el);
  }
}
