// @vitest-environment jsdom
import { act, render, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { HELD_ERRORS_MAX, readStored, setStoredErrorSink, useHydrated, useStored, writeStored } from "./stored";

const reportError = vi.fn();
setStoredErrorSink(reportError);

// Another window's change, as the browser delivers it.
function otherWindow(key: string | null, newValue: string | null) {
  if (key !== null) {
    if (newValue === null) localStorage.removeItem(key);
    else localStorage.setItem(key, newValue);
  } else {
    localStorage.clear();
  }
  window.dispatchEvent(new StorageEvent("storage", { key, newValue, storageArea: localStorage }));
}

let n = 0;
const freshKey = () => `norvela.test.k${++n}`;

afterEach(() => {
  vi.restoreAllMocks();
  reportError.mockClear();
  setStoredErrorSink(reportError);
});

const refuseWrites = () =>
  vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
    throw new DOMException("full", "QuotaExceededError");
  });

describe("readStored / writeStored", () => {
  it("returns the fallback for a missing key without writing storage", () => {
    const k = freshKey();
    expect(readStored(k, 150)).toBe(150);
    expect(localStorage.getItem(k)).toBeNull();
  });

  it("keeps the first fallback object of a missing key", () => {
    const k = freshKey();
    const first = { a: 1 };
    expect(readStored(k, first)).toBe(first);
    expect(readStored(k, { a: 2 })).toBe(first);
  });

  it("parses stored JSON once and hands out the same object", () => {
    const k = freshKey();
    localStorage.setItem(k, JSON.stringify({ list: [1, 2] }));
    const a = readStored<{ list: number[] }>(k, { list: [] });
    expect(a).toEqual({ list: [1, 2] });
    const spy = vi.spyOn(Storage.prototype, "getItem");
    expect(readStored(k, null)).toBe(a);
    expect(spy).not.toHaveBeenCalled();
  });

  it("gives the fallback for unparsable text and leaves the text until written", () => {
    const k = freshKey();
    localStorage.setItem(k, "{not json");
    expect(readStored(k, "fb")).toBe("fb");
    expect(localStorage.getItem(k)).toBe("{not json");
    writeStored(k, "ok");
    expect(localStorage.getItem(k)).toBe('"ok"');
  });

  it("gives the fallback when storage cannot be read", () => {
    const k = freshKey();
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(readStored(k, 7)).toBe(7);
  });

  it("writes values and runs updaters on the cached value or the fallback", () => {
    const k = freshKey();
    expect(writeStored<number[]>(k, (cur) => [...cur, 1], [])).toEqual([1]);
    expect(writeStored<number[]>(k, (cur) => [...cur, 2], [])).toEqual([1, 2]);
    expect(JSON.parse(localStorage.getItem(k)!)).toEqual([1, 2]);

    const k2 = freshKey();
    const cached = readStored(k2, { n: 5 });
    expect(writeStored<{ n: number }>(k2, (cur) => ({ n: cur.n + 1 }), { n: 100 })).toEqual({ n: 6 });
    expect(cached).toEqual({ n: 5 });
  });

  it("keeps, returns and announces a refused write, and reports it", async () => {
    const k = freshKey();
    localStorage.setItem(k, JSON.stringify("old"));
    const { result } = renderHook(() => useStored(k, "fb"));
    expect(result.current[0]).toBe("old");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    let ret: string | undefined;
    act(() => {
      ret = writeStored(k, "new");
    });
    expect(ret).toBe("new");
    expect(readStored(k, "fb")).toBe("new");
    expect(result.current[0]).toBe("new");
    expect(localStorage.getItem(k)).toBe('"old"');
    expect(reportError).toHaveBeenCalledTimes(1);
    const [err, where] = reportError.mock.calls[0] as [Error, string];
    expect(err.message).toContain(k);
    expect(where).toBe("storage");

    // A new page load reads what storage still holds.
    vi.restoreAllMocks();
    vi.resetModules();
    const again = await import("./stored");
    expect(again.readStored(k, "fb")).toBe("old");
  });
});

describe("the error sink", () => {
  it("keeps the first ten failures until a sink is installed, then hands them over in order", () => {
    setStoredErrorSink(null);
    refuseWrites();
    const keys = Array.from({ length: HELD_ERRORS_MAX + 2 }, freshKey);
    for (const k of keys) writeStored(k, 1);
    expect(reportError).not.toHaveBeenCalled();
    const late = vi.fn();
    setStoredErrorSink(late);
    expect(late.mock.calls.map(([e]) => (e as Error).message.match(/"([^"]+)"/)![1])).toEqual(keys.slice(0, HELD_ERRORS_MAX));
    // Handed over once: a second sink gets only what fails after it.
    setStoredErrorSink(reportError);
    expect(reportError).not.toHaveBeenCalled();
    writeStored(keys[0], 2);
    expect(reportError).toHaveBeenCalledTimes(1);
  });
});

describe("useStored", () => {
  it("renders again on writes, synchronously", () => {
    const k = freshKey();
    const seen: number[] = [];
    const { result } = renderHook(() => {
      const r = useStored(k, 0);
      seen.push(r[0]);
      return r;
    });
    expect(result.current[0]).toBe(0);
    act(() => {
      result.current[1]((c) => c + 1);
    });
    expect(result.current[0]).toBe(1);
    act(() => {
      writeStored(k, 5);
    });
    expect(result.current[0]).toBe(5);
    expect(seen.at(-1)).toBe(5);
  });

  it("keeps the setter identity while key and fallback stay", () => {
    const k = freshKey();
    const fb: string[] = [];
    const { result, rerender } = renderHook(({ key }) => useStored(key, fb), { initialProps: { key: k } });
    const set1 = result.current[1];
    rerender({ key: k });
    expect(result.current[1]).toBe(set1);
    rerender({ key: freshKey() });
    expect(result.current[1]).not.toBe(set1);
  });

  it("does not loop with a fresh fallback object every render", () => {
    const k = freshKey();
    let renders = 0;
    function View() {
      renders++;
      const [v] = useStored<string[]>(k, []);
      return <span>{v.length}</span>;
    }
    render(<View />);
    expect(renders).toBeLessThan(5);
  });

  it.each<[string, string | null, unknown]>([
    ["set", JSON.stringify({ x: 1 }), { x: 1 }],
    ["removed", null, "FB"],
    ["unparsable", "{bad", "FB"],
  ])("follows another window: %s", (_name, newValue, want) => {
    const k = freshKey();
    localStorage.setItem(k, JSON.stringify("start"));
    const { result } = renderHook(() => useStored<unknown>(k, "FB"));
    expect(result.current[0]).toBe("start");
    const spy = vi.spyOn(Storage.prototype, "getItem");
    act(() => otherWindow(k, newValue));
    expect(result.current[0]).toEqual(want);
    // A parsed value arrives through the event, not through a read of storage.
    if (newValue !== null && newValue !== "{bad") expect(spy).not.toHaveBeenCalled();
  });

  it("ignores a whole-storage clear from another window", () => {
    const k = freshKey();
    writeStored(k, "kept");
    const { result } = renderHook(() => useStored(k, "FB"));
    act(() => otherWindow(null, null));
    expect(result.current[0]).toBe("kept");
    expect(readStored(k, "FB")).toBe("kept");
  });

  it("drops the entry of a key that was only read when another window changes it", () => {
    const k = freshKey();
    writeStored(k, 1);
    expect(readStored(k, 0)).toBe(1);
    localStorage.setItem(k, "2");
    expect(readStored(k, 0)).toBe(1); // cached
    otherWindow(k, "3");
    expect(readStored(k, 0)).toBe(3);
  });

  it("notifies subscribers in registration order, and stops after unmount", () => {
    const k = freshKey();
    const order: string[] = [];
    function Probe({ name }: { name: string }) {
      const [v] = useStored(k, 0);
      order.push(`${name}${v}`);
      return null;
    }
    const a = render(<Probe name="a" />);
    render(<Probe name="b" />);
    order.length = 0;
    act(() => {
      writeStored(k, 1);
    });
    expect(order).toEqual(["a1", "b1"]);
    a.unmount();
    order.length = 0;
    act(() => {
      writeStored(k, 2);
    });
    expect(order).toEqual(["b2"]);
  });
});

describe("useHydrated", () => {
  it("is true in a browser render", () => {
    const { result } = renderHook(() => useHydrated());
    expect(result.current).toBe(true);
  });
});
