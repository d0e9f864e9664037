import { describe, expect, it } from "vitest";
import { BATCH_BYTES_MAX, HELD_BYTES_MAX, orderedWrites, type QueuedChunk } from "./orderedWrites";

/**
 * A store that refuses a write holding a chunk named in `refuse` (chunk number →
 * times) as a whole, logging the chunk numbers of every try.
 */
function store(refuse: Record<number, number> = {}) {
  const tries: number[][] = [];
  const written: number[] = [];
  const left = { ...refuse };
  const write = async (chunks: QueuedChunk[]) => {
    const ns = chunks.map((c) => c.n);
    tries.push(ns);
    await Promise.resolve();
    const refused = ns.filter((n) => (left[n] ?? 0) > 0);
    if (refused.length > 0) {
      refused.forEach((n) => (left[n] -= 1));
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    }
    written.push(...ns);
  };
  return { tries, written, write };
}

const blob = (size: number) => new Blob([new Uint8Array(size)]);

describe("ordered chunk writes", () => {
  // Chunk 0 starts writing as it is queued; 1 to 3 queue up meanwhile and go together.
  it.each([
    ["nothing refused", {}, 1000, [[0], [1, 2, 3]]],
    ["chunk 1 refused twice", { 1: 2 }, 1000, [[0], [1, 2, 3], [1, 2, 3], [1, 2, 3]]],
    ["the first chunk refused once", { 0: 1 }, 1000, [[0], [0, 1, 2, 3]]],
    ["writes capped at 25 bytes", {}, 25, [[0], [1, 2], [3]]],
    ["chunk 2 refused once, writes capped at 25 bytes", { 2: 1 }, 25, [[0], [1, 2], [1, 2], [3]]],
  ])("%s: a refused chunk is written again before any later one", async (_name, refuse, batchBytes, tries) => {
    const s = store(refuse);
    const q = orderedWrites(s.write, { retryMs: 1, batchBytes });
    for (let n = 0; n < 4; n++) expect(q.push(n, blob(10))).toBe(true);
    expect(await q.flush()).toBe(true);
    expect(s.tries).toEqual(tries);
    expect(s.written).toEqual([0, 1, 2, 3]);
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
    expect(BATCH_BYTES_MAX).toBeLessThan(HELD_BYTES_MAX);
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
