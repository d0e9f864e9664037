// Parts of a screen fetched once it has painted: none is needed to show it, and a failed
// fetch leaves the screen be.
import { Suspense, lazy, useEffect, useState, type ComponentType } from "react";
import { afterFirstPaint } from "./warmUp";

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

/** `load`'s component, fetched and shown once the frame around it has painted; nothing if it can't load. */
export function lateComponent<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const loaded = lazyOnMount(load);
  return function LateComponent(props: P) {
    const [Loaded] = useState(loaded);
    const [painted, setPainted] = useState(false);
    useEffect(() => {
      let live = true;
      afterFirstPaint(() => live && setPainted(true));
      return () => {
        live = false;
      };
    }, []);
    return painted ? (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    ) : null;
  };
}
