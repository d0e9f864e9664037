import { Outlet } from "react-router";
import { DevPanel } from "../frame/DevPanel";

// Holding frame until the Zazavov Ezazare's own frame is built.
export function MachineLayout() {
  return (
    <div className="cm theme-auto">
      <Outlet />
      <DevPanel />
    </div>
  );
}
