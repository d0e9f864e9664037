// Work put off until a screen has painted: modules fetched one by one in idle time, so that
// they open later without the network (a prompter is often read with none).

type Loader = () => Promise<unknown>;

function whenIdle(fn: () => void): void {
  // A test's page can be torn down while a warm-up still waits.
  if (typeof window === "undefined") return;
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(() => fn(), { timeout: 2000 });
  else window.setTimeout(fn, 40);
}

/** Runs `fn` in idle time once the next frame has been painted. */
export function afterFirstPaint(fn: () => void): void {
  if (typeof window === "undefined") return;
  // A hidden page paints no frames; it still gets its screens, just not before they could show.
  if (typeof requestAnimationFrame !== "function" || document.visibilityState === "hidden") {
    setTimeout(() => whenIdle(fn), 0);
    return;
  }
  // The second frame callback comes once the first frame has been put on the screen.
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => whenIdle(fn), 0)));
}

const loaded = new WeakSet<Loader>();
const pending = new Set<Loader>();
// Lists that wait for the network to come back, each once.
const waiting = new WeakSet<Loader[]>();

/** Loads each module of `loaders` once, one by one in idle time; a failed one again once back online. */
export async function loadAll(loaders: Loader[]): Promise<void> {
  for (const load of loaders) {
    if (loaded.has(load) || pending.has(load)) continue;
    pending.add(load);
    try {
      await load();
      loaded.add(load);
    } catch {
      // Offline or a server hiccup: the route's own load reports it if it is ever opened.
      if (typeof window !== "undefined" && !waiting.has(loaders)) {
        waiting.add(loaders);
        window.addEventListener(
          "online",
          () => {
            waiting.delete(loaders);
            warmUp(loaders);
          },
          { once: true },
        );
      }
    } finally {
      pending.delete(load);
    }
    // One module at a time, each in idle time, so the screen in use stays smooth.
    await new Promise<void>((ok) => whenIdle(ok));
  }
}

/** Loads each module of `loaders` once, one by one, after the next painted frame. */
export function warmUp(loaders: Loader[]): void {
  afterFirstPaint(() => void loadAll(loaders));
}

/** The longest `afterFirstCards` waits for a first paint with content. */
const FIRST_CARDS_WAIT_MS = 3000;

/**
 * Runs `fn` once the page has painted its first content (its first cards), so what `fn`
 * fetches never holds up that paint; at once where nothing is painted or can be told.
 */
export function afterFirstCards(fn: () => void): void {
  const painted = () => performance.getEntriesByName("first-contentful-paint").length > 0;
  if (
    typeof PerformanceObserver !== "function" ||
    !PerformanceObserver.supportedEntryTypes?.includes("paint") ||
    document.visibilityState === "hidden" ||
    painted()
  ) {
    fn();
    return;
  }
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    observer.disconnect();
    setTimeout(fn, 0);
  };
  const observer = new PerformanceObserver(() => {
    if (painted()) go();
  });
  observer.observe({ type: "paint", buffered: true });
  // A page that paints nothing contentful still gets it.
  setTimeout(go, FIRST_CARDS_WAIT_MS);
}
