// Places in a stored list: each script keeps a number, and the list reads back in
// ascending order. A new list keeps the numbers of the scripts that stay in the same
// order and gives the new ones numbers between their neighbours, so only they are written.

export interface OrderPlan {
  /** The number of every id of the new list. */
  orders: Map<string, number>;
  /** The ids whose number is new or changed. */
  changed: string[];
}

/** Fresh numbers 0, 1, 2… for the whole list. */
function renumber(ids: readonly string[], current: ReadonlyMap<string, number>): OrderPlan {
  const orders = new Map<string, number>();
  const changed: string[] = [];
  ids.forEach((id, i) => {
    orders.set(id, i);
    if (current.get(id) !== i) changed.push(id);
  });
  return { orders, changed };
}

/**
 * Numbers for the list `ids` given the numbers the ids have now. Ids that kept their
 * relative order keep their numbers; when they did not (or the gaps have worn too thin),
 * the whole list is numbered afresh.
 */
export function planOrders(ids: readonly string[], current: ReadonlyMap<string, number>): OrderPlan {
  const kept: number[] = []; // positions in `ids` of ids that have a number
  for (let i = 0; i < ids.length; i++) {
    const n = current.get(ids[i]);
    if (n === undefined) continue;
    if (kept.length && current.get(ids[kept[kept.length - 1]])! >= n) return renumber(ids, current);
    kept.push(i);
  }
  if (kept.length === 0) return renumber(ids, current);

  const orders = new Map<string, number>();
  const changed: string[] = [];
  const place = (from: number, to: number, low: number | undefined, high: number | undefined): boolean => {
    // The new ids at positions from..to-1, between the numbers low and high (either may be open).
    const count = to - from;
    for (let k = 0; k < count; k++) {
      let n: number;
      if (low === undefined) n = high! - (count - k);
      else if (high === undefined) n = low + k + 1;
      else n = low + ((high - low) * (k + 1)) / (count + 1);
      if ((low !== undefined && n <= low) || (high !== undefined && n >= high)) return false;
      orders.set(ids[from + k], n);
      changed.push(ids[from + k]);
    }
    return true;
  };
  let prev = -1;
  for (const at of kept) {
    const low = prev < 0 ? undefined : current.get(ids[prev]);
    const high = current.get(ids[at])!;
    if (!place(prev + 1, at, low, high)) return renumber(ids, current);
    orders.set(ids[at], high);
    prev = at;
  }
  if (!place(prev + 1, ids.length, current.get(ids[prev]), undefined)) return renumber(ids, current);
  return { orders, changed };
}
