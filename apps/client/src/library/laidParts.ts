// Laying stored copies into a list in memory. Only ever needed once the library's write code
// is here, so it comes with that code rather than with the first screen.
import type { ListState } from "./listState";
import { sameScript, type ListPart } from "./scriptDb";

/**
 * The list with stored parts laid in (null: gone), or null where that changes nothing. A copy
 * held that is the same as the stored one stays itself, so nothing shown is built again.
 */
export function laidParts(cur: ListState, parts: Iterable<readonly [string, ListPart]>): ListState | null {
  const byId = new Map(cur.byId);
  const orders = new Map(cur.orders);
  let changed = false;
  for (const [id, part] of parts) {
    if (!part) {
      changed = byId.delete(id) || changed;
      orders.delete(id);
      continue;
    }
    const held = byId.get(id);
    const same = held !== undefined && sameScript(held, part.script);
    if (same && orders.get(id) === part.order) continue;
    byId.set(id, same ? held : part.script);
    orders.set(id, part.order);
    changed = true;
  }
  if (!changed) return null;
  const scripts = [...byId.values()].sort((a, b) => orders.get(a.id)! - orders.get(b.id)!);
  return { scripts, orders, byId };
}
