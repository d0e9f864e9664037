// Loads the screens a frame can open once that frame has painted, so that they
// open later without the network (a prompter is often read with none).

import { afterFirstPaint, loadAll, pauseBeforeRefetch } from "../lib/warmUp";
import type { Area } from "./screens";

/** Loads the screens an area's frame can open, after the next painted frame; their list again until it comes. */
export function warmArea(area: Area, failures = 0): void {
  afterFirstPaint(() => {
    import("./screens").then(
      (m) => loadAll(m.SCREENS[area]),
      () => void pauseBeforeRefetch(failures + 1).then(() => warmArea(area, failures + 1)),
    );
  });
}
