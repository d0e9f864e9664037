import { describe, expect, it, vi } from "vitest";
import { sliceQueue } from "./sliceQueue";

const blob = (n: number, size = 4) => new Blob([String(n).padEnd(size, ".")]);

/** A store that refuses writes while `refusing` is set, and records what it took, in order. */
function refusingStore() {
  const state = { refusing: false, written: [] as number[], tries: 0 };
  const write = async (seq: number) => {
    state.tries++;
    await Promise.resolve();
    if (state.refusing) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    state.written.push(seq);
  };
  return { state, write };
}

describe("the ordered slice queue", () => {
  it("keeps a refused slice, writes it again first and lets nothing overtake it", async () => {
    const { state, write } = refusingStore();
    const onFirstFailure = vi.fn();
    const q = sliceQueue(write, { retryMs: 5, onFirstFailure });
    const order: string[] = [];
    q.push(0, blob(0));
    await q.flush();
    state.refusing = true;
    q.push(1, blob(1));
    q.push(2, blob(2));
    q.after(async () => {
      order.push("save after 2");
    });
    await vi.waitFor(() => expect(state.tries).toBeGreaterThan(4));
    expect(state.written).toEqual([0]);
    expect(order).toEqual([]);
    expect(q.heldBytes()).toBe(8);
    q.push(3, blob(3));
    state.refusing = false;
    await q.flush();
    expect(state.written).toEqual([0, 1, 2, 3]);
    expect(order).toEqual(["save after 2"]);
    expect(q.heldBytes()).toBe(0);
    expect(onFirstFailure).toHaveBeenCalledTimes(1);
  });

  it("drops a failed job and goes on with the slices after it", async () => {
    const { state, write } = refusingStore();
    const q = sliceQueue(write, { retryMs: 5 });
    q.after(() => Promise.reject(new Error("save refused")));
    q.push(0, blob(0));
    await q.flush();
    expect(state.written).toEqual([0]);
  });

  it.each([
    { name: "under the cap", sizes: [40, 40, 19], accepted: [true, true, true], full: false },
    {
      name: "a slice that would pass the cap",
      sizes: [40, 40, 21, 1],
      accepted: [true, true, false, false],
      full: true,
    },
  ])("holds refused slices up to the byte cap: $name", async ({ sizes, accepted, full }) => {
    const { state, write } = refusingStore();
    state.refusing = true;
    const q = sliceQueue(write, { retryMs: 5, maxHeldBytes: 100 });
    expect(sizes.map((size, n) => q.push(n, blob(n, size)))).toEqual(accepted);
    expect(q.full()).toBe(full);
    q.close();
  });

  it("fails a flush when writes keep being refused, and holds the slices for a later one", async () => {
    const { state, write } = refusingStore();
    const q = sliceQueue(write, { retryMs: 5, flushTries: 3 });
    state.refusing = true;
    q.push(0, blob(0));
    q.push(1, blob(1));
    await expect(q.flush()).rejects.toThrow("quota");
    expect(q.heldBytes()).toBe(8);
    state.refusing = false;
    await q.flush();
    expect(state.written).toEqual([0, 1]);
  });

  it.each([
    { name: "one slice a write", batched: false },
    { name: "slices batched", batched: true },
  ])("counts only refusals in a row: a store refusing every other write still flushes ($name)", async ({ batched }) => {
    let tries = 0;
    const written: number[] = [];
    // Every other write is refused, as a store with its space running out can do.
    const refuseOdd = async () => {
      await Promise.resolve();
      if (tries++ % 2 === 0) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    };
    const write = async (seq: number) => {
      await refuseOdd();
      written.push(seq);
    };
    const batch = {
      bytes: 4,
      write: async (slices: { seq: number }[]) => {
        await refuseOdd();
        written.push(...slices.map((s) => s.seq));
      },
    };
    const q = sliceQueue(write, { retryMs: 1, flushTries: 4, batch: batched ? batch : undefined });
    for (let n = 0; n < 8; n++) q.push(n, blob(n));
    await q.flush();
    expect(written).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(tries).toBe(16);
  });

  it("stops writing once closed and fails a flush waiting on it", async () => {
    const { state, write } = refusingStore();
    const q = sliceQueue(write, { retryMs: 5, flushTries: 100 });
    state.refusing = true;
    q.push(0, blob(0));
    const flushed = q.flush();
    q.close();
    await expect(flushed).rejects.toThrow("closed");
    state.refusing = false;
    expect(q.push(1, blob(1))).toBe(false);
    await new Promise((ok) => setTimeout(ok, 30));
    expect(state.written).toEqual([]);
  });
});
