import { useEffect } from "react";
import { Outlet } from "react-router";
import { startCloudSync } from "../account/sync";
import { DevPanel } from "../frame/DevPanel";
import { UpdateNotice } from "../frame/UpdateNotice";
import { writeStored } from "../lib/stored";

// Holding reader frame until the reader's own frame is built.
export function TabletShell() {
  useEffect(() => {
    startCloudSync();
    writeStored("norvela.lastMode", "prompter");
  }, []);
  return (
    <div className="tb theme-dark">
      <Outlet />
      <UpdateNotice />
      <DevPanel />
    </div>
  );
}
