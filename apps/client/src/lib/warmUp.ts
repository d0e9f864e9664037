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

/** The pause before a piece that failed to come is fetched again; it doubles with each failure in a row. */
export const REFETCH_FIRST_MS = 1000;
/** The longest pause between fetches of a piece that keeps failing. */
export const REFETCH_MOST_MS = 15_000;

/** The pause owed after `failures` failed fetches in a row. */
export function refetchPause(failures: number): number {
  return Math.min(REFETCH_MOST_MS, REFETCH_FIRST_MS * 2 ** Math.max(0, failures - 1));
}

/**
 * Resolves once the pause owed after `failures` failed fetches is over, or at once the browser
 * says it is back online: a server's hiccup ends with no event, a lost network with one.
 */
export function pauseBeforeRefetch(failures: number): Promise<void> {
  return new Promise<void>((ok) => {
    // A page torn down (a test's) fetches nothing more.
    if (typeof window === "undefined") return;
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener("online", done);
      ok();
    };
    const timer = setTimeout(done, refetchPause(failures));
    window.addEventListener("online", done);
  });
}

const loaded = new WeakSet<Loader>();
const pending = new Set<Loader>();
// Lists waiting to be loaded again, each once, and how many of their passes in a row failed.
const waiting = new WeakSet<Loader[]>();
const failedPasses = new WeakMap<Loader[], number>();

/** Loads each module of `loaders` once, one by one in idle time; failed ones again after a growing pause. */
export async function loadAll(loaders: Loader[]): Promise<void> {
  let failed = false;
  for (const load of loaders) {
    if (loaded.has(load) || pending.has(load)) continue;
    pending.add(load);
    try {
      await load();
      loaded.add(load);
    } catch {
      // Offline or a server hiccup: the route's own load reports it if it is ever opened.
      failed = true;
      loadAgainLater(loaders);
    } finally {
      pending.delete(load);
    }
    // One module at a time, each in idle time, so the screen in use stays smooth.
    await new Promise<void>((ok) => whenIdle(ok));
  }
  if (!failed) failedPasses.delete(loaders);
}

function loadAgainLater(loaders: Loader[]): void {
  if (waiting.has(loaders)) return;
  const failures = (failedPasses.get(loaders) ?? 0) + 1;
  failedPasses.set(loaders, failures);
  waiting.add(loaders);
  void pauseBeforeRefetch(failures).then(() => {
    waiting.delete(loaders);
    warmUp(loaders);
  });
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
