import { describe, expect, test } from "vitest";
import { planOrders } from "./listOrder";

const numbers = (pairs: [string, number][]) => new Map(pairs);

describe("places in a stored list", () => {
  test.each<[string, string[], [string, number][], string[]]>([
    ["a first list is numbered from 0", ["a", "b"], [], ["a", "b"]],
    [
      "a new script in front goes below the first",
      ["n", "a", "b"],
      [
        ["a", 0],
        ["b", 1],
      ],
      ["n"],
    ],
    [
      "pulled scripts at the end go above the last",
      ["a", "b", "p", "q"],
      [
        ["a", 0],
        ["b", 1],
      ],
      ["p", "q"],
    ],
    [
      "new ones between two fit in the gap",
      ["a", "x", "y", "b"],
      [
        ["a", 0],
        ["b", 1],
      ],
      ["x", "y"],
    ],
    [
      "a removed one changes no other",
      ["a", "c"],
      [
        ["a", 0],
        ["b", 1],
        ["c", 2],
      ],
      [],
    ],
    [
      "the same list changes nothing",
      ["a", "b"],
      [
        ["a", 0],
        ["b", 1],
      ],
      [],
    ],
    [
      "a list in another order is numbered afresh",
      ["b", "a", "c"],
      [
        ["a", 0],
        ["b", 1],
        ["c", 2],
      ],
      ["b", "a"],
    ],
  ])("%s", (_name, ids, current, changed) => {
    const plan = planOrders(ids, numbers(current));
    expect(plan.changed).toEqual(changed);
    const read = [...plan.orders.entries()].sort((x, y) => x[1] - y[1]).map(([id]) => id);
    expect(read).toEqual(ids);
    for (const [id, n] of current) if (ids.includes(id) && !changed.includes(id)) expect(plan.orders.get(id)).toBe(n);
  });

  test("gaps that wear too thin are numbered afresh, and the list still reads back in order", () => {
    let orders = new Map<string, number>([
      ["low", 0],
      ["high", 1],
    ]);
    let ids = ["low", "high"];
    for (let i = 0; i < 80; i++) {
      // Always just below "high": the gap halves each time.
      ids = [...ids.slice(0, -1), "n" + i, "high"];
      orders = planOrders(ids, orders).orders;
    }
    const read = [...orders.entries()].sort((x, y) => x[1] - y[1]).map(([id]) => id);
    expect(read).toEqual(ids);
    expect(new Set(orders.values()).size).toBe(ids.length);
  });
});
