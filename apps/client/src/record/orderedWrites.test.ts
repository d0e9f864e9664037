import { describe, expect, it } from "vitest";
import { HELD_BYTES_MAX, orderedWrites } from "./orderedWrites";

/** A store that refuses the writes named in `refuse` (chunk number → times), logging every try. */
function store(refuse: Record<number, number> = {}) {
  const tries: number[] = [];
  const written: number[] = [];
  const left = { ...refuse };
  const write = async (n: number) => {
    tries.push(n);
    await Promise.resolve();
    if ((left[n] ?? 0) > 0) {
      left[n] -= 1;
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    }
    written.push(n);
  };
  return { tries, written, write };
}

const blob = (size: number) => new Blob([new Uint8Array(size)]);

describe("ordered chunk writes", () => {
  it.each([
    ["nothing refused", {}, [0, 1, 2, 3], [0, 1, 2, 3]],
    ["chunk 1 refused twice", { 1: 2 }, [0, 1, 1, 1, 2, 3], [0, 1, 2, 3]],
    ["the first chunk refused once", { 0: 1 }, [0, 0, 1, 2, 3], [0, 1, 2, 3]],
  ])("%s: a refused chunk is written again before any later one", async (_name, refuse, tries, written) => {
    const s = store(refuse);
    const q = orderedWrites(s.write, { retryMs: 1 });
    for (let n = 0; n < 4; n++) expect(q.push(n, blob(10))).toBe(true);
    expect(await q.flush()).toBe(true);
    expect(s.tries).toEqual(tries);
    expect(s.written).toEqual(written);
    expect(q.held()).toBe(0);
  });

  it("a flush gives up after four refusals in a row and keeps the chunks for a later flush", async () => {
    const s = store({ 1: 6 });
    const q = orderedWrites(s.write, { retryMs: 1 });
    q.push(0, blob(5));
    q.push(1, blob(7));
    q.push(2, blob(9));
    expect(await q.flush()).toBe(false);
    expect(s.written).toEqual([0]);
    expect(q.held()).toBe(16);
    // The store comes back: the same chunks go in order.
    expect(await q.flush()).toBe(true);
    expect(s.written).toEqual([0, 1, 2]);
  });

  it("holds at most the byte cap: a chunk that would pass it is refused and not kept", async () => {
    expect(HELD_BYTES_MAX).toBe(64 * 1024 * 1024);
    const s = store({ 0: 1000 });
    const q = orderedWrites(s.write, { retryMs: 1, maxHeldBytes: 100 });
    expect(q.push(0, blob(60))).toBe(true);
    expect(q.push(1, blob(40))).toBe(true);
    expect(q.push(2, blob(1))).toBe(false);
    expect(q.held()).toBe(100);
    q.close();
    expect(q.held()).toBe(0);
    expect(await q.flush()).toBe(false);
    expect(q.push(3, blob(1))).toBe(false);
  });
});
