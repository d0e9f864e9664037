// A list of scripts in memory: the scripts in their order, each one's place, and each by id.
import type { Script } from "./scriptRecord";

export interface ListState {
  scripts: Script[];
  orders: Map<string, number>;
  byId: Map<string, Script>;
}

export const NO_SCRIPTS: Script[] = [];

export const emptyState = (): ListState => ({ scripts: NO_SCRIPTS, orders: new Map(), byId: new Map() });
