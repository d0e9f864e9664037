// What every page of the assistant area receives from its frame.
import { useOutletContext } from "react-router";
import type { ChannelRecord } from "./store";

export interface MachineContext {
  channel: ChannelRecord;
  update: (fn: (channel: ChannelRecord) => ChannelRecord) => void;
  /** The stored key, "" when none. */
  claudeKey: string;
  /** The key, or nothing after opening the key dialog when none is stored. */
  needKey: () => string | undefined;
  /** The memory block of the channel, as every request carries it. */
  memory: string;
}

export function useMachine(): MachineContext {
  return useOutletContext<MachineContext>();
}
