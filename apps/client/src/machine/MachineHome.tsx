// The area's index: sends the user on to the page that fits where they are.
import { Navigate } from "react-router";
import { useMachine } from "./context";
import type { ChannelRecord } from "./store";

export function homePath(channel: Pick<ChannelRecord, "brief" | "plan">): string {
  if ((channel.brief.niche ?? "").trim() === "") return "/machine/brief";
  if (channel.plan.length > 0) return "/machine/plan";
  return "/machine/discover";
}

export function MachineHome() {
  const { channel } = useMachine();
  return <Navigate to={homePath(channel)} replace />;
}
