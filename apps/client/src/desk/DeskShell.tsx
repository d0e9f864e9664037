import { useEffect } from "react";
import { Outlet } from "react-router";
import { startCloudSync } from "../account/sync";
import { DevPanel } from "../frame/DevPanel";
import { UpdateNotice } from "../frame/UpdateNotice";
import { writeStored } from "../lib/stored";

// Holding desk frame until the desk's own frame is built.
export function DeskShell() {
  useEffect(() => {
    startCloudSync();
    writeStored("norvela.lastMode", "app");
  }, []);
  return (
    <div className="dk theme-auto">
      <Outlet />
      <UpdateNotice />
      <DevPanel />
    </div>
  );
}
