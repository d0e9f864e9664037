// The hub's list of arriving camera videos as the crew state shows it: changes are
// gathered and drawn a few times a second at most, and each device keeps a few rows.

import type { Crew, CrewArrival } from "./crew";
import type { ArrivalFields } from "./crewTransferWire";

/** Shortest time between two redraws of the arrivals list. */
export const ARRIVALS_REDRAW_MS = 250;
/** Most rows one device has in the list; its oldest finished rows go first. */
export const DEVICE_ARRIVALS_MAX = 8;

interface Change {
  from: string;
  camera: number;
  /** Null: the row goes. */
  fields: ArrivalFields | null;
}

const finished = (a: CrewArrival) => a.state === "added" || a.state === "failed";

export class ArrivalBoard {
  /** Changes not drawn yet, by key, in the order they were last made. */
  private changes = new Map<string, Change>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private drawnAt = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly crew: Crew,
    private readonly redrawMs = ARRIVALS_REDRAW_MS,
    private readonly clock: () => number = () => performance.now(),
  ) {}

  /** The row for `key` gets these fields (a new row starts as "receiving") and moves to the end. */
  set(key: string, from: string, camera: number, fields: ArrivalFields): void {
    const prev = this.changes.get(key);
    this.changes.delete(key);
    this.changes.set(key, { from, camera, fields: prev?.fields ? { ...prev.fields, ...fields } : fields });
    this.soon();
  }

  remove(key: string, from: string, camera: number): void {
    this.changes.delete(key);
    this.changes.set(key, { from, camera, fields: null });
    this.soon();
  }

  /** Draws what changed now. */
  draw(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.changes.size === 0) return;
    this.drawnAt = this.clock();
    let list = [...this.crew.state.arrivals];
    for (const [key, change] of this.changes) {
      const at = list.findIndex((a) => a.key === key);
      const old = at >= 0 ? list[at] : undefined;
      if (at >= 0) list.splice(at, 1);
      if (!change.fields) continue;
      const base = old ?? {
        key,
        from: change.from,
        camera: change.camera,
        state: "receiving" as const,
        bytes: change.fields.bytes ?? 0,
      };
      list.push({ ...base, ...change.fields });
    }
    this.changes.clear();
    list = boundPerDevice(list);
    this.crew.patch({ arrivals: list });
  }

  /** A new take begins: the finished rows of earlier ones go, so the list speaks of this take only. */
  dropFinished(): void {
    for (const a of this.crew.state.arrivals) if (finished(a)) this.remove(a.key, a.from, a.camera);
    const done = [...this.changes].filter(([, c]) => c.fields?.state === "added" || c.fields?.state === "failed");
    for (const [key, change] of done) this.remove(key, change.from, change.camera);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.changes.clear();
  }

  private soon(): void {
    if (this.timer !== null) return;
    const wait = this.drawnAt + this.redrawMs - this.clock();
    if (wait <= 0) return this.draw();
    this.timer = setTimeout(() => this.draw(), wait);
  }
}

/**
 * Each device's rows beyond the limit go: its oldest finished ones first, then its oldest
 * waiting ones. A video still arriving or being added keeps its row.
 */
export function boundPerDevice(list: CrewArrival[], max = DEVICE_ARRIVALS_MAX): CrewArrival[] {
  const count = new Map<string, number>();
  for (const a of list) count.set(a.from, (count.get(a.from) ?? 0) + 1);
  const over = new Map<string, number>();
  for (const [from, n] of count) if (n > max) over.set(from, n - max);
  if (over.size === 0) return list;
  const gone = new Set<CrewArrival>();
  for (const pass of [finished, (a: CrewArrival) => a.state === "waiting"]) {
    for (const a of list) {
      const left = over.get(a.from) ?? 0;
      if (left === 0 || gone.has(a) || !pass(a)) continue;
      gone.add(a);
      over.set(a.from, left - 1);
    }
  }
  return list.filter((a) => !gone.has(a));
}
