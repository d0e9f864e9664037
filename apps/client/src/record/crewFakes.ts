// Test helpers for the crew: several crews on one in-memory link, storage
// stand-ins and a controllable clock.

import type { OutgoingLinkMessage } from "../link/messages";
import { Crew, type CrewDeps } from "./crew";

export class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length(): number {
    return this.map.size;
  }
  clear(): void {
    this.map.clear();
  }
  getItem(key: string): string | null {
    return this.map.has(key) ? this.map.get(key)! : null;
  }
  key(i: number): string | null {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
}

export interface Node {
  id: string;
  crew: Crew;
  clock: { offset: number };
  session: MemoryStorage;
  local: MemoryStorage;
  recording: { on: boolean };
  navigations: string[];
  sent: (OutgoingLinkMessage & { from: string })[];
}

/** Crews that hear each other through a queue of link messages. */
export class FakeNet {
  nodes = new Map<string, Node>();
  queue: (OutgoingLinkMessage & { from: string })[] = [];
  /** Base clock every node reads, plus its own offset. */
  time = 1_700_000_000_000;
  /** When set, a message is handed here instead of being delivered. */
  tap: ((m: OutgoingLinkMessage & { from: string }) => boolean) | null = null;

  add(id: string, name = id, clockOffset = 0, session = new MemoryStorage(), local = new MemoryStorage()): Node {
    const crew = new Crew();
    const node: Node = {
      id,
      crew,
      clock: { offset: clockOffset },
      session,
      local,
      recording: { on: false },
      navigations: [],
      sent: [],
    };
    const deps: CrewDeps = {
      send: (m) => {
        const out = { ...m, from: id };
        node.sent.push(out);
        this.queue.push(out);
      },
      device: () => ({ id, name, kind: "tablet", model: "", appVersion: "test" }),
      now: () => this.time + node.clock.offset,
      session: () => node.session,
      local: () => node.local,
      isRecording: () => node.recording.on,
    };
    this.nodes.set(id, node);
    crew.start(deps, (p) => node.navigations.push(p));
    return node;
  }

  /** Delivers queued messages (and the ones they cause) until quiet. */
  flush(): void {
    for (let guard = 0; this.queue.length > 0 && guard < 10_000; guard++) {
      const m = this.queue.shift()!;
      if (this.tap && this.tap(m)) continue;
      for (const n of this.nodes.values()) {
        if (n.id === m.from) continue;
        if (m.to && m.to !== n.id) continue;
        n.crew.handle(m as unknown as { type: string; from: string; to?: string });
      }
    }
  }

  stop(): void {
    for (const n of this.nodes.values()) n.crew.stop();
  }
}
