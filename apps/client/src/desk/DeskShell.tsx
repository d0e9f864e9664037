import { useEffect } from "react";
import { Outlet } from "react-router";
import { DevPanel } from "../frame/DevPanel";
import { UpdateNotice } from "../frame/UpdateNotice";
import { writeStored } from "../lib/stored";

// Holding desk frame until the desk's own frame is built.
export function DeskShell() {
  useEffect(() => {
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
