// Parts of a screen fetched once it has painted: none is needed to show it, and a failed
// fetch leaves the screen be until the part comes on a later try.
import { Suspense, lazy, useEffect, useMemo, useState, type ComponentType } from "react";
import { afterFirstPaint, pauseBeforeRefetch } from "./warmUp";

const Nothing = () => null;

/**
 * A lazy component of `load` for each mount: nothing while a load fails, and a fresh try on
 * the next mount after a failure (a lazy component keeps its first result for good).
 */
export function lazyOnMount<P extends object>(load: () => Promise<ComponentType<P>>): () => ComponentType<P> {
  let failed = false;
  const make = () =>
    lazy(() =>
      load().then(
        (c) => ({ default: c }),
        () => {
          failed = true;
          return { default: Nothing as ComponentType<P> };
        },
      ),
    );
  let current = make();
  return () => {
    if (failed) {
      failed = false;
      current = make();
    }
    return current;
  };
}

/**
 * `load`'s component, fetched and shown once the frame around it has painted; nothing while it
 * can't load, and fetched again after a growing pause while the frame shows.
 */
export function lateComponent<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const retries = new Set<() => void>();
  let failures = 0;
  let waiting = false;
  const loaded = lazyOnMount(() =>
    load().then(
      (c) => {
        failures = 0;
        return c;
      },
      (err: unknown) => {
        if (!waiting) {
          waiting = true;
          void pauseBeforeRefetch(++failures).then(() => {
            waiting = false;
            for (const retry of [...retries]) retry();
          });
        }
        throw err;
      },
    ),
  );
  return function LateComponent(props: P) {
    const [tries, setTries] = useState(0);
    // Asked again on each retry, which gives a new lazy component only after a failed load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    const Loaded = useMemo(() => loaded(), [tries]);
    const [painted, setPainted] = useState(false);
    useEffect(() => {
      let live = true;
      afterFirstPaint(() => live && setPainted(true));
      const retry = () => setTries((n) => n + 1);
      retries.add(retry);
      return () => {
        live = false;
        retries.delete(retry);
      };
    }, []);
    return painted ? (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    ) : null;
  };
}
