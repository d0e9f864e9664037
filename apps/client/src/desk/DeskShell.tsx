import { useEffect, useState } from "react";
import { Outlet } from "react-router";
import { LateDevPanel as DevPanel, LateUpdateNotice as UpdateNotice } from "../frame/lateFrame";
import type { DroppableLink } from "../frame/DevPanel";
import { warmUp } from "../lib/warmUp";
import { writeStored } from "../lib/stored";
import { useLibraryLoaded } from "./store";
import "./desk.css";

export const DEMO_QUESTION = "Replace the library with the demo scripts?";

/** Asks first; the library is replaced only on yes (once the demo scripts are fetched). */
export function confirmDemoLibrary(): boolean {
  if (!window.confirm(DEMO_QUESTION)) return false;
  void import("./demoLibrary").then((m) => m.loadDemoLibrary());
  return true;
}

/** The desk's frame: starts what the desk needs once and holds its pages. */
export function DeskShell() {
  const [link, setLink] = useState<DroppableLink | null>(null);
  // Pages show the library as stored, never an empty one while it is still being read.
  const loaded = useLibraryLoaded();
  // Set while the frame first renders, so that a page inside it (the editor) can name the window afterwards.
  useState(() => {
    if (typeof document !== "undefined") document.title = "Norvela";
  });

  useEffect(() => {
    writeStored("norvela.lastMode", "app");
    // Sync and the desk link start once the library has painted; neither is needed to show it.
    warmUp([
      () => import("../account/sync").then((m) => m.startCloudSync()),
      () => import("./link").then((m) => setLink(m.getDeskLink())),
    ]);
  }, []);

  return (
    <div className="dk theme-auto">
      {loaded ? <Outlet /> : null}
      <UpdateNotice />
      <DevPanel
        link={link}
        extra={
          <button type="button" onClick={() => confirmDemoLibrary()}>
            load demo library
          </button>
        }
      />
    </div>
  );
}
