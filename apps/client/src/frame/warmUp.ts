// Loads the screens a frame can open once that frame has painted, so that they
// open later without the network (a prompter is often read with none).

import { afterFirstPaint, loadAll } from "../lib/warmUp";
import type { Area } from "./screens";

/** Loads the screens an area's frame can open, after the next painted frame. */
export function warmArea(area: Area): void {
  afterFirstPaint(() => {
    import("./screens").then(
      (m) => loadAll(m.SCREENS[area]),
      () => globalThis.window?.addEventListener("online", () => warmArea(area), { once: true }),
    );
  });
}
