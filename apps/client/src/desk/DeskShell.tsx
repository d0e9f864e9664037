import { useEffect, useMemo, useState } from "react";
import { Outlet } from "react-router";
import { startCloudSync } from "../account/sync";
import { DevPanel } from "../frame/DevPanel";
import { UpdateNotice } from "../frame/UpdateNotice";
import { writeStored } from "../lib/stored";
import { getDeskLink } from "./link";
import { loadDemoLibrary } from "./store";
import "./desk.css";

export const DEMO_QUESTION = "Replace the library with the demo scripts?";

/** Asks first; the library is replaced only on yes. */
export function confirmDemoLibrary(): boolean {
  if (!window.confirm(DEMO_QUESTION)) return false;
  loadDemoLibrary();
  return true;
}

/** The desk's frame: starts what the desk needs once and holds its pages. */
export function DeskShell() {
  const link = useMemo(() => (typeof window === "undefined" ? null : getDeskLink()), []);
  // Set while the frame first renders, so that a page inside it (the editor) can name the window afterwards.
  useState(() => {
    if (typeof document !== "undefined") document.title = "Norvela";
  });

  useEffect(() => {
    startCloudSync();
    writeStored("norvela.lastMode", "app");
  }, []);

  return (
    <div className="dk theme-auto">
      <Outlet />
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
