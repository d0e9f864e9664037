// Parts of a frame fetched once it has painted (the update notice, the developer
// panel, …): none is needed to show it, and a failed fetch leaves the frame be.
import { Suspense, lazy, useEffect, useState, type ComponentType } from "react";
import { afterFirstPaint } from "./warmUp";

const Nothing = () => null;

/** `load`'s component, fetched and shown once the frame around it has painted; nothing if it can't load. */
export function lateComponent<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const Loaded = lazy(() =>
    load().then(
      (c) => ({ default: c }),
      () => ({ default: Nothing as ComponentType<P> }),
    ),
  );
  return function LateComponent(props: P) {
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

export const LateDevPanel = lateComponent(() => import("./DevPanel").then((m) => m.DevPanel));
export const LateUpdateNotice = lateComponent(() => import("./UpdateNotice").then((m) => m.UpdateNotice));
