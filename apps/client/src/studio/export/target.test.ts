import { describe, expect, test } from "vitest";
import { releasingWrites } from "./target";

/** A file stream whose writes finish only when the test lets them. */
function slowFile() {
  const pending: (() => void)[] = [];
  const written: number[] = [];
  const file = {
    getWriter: () => ({
      write: (chunk: { data: Uint8Array; position: number }) =>
        new Promise<void>((resolve) =>
          pending.push(() => {
            written.push(chunk.position);
            resolve();
          }),
        ),
      close: async () => undefined,
      abort: async () => undefined,
    }),
  } as unknown as FileSystemWritableFileStream;
  return { file, pending, written };
}

const chunk = (position: number, size: number) => ({ type: "write" as const, data: new Uint8Array(size), position });

describe("releasingWrites", () => {
  test("the muxer can go on while a few megabytes wait for a slow file, then waits until the file takes them", async () => {
    const { file, pending, written } = slowFile();
    const writer = releasingWrites(file).stream.getWriter();
    const MB = 1 << 20;
    const chunks = [0, 1, 2, 3, 4].map((k) => chunk(k * MB, MB));
    for (const c of chunks.slice(0, 3)) void writer.write(c);
    // Three megabytes waiting: room for more, so the muxer doesn't wait.
    expect(writer.desiredSize).toBeGreaterThan(0);
    for (const c of chunks.slice(3)) void writer.write(c);
    expect(writer.desiredSize).toBeLessThanOrEqual(0);
    let ready = false;
    void writer.ready.then(() => (ready = true));
    await Promise.resolve();
    expect(ready).toBe(false);
    // The file takes them in order.
    while (written.length < chunks.length) {
      await new Promise((r) => setTimeout(r, 0));
      pending.shift()?.();
    }
    await writer.ready;
    expect(written).toEqual([0, 1, 2, 3, 4].map((k) => k * MB));
  });
});
