import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { sinkStream } from "./sinkStream";

setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as () => void;

async function collected(ref: WeakRef<object>): Promise<boolean> {
  for (let i = 0; i < 10 && ref.deref(); i++) {
    await new Promise((ok) => setTimeout(ok, 0));
    gc();
  }
  return ref.deref() === undefined;
}

describe("a stream whose sink can be let go", () => {
  it("hands writes, then the close or the abort, to its sink once", async () => {
    for (const end of ["close", "abort"] as const) {
      const seen: string[] = [];
      const { stream } = sinkStream<string>({
        write: (chunk) => void seen.push(chunk),
        close: () => void seen.push("close"),
        abort: (reason) => void seen.push(`abort ${String(reason)}`),
      });
      const writer = stream.getWriter();
      await writer.write("a");
      await writer.write("b");
      if (end === "close") await writer.close();
      else await writer.abort("gone");
      expect(seen).toEqual(["a", "b", end === "close" ? "close" : "abort gone"]);
    }
  });

  // A sink that reaches a lot of memory, made out of the test's own scope.
  function bigSink() {
    const big = { bytes: new Uint8Array(8 << 20) };
    return { ref: new WeakRef(big), kept: sinkStream<number>({ write: () => void big.bytes.fill(1, 0, 1) }) };
  }

  it("holds its sink no longer once closed, aborted or let go, though the stream itself is kept", async () => {
    for (const end of ["close", "abort", "letGo"] as const) {
      const { ref, kept } = bigSink();
      const writer = kept.stream.getWriter();
      await writer.write(1);
      // Open, the stream holds its sink.
      expect(await collected(ref), end).toBe(false);
      if (end === "close") await writer.close();
      else if (end === "abort") await writer.abort();
      else kept.letGo();
      expect(await collected(ref), end).toBe(true);
      expect(kept.stream).toBeInstanceOf(WritableStream);
    }
  });

  it("takes writes after it was let go without an error", async () => {
    const seen: number[] = [];
    const { stream, letGo } = sinkStream<number>({ write: (n) => void seen.push(n) });
    const writer = stream.getWriter();
    await writer.write(1);
    letGo();
    await writer.write(2);
    await writer.close();
    expect(seen).toEqual([1]);
  });
});
