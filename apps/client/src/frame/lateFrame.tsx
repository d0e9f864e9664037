// Parts of a frame fetched once it has painted (the update notice, the developer
// panel, …): none is needed to show it, and a failed fetch leaves the frame be.
import { Suspense, useLayoutEffect, useState, type ComponentProps } from "react";
import { lateComponent, lazyOnMount } from "../lib/lateComponent";
import { DEFAULT_DEV_FLAGS, DEV_KEY, type DevFlags } from "../lib/platform";
import { readStored, writeStored } from "../lib/stored";
import { afterFirstPaint } from "../lib/warmUp";
import type { DevPanel } from "./DevPanel";

let panel: Promise<typeof import("./DevPanel")> | null = null;
const loadPanel = () =>
  (panel ??= import("./DevPanel").catch((err: unknown) => {
    panel = null;
    throw err;
  }));
const loadedPanel = lazyOnMount(() => loadPanel().then((m) => m.DevPanel));

const isPanelKey = (e: KeyboardEvent) =>
  e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "d" || e.key === "D");

/** The developer panel once the frame has painted; its shortcut works from the start all the same. */
export function LateDevPanel(props: ComponentProps<typeof DevPanel>) {
  const [LoadedPanel] = useState(loadedPanel);
  const [show, setShow] = useState(false);
  // Listening from the commit on, so a key pressed as soon as the frame shows isn't lost.
  useLayoutEffect(() => {
    let live = true;
    // The address's ?dev=1 or ?dev=0 holds from the start, so a panel that is going never shows.
    const dev = new URLSearchParams(window.location.search).get("dev");
    if (dev === "1" || dev === "0") {
      const panel = dev === "1";
      writeStored<DevFlags>(DEV_KEY, (f) => (f.panel === panel ? f : { ...f, panel }), DEFAULT_DEV_FLAGS);
    }
    // The toggle is stored, and the panel shows it. This stays for the frame's life: the
    // panel skips a key taken here, so there is no moment with neither listening.
    const onKey = (e: KeyboardEvent) => {
      if (!isPanelKey(e)) return;
      e.preventDefault();
      writeStored<DevFlags>(DEV_KEY, (f) => ({ ...f, panel: !f.panel }), DEFAULT_DEV_FLAGS);
      open();
    };
    const open = () => {
      if (!live) return;
      setShow(true);
    };
    window.addEventListener("keydown", onKey);
    // A panel that is to show (asked for by the address, or left open) comes at once.
    if (readStored<DevFlags>(DEV_KEY, DEFAULT_DEV_FLAGS).panel) open();
    else afterFirstPaint(open);
    return () => {
      live = false;
      window.removeEventListener("keydown", onKey);
    };
  }, []);
  return show ? (
    <Suspense fallback={null}>
      <LoadedPanel {...props} />
    </Suspense>
  ) : null;
}
export const LateUpdateNotice = lateComponent(() => import("./UpdateNotice").then((m) => m.UpdateNotice));
